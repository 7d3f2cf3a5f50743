// zq-host's output. Result lines go to stdout and error lines to stderr, one
// line each. On a terminal, a live block of status lines (one per port) can
// sit under them; it is redrawn in place and the other lines scroll above
// it. Piped, there is no live block, only plain lines.
#ifndef ZQ_TOOLS_ZQ_HOST_CONSOLE_H_
#define ZQ_TOOLS_ZQ_HOST_CONSOLE_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CConsole {
 public:
  CConsole();
  ~CConsole();

  CConsole(const CConsole&) = delete;
  CConsole& operator=(const CConsole&) = delete;

  void line(const std::string& strText);
  // "zq-host: " + strText on stderr.
  void error(const std::string& strText);

  // Shows fnStatus() as a live block, refreshed a few times a second, until
  // stopLive(). Does nothing unless stdout is a terminal.
  void startLive(std::function<std::vector<std::string>()> fnStatus);
  // Draws the block a last time and leaves it on the screen.
  void stopLive();

  bool isTerminal() const { return m_bTerminal; }

 private:
  void eraseBlock();  // with m_oMutex held
  void drawBlock();   // with m_oMutex held

  const bool m_bTerminal;
  std::mutex m_oMutex;
  std::condition_variable m_oWake;
  bool m_bStopping = false;
  std::function<std::vector<std::string>()> m_fnStatus;
  size_t m_uDrawnLines = 0;
  std::thread m_oThread;
};

#endif  // ZQ_TOOLS_ZQ_HOST_CONSOLE_H_
