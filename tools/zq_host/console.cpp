/*
 * Prints lines above a status block that is redrawn in place. Each line or error erases the block,
 * prints and draws it again under m_oMutex, so callers on several threads and the refresh thread
 * do not mix their output. m_uDrawnLines ties the two halves together: drawBlock() counts what it
 * printed and eraseBlock() moves up by that count.
 */
#include "console.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>

CConsole::CConsole() : m_bTerminal(isatty(STDOUT_FILENO) == 1) {}

CConsole::~CConsole() { stopLive(); }

void CConsole::line(const std::string& strText) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  eraseBlock();
  fprintf(stdout, "%s\n", strText.c_str());
  drawBlock();
  fflush(stdout);
}

void CConsole::error(const std::string& strText) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  eraseBlock();
  // Sends the erase codes out before stderr writes to the same terminal.
  fflush(stdout);
  fprintf(stderr, "zq-host: %s\n", strText.c_str());
  fflush(stderr);
  drawBlock();
  fflush(stdout);
}

void CConsole::startLive(std::function<std::vector<std::string>()> fnStatus) {
  if (!m_bTerminal || m_oThread.joinable()) return;
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_fnStatus = std::move(fnStatus);
    m_bStopping = false;
  }
  m_oThread = std::thread([this] {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    while (!m_bStopping) {
      eraseBlock();
      drawBlock();
      fflush(stdout);
      // The wait releases the mutex, which lets line() and error() in between refreshes.
      m_oWake.wait_for(oLock, std::chrono::milliseconds(200));
    }
  });
}

void CConsole::stopLive() {
  if (!m_oThread.joinable()) return;
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bStopping = true;
  }
  m_oWake.notify_all();
  // Joined without the mutex, since the thread needs it to see m_bStopping and leave its loop.
  m_oThread.join();
  std::lock_guard<std::mutex> oLock(m_oMutex);
  eraseBlock();
  drawBlock();
  // The last state stays as ordinary lines.
  m_uDrawnLines = 0;
  m_fnStatus = nullptr;
  fflush(stdout);
}

void CConsole::eraseBlock() {
  if (m_uDrawnLines == 0) return;
  // Up to the block's first line, then clear to the end of the screen.
  fprintf(stdout, "\x1b[%zuA\r\x1b[J", m_uDrawnLines);
  m_uDrawnLines = 0;
}

void CConsole::drawBlock() {
  if (!m_fnStatus) return;
  // The callback runs with the mutex held, so it must not call line() or error().
  for (const std::string& strLine : m_fnStatus()) {
    fprintf(stdout, "%s\x1b[K\n", strLine.c_str());
    ++m_uDrawnLines;
  }
}
