// The test suite's memory guard: runs a command and keeps its processes
// under a bound of resident memory, so that no test can take the shared
// machine's memory from everything else on it.
//
// Resident memory is the sum of the resident pages (/proc/PID/statm) of
// every process of a tree, found through /proc/PID/task/TID/children and
// sampled every --every-ms milliseconds (10 by default). A tree that passes
// the bound is killed (SIGKILL, each of its processes) and a line naming it
// goes to its own standard error, where ctest keeps a test's output, and to
// the guard's.
//
//   zq_memory_guard [--limit-mib N] [--expect-abort] -- COMMAND [ARG...]
//       bounds COMMAND and everything it starts, as one tree; exits as the
//       command did (128 + N for signal N), 1 when the guard killed it or
//       its peak (the kernel's own count, from wait4) passed the bound.
//       --expect-abort: exits 0 only if the command died of SIGABRT, and
//       says how it ended otherwise.
//   zq_memory_guard --each-child [--limit-mib N] -- ctest ARG...
//       bounds each process COMMAND starts (for ctest: each test) as a tree
//       of its own; exits as COMMAND did.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long DEFAULT_LIMIT_MIB = 2048;

struct tagOptions {
  long m_lLimitMib = DEFAULT_LIMIT_MIB;
  long m_lEveryMs = 10;
  bool m_bEachChild = false;
  bool m_bExpectAbort = false;
  char** m_ppCommand = nullptr;
};

int usage() {
  fprintf(stderr,
          "usage: zq_memory_guard [--limit-mib N] [--every-ms N] [--each-child] "
          "[--expect-abort] -- COMMAND [ARG...]\n");
  return 2;
}

bool parse(int iArgc, char** ppArgv, tagOptions& stOptions) {
  for (int i = 1; i < iArgc; ++i) {
    const std::string strArg = ppArgv[i];
    if (strArg == "--") {
      if (i + 1 >= iArgc) return false;
      stOptions.m_ppCommand = ppArgv + i + 1;
      return true;
    }
    if ((strArg == "--limit-mib" || strArg == "--every-ms") && i + 1 < iArgc) {
      char* pcEnd = nullptr;
      const long lValue = strtol(ppArgv[++i], &pcEnd, 10);
      if (*pcEnd != '\0' || lValue <= 0) return false;
      (strArg == "--limit-mib" ? stOptions.m_lLimitMib : stOptions.m_lEveryMs) = lValue;
    } else if (strArg == "--each-child") {
      stOptions.m_bEachChild = true;
    } else if (strArg == "--expect-abort") {
      stOptions.m_bExpectAbort = true;
    } else {
      return false;
    }
  }
  return false;
}

std::string readFile(const std::string& strPath) {
  std::ifstream oIn(strPath);
  std::stringstream oText;
  oText << oIn.rdbuf();
  return oText.str();
}

// The processes PID started that still run, from each of its threads.
std::vector<pid_t> childrenOf(pid_t iPid) {
  std::vector<pid_t> vecChildren;
  const std::string strTasks = "/proc/" + std::to_string(iPid) + "/task";
  DIR* pDir = opendir(strTasks.c_str());
  if (pDir == nullptr) return vecChildren;
  while (const dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    std::istringstream oIn(readFile(strTasks + "/" + pEntry->d_name + "/children"));
    pid_t iChild = 0;
    while (oIn >> iChild) vecChildren.push_back(iChild);
  }
  closedir(pDir);
  return vecChildren;
}

// PID and every process below it.
std::vector<pid_t> treeOf(pid_t iPid) {
  std::vector<pid_t> vecTree{iPid};
  for (size_t i = 0; i < vecTree.size(); ++i) {
    for (pid_t iChild : childrenOf(vecTree[i])) vecTree.push_back(iChild);
  }
  return vecTree;
}

long residentMib(const std::vector<pid_t>& vecTree) {
  static const long s_lPage = sysconf(_SC_PAGESIZE);
  long long llPages = 0;
  for (pid_t iPid : vecTree) {
    std::istringstream oIn(readFile("/proc/" + std::to_string(iPid) + "/statm"));
    long long llSize = 0, llResident = 0;
    if (oIn >> llSize >> llResident) llPages += llResident;
  }
  return static_cast<long>(llPages * s_lPage / (1024 * 1024));
}

std::string commandOf(pid_t iPid) {
  std::string strLine = readFile("/proc/" + std::to_string(iPid) + "/cmdline");
  for (char& c : strLine) {
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  }
  while (!strLine.empty() && strLine.back() == ' ') strLine.pop_back();
  return strLine.size() > 200 ? strLine.substr(0, 200) + "..." : strLine;
}

// Writes the line to the tree's own standard error (a test's output, as
// ctest keeps it) and to the guard's.
void tell(pid_t iPid, const std::string& strLine) {
  const int iErr = open(("/proc/" + std::to_string(iPid) + "/fd/2").c_str(),
                        O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
  if (iErr >= 0) {
    if (write(iErr, strLine.data(), strLine.size()) < 0) {
      // Its standard error is gone: the guard's own line below still says it.
    }
    close(iErr);
  }
  fputs(strLine.c_str(), stderr);
}

// The largest tree seen, for the guard's closing line.
long g_lLargestMib = 0;
pid_t g_iLargest = 0;
std::string g_strLargest;

// Kills the tree when it passed the bound; true if it did.
bool bound(pid_t iPid, long lLimitMib) {
  const std::vector<pid_t> vecTree = treeOf(iPid);
  const long lMib = residentMib(vecTree);
  if (lMib > g_lLargestMib) {
    g_lLargestMib = lMib;
    if (g_iLargest != iPid) g_strLargest = commandOf(iPid);
    g_iLargest = iPid;
  }
  if (lMib <= lLimitMib) return false;
  tell(iPid, "memory guard: killed at " + std::to_string(lMib) +
                 " MiB resident, past the bound of " + std::to_string(lLimitMib) + " MiB: '" +
                 commandOf(iPid) + "' (" + std::to_string(vecTree.size()) + " processes)\n");
  for (pid_t iMember : vecTree) kill(iMember, SIGKILL);
  return true;
}

void pause(long lMs) {
  timespec stWait{lMs / 1000, (lMs % 1000) * 1000000L};
  while (nanosleep(&stWait, &stWait) != 0 && errno == EINTR) {
  }
}

std::string endOf(int iStatus) {
  if (WIFEXITED(iStatus)) return "exited " + std::to_string(WEXITSTATUS(iStatus));
  if (WIFSIGNALED(iStatus)) {
    const char* pcName = sigabbrev_np(WTERMSIG(iStatus));
    return std::string("died of SIG") + (pcName != nullptr ? pcName : "?");
  }
  return "ended";
}

}  // namespace

int main(int iArgc, char** ppArgv) {
  tagOptions stOptions;
  if (!parse(iArgc, ppArgv, stOptions)) return usage();
  const pid_t iChild = fork();
  if (iChild < 0) {
    perror("memory guard: fork");
    return 1;
  }
  if (iChild == 0) {
    execvp(stOptions.m_ppCommand[0], stOptions.m_ppCommand);
    fprintf(stderr, "memory guard: cannot run %s: %s\n", stOptions.m_ppCommand[0],
            strerror(errno));
    _exit(127);
  }
  // The command's signals of a terminal or of ctest's timeout reach it
  // directly; the guard only waits for it.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  bool bKilled = false;
  int iStatus = 0;
  rusage stUsage{};
  for (;;) {
    const pid_t iDone = wait4(iChild, &iStatus, WNOHANG, &stUsage);
    if (iDone == iChild) break;
    if (iDone < 0 && errno != EINTR) {
      perror("memory guard: wait4");
      return 1;
    }
    if (stOptions.m_bEachChild) {
      for (pid_t iTest : childrenOf(iChild)) bound(iTest, stOptions.m_lLimitMib);
    } else if (!bKilled) {
      bKilled = bound(iChild, stOptions.m_lLimitMib);
    }
    pause(stOptions.m_lEveryMs);
  }
  if (stOptions.m_bEachChild) {
    rusage stOwn{};
    getrusage(RUSAGE_SELF, &stOwn);
    const double dCpu = static_cast<double>(stOwn.ru_utime.tv_sec + stOwn.ru_stime.tv_sec) +
                        static_cast<double>(stOwn.ru_utime.tv_usec + stOwn.ru_stime.tv_usec) / 1e6;
    fprintf(stderr,
            "memory guard: the largest test held %ld MiB resident (bound %ld MiB): '%s'; "
            "the guard took %.1f s of CPU\n",
            g_lLargestMib, stOptions.m_lLimitMib, g_strLargest.c_str(), dCpu);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
  }
  // The kernel's peak of the command or of the largest process it waited
  // for (one process's, not the tree's sum): a peak between two samples
  // shows here.
  const long lPeakMib = stUsage.ru_maxrss / 1024;
  if (bKilled) return 1;
  if (lPeakMib > stOptions.m_lLimitMib) {
    fprintf(stderr, "memory guard: '%s' peaked at %ld MiB resident, past the bound of %ld MiB\n",
            stOptions.m_ppCommand[0], lPeakMib, stOptions.m_lLimitMib);
    return 1;
  }
  if (stOptions.m_bExpectAbort) {
    if (WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGABRT) {
      printf("memory guard: the command aborted as expected, at a peak of %ld MiB resident\n",
             lPeakMib);
      return 0;
    }
    fprintf(stderr, "memory guard: the command should have aborted (SIGABRT) but %s\n",
            endOf(iStatus).c_str());
    return 1;
  }
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}
