// Runs the zq-host binary as a user would from a shell: arguments in, exit
// code and the text of stdout and stderr out.
#ifndef ZQ_TESTS_HOST_HOST_PROCESS_H_
#define ZQ_TESTS_HOST_HOST_PROCESS_H_

#include <string>
#include <vector>

namespace zqtest {

struct tagRunResult {
  int iExitCode = -1;  // -1 when the program did not exit normally
  std::string strOut;
  std::string strErr;
};

// Runs the built zq-host with vecArgs, in strWorkDir, stdout and stderr
// captured through files there (so nothing can block on a full pipe).
tagRunResult runZqHost(const std::vector<std::string>& vecArgs, const std::string& strWorkDir);

struct tagRunOptions {
  // The tests' libcurl probe preloaded, trusting this authority (a file);
  // empty: neither.
  std::string strTrustCaFile;
  // Ctrl-C (SIGINT) once stdout holds this text; empty: none. The run
  // fails the test when the text does not come within a minute.
  std::string strInterruptAfter;
  // A file to read stdin from; empty: /dev/null.
  std::string strStdinFile;
  // The signals sent then, in this order, a fifth of a second apart (so
  // that each is taken before the next comes); empty: SIGINT alone.
  std::vector<int> vecSignals;
};
tagRunResult runZqHost(const std::vector<std::string>& vecArgs, const std::string& strWorkDir,
                       const tagRunOptions& stOptions);

// The same on a pseudo-terminal, as a person at a terminal runs it: stdout
// and stderr both arrive in strOut.
tagRunResult runZqHostOnTerminal(const std::vector<std::string>& vecArgs,
                                 const std::string& strWorkDir);

// The path of the built zq-host and of the platform stand-in library.
const char* zqHostPath();
const char* platformLibraryPath();

// A fresh folder under the system's temporary folder, removed with the
// object.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;

  const std::string& path() const { return m_strPath; }
  // Writes strBytes to path()/strName and returns the full path.
  std::string write(const std::string& strName, const std::string& strBytes) const;

 private:
  std::string m_strPath;
};

std::string readWholeFile(const std::string& strPath);

}  // namespace zqtest

#endif  // ZQ_TESTS_HOST_HOST_PROCESS_H_
