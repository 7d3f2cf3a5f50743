/*
 * Starts zq-host as a child process, waits for it under a time bound and hands back its exit code
 * and output. The plain run builds the arguments and environment, spawns the child with its
 * streams on files in the work folder, can wait for a text in stdout and then send signals, and
 * reads the files once the child is reaped. The terminal run forks onto a pseudo-terminal and
 * collects the output itself, before it waits for the exit. Both finish in waitForExit, and a
 * child that outlasts the bound is killed and reported as a std::runtime_error.
 */
#include "host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zqtest {

namespace {

// No run of zq-host in the tests comes near this; one that does is stuck.
constexpr auto RUN_BOUND = std::chrono::seconds(120);

// SIGKILL cannot be caught, so the blocking waitpid that follows ends soon. It is repeated when a
// signal interrupts it, so that no zombie is left behind before the throw.
[[noreturn]] void killStuckChild(pid_t iPid) {
  kill(iPid, SIGKILL);
  while (waitpid(iPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw std::runtime_error("zq-host did not exit within " + std::to_string(RUN_BOUND.count()) +
                           " s and was killed");
}

// The child's wait status; kills the child and throws once tpDeadline has
// passed.
int waitForExit(pid_t iPid, std::chrono::steady_clock::time_point tpDeadline) {
  int iStatus = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled every 5 ms with WNOHANG, which gives 0
    // while the child runs. The exit is looked for before the deadline, so a child that has just
    // finished still counts as finished.
    const pid_t iDone = waitpid(iPid, &iStatus, WNOHANG);
    if (iDone == iPid) return iStatus;
    if (iDone < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() > tpDeadline) killStuckChild(iPid);
    usleep(5000);
  }
}

}  // namespace

const char* zqHostPath() { return ZQ_HOST_PATH; }
const char* platformLibraryPath() { return ZQ_PLATFORM_PATH; }

tagRunResult runZqHost(const std::vector<std::string>& vecArgs, const std::string& strWorkDir) {
  return runZqHost(vecArgs, strWorkDir, tagRunOptions());
}

namespace {

// The environment of this process, with the probe's variables when asked.
std::vector<std::string> childEnvironment(const tagRunOptions& stOptions) {
  std::vector<std::string> vecEnv;
  std::string strAsan = "ASAN_OPTIONS=";
  for (char** ppc = environ; *ppc != nullptr; ++ppc) {
    const std::string strVar = *ppc;
    if (strVar.rfind("ASAN_OPTIONS=", 0) == 0) {
      // Held back instead of copied, so that the child gets a single ASAN_OPTIONS with the
      // inherited settings kept: ASAN_OPTIONS=a=1 goes out as
      // ASAN_OPTIONS=a=1:verify_asan_link_order=0 when the probe is asked for.
      strAsan = strVar + ":";
      continue;
    }
    // An inherited LD_PRELOAD is dropped only when the probe's own entry replaces it; two entries
    // of one name would leave it open which one counts.
    if (!stOptions.strTrustCaFile.empty() && strVar.rfind("LD_PRELOAD=", 0) == 0) continue;
    vecEnv.push_back(strVar);
  }
  if (!stOptions.strTrustCaFile.empty()) {
    vecEnv.push_back(std::string("LD_PRELOAD=") + ZQ_CURL_PROBE_PATH);
    vecEnv.push_back("ZQ_CURL_PROBE_CA_FILE=" + stOptions.strTrustCaFile);
    // Preloaded, the probe comes before the sanitizer's runtime.
    strAsan += "verify_asan_link_order=0";
  }
  if (strAsan != "ASAN_OPTIONS=") vecEnv.push_back(strAsan);
  return vecEnv;
}

bool fileHolds(const std::string& strPath, const std::string& strText) {
  return readWholeFile(strPath).find(strText) != std::string::npos;
}

}  // namespace

tagRunResult runZqHost(const std::vector<std::string>& vecArgs, const std::string& strWorkDir,
                       const tagRunOptions& stOptions) {
  const std::string strOutPath = strWorkDir + "/.stdout";
  const std::string strErrPath = strWorkDir + "/.stderr";
  std::vector<std::string> vecAll{zqHostPath()};
  vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
  std::vector<char*> vecArgv;
  // The pointers lead into the strings of vecAll, so neither the vector nor its strings may change
  // until the spawn is done. The same holds for vecEnv and vecEnvp.
  for (std::string& strArg : vecAll) vecArgv.push_back(&strArg[0]);
  vecArgv.push_back(nullptr);
  std::vector<std::string> vecEnv = childEnvironment(stOptions);
  std::vector<char*> vecEnvp;
  for (std::string& strVar : vecEnv) vecEnvp.push_back(&strVar[0]);
  vecEnvp.push_back(nullptr);

  posix_spawn_file_actions_t stActions;
  posix_spawn_file_actions_init(&stActions);
  posix_spawn_file_actions_addopen(
      &stActions, STDIN_FILENO,
      stOptions.strStdinFile.empty() ? "/dev/null" : stOptions.strStdinFile.c_str(), O_RDONLY, 0);
  // File actions run in the order they are added. The three opens come before the change of
  // folder, so a relative strWorkDir means the same folder here as in the reads at the end.
  posix_spawn_file_actions_addopen(&stActions, STDOUT_FILENO, strOutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&stActions, STDERR_FILENO, strErrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Relative paths in the arguments and zq-host's default output folder
  // resolve in the test's own folder.
  posix_spawn_file_actions_addchdir_np(&stActions, strWorkDir.c_str());
  pid_t iPid = -1;
  // posix_spawn returns the error number itself; iPid is meaningful only when that is 0.
  const int iSpawn =
      posix_spawn(&iPid, vecArgv[0], &stActions, nullptr, vecArgv.data(), vecEnvp.data());
  posix_spawn_file_actions_destroy(&stActions);
  if (iSpawn != 0) throw std::runtime_error(std::string("cannot start ") + zqHostPath());

  tagRunResult stResult;
  int iStatus = 0;
  // Set once waitpid has collected the child. From then on the pid may belong to another process,
  // so it must be neither signalled nor waited for again.
  bool bReaped = false;
  if (!stOptions.strInterruptAfter.empty()) {
    const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The whole file is read again on each pass, so the text is found even when the child wrote it
    // in several pieces.
    while (!fileHolds(strOutPath, stOptions.strInterruptAfter)) {
      if (waitpid(iPid, &iStatus, WNOHANG) == iPid) {
        bReaped = true;  // it ended on its own before the text came
        break;
      }
      if (std::chrono::steady_clock::now() > oDeadline) {
        kill(iPid, SIGKILL);
        waitpid(iPid, &iStatus, 0);
        throw std::runtime_error("zq-host never printed \"" + stOptions.strInterruptAfter +
                                 "\" in 60 s:\n" + readWholeFile(strOutPath));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<int> vecSignals =
        stOptions.vecSignals.empty() ? std::vector<int>{SIGINT} : stOptions.vecSignals;
    for (size_t i = 0; i < vecSignals.size() && !bReaped; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // A child that has ended by now is still a zombie, since nothing has reaped it, so the
      // signal cannot reach a stranger.
      kill(iPid, vecSignals[i]);
    }
  }
  // The bound starts here, after the wait for the text and the signals, and does not include their
  // time.
  if (!bReaped) iStatus = waitForExit(iPid, std::chrono::steady_clock::now() + RUN_BOUND);
  // An exit code of 130 after SIGINT therefore means that zq-host handled the signal and exited;
  // death by the signal itself gives -1.
  stResult.iExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  stResult.strOut = readWholeFile(strOutPath);
  stResult.strErr = readWholeFile(strErrPath);
  return stResult;
}

tagRunResult runZqHostOnTerminal(const std::vector<std::string>& vecArgs,
                                 const std::string& strWorkDir) {
  std::vector<std::string> vecAll{zqHostPath()};
  vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
  std::vector<char*> vecArgv;
  for (std::string& strArg : vecAll) vecArgv.push_back(&strArg[0]);
  vecArgv.push_back(nullptr);

  int iMaster = -1;
  const pid_t iPid = forkpty(&iMaster, nullptr, nullptr, nullptr);
  if (iPid < 0) throw std::runtime_error("forkpty failed");
  if (iPid == 0) {
    if (chdir(strWorkDir.c_str()) == 0) execv(vecArgv[0], vecArgv.data());
    // Reached when chdir or execv fails. _exit leaves out the exit handlers and stdio buffers
    // copied from the test process, which would otherwise run and be flushed twice.
    _exit(127);
  }
  const auto tpDeadline = std::chrono::steady_clock::now() + RUN_BOUND;
  tagRunResult stResult;
  char acChunk[4096];
  for (;;) {
    pollfd stPoll{iMaster, POLLIN, 0};
    // A read alone could block for good on a silent child; the 100 ms limit lets the loop come
    // back to the deadline.
    if (poll(&stPoll, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() <= tpDeadline) continue;
      // Closed first, because killStuckChild throws and does not return.
      close(iMaster);
      killStuckChild(iPid);
    }
    const ssize_t lRead = read(iMaster, acChunk, sizeof(acChunk));
    if (lRead > 0) {
      stResult.strOut.append(acChunk, static_cast<size_t>(lRead));
    } else if (lRead < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(iMaster);
  // The deadline set before the reading began still applies, so output and exit share one bound.
  const int iStatus = waitForExit(iPid, tpDeadline);
  stResult.iExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  return stResult;
}

CTempDir::CTempDir() {
  std::string strTemplate = (std::filesystem::temp_directory_path() / "zq-host-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  if (mkdtemp(&strTemplate[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_strPath = strTemplate;
}

CTempDir::~CTempDir() {
  std::error_code oError;
  // The error_code form reports a failed removal without throwing, which would end the program
  // from a destructor.
  std::filesystem::remove_all(m_strPath, oError);
}

std::string CTempDir::write(const std::string& strName, const std::string& strBytes) const {
  const std::string strPath = m_strPath + "/" + strName;
  std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
  oFile.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
  if (!oFile) throw std::runtime_error("cannot write " + strPath);
  return strPath;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readWholeFile(const std::string& strPath) {
  std::ifstream oFile(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(oFile), std::istreambuf_iterator<char>());
}

}  // namespace zqtest
