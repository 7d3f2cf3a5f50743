/*
 * Builds a client, a router and a server network namespace by running ip, nft and sysctl through
 * the shell, and can empty the router's connection table over netlink. The constructor first
 * clears what dead processes left behind, then runs one chain of commands that stops at the first
 * failure. Its failures travel as text in m_strWhy, which ok() tests for emptiness. CNetnsVisit
 * moves just the calling thread into a namespace and throws when it cannot; flushTable() uses it
 * on a helper thread and turns that exception into a reason.
 */
#include "nat_netns.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace zqtest {

namespace {

// Addresses inside the namespaces only: client 10.203.1.2, router
// 10.203.1.1 and 10.203.2.1, server 10.203.2.2.
constexpr const char* NFT_RULES =
    "table ip zqnat {\n"
    "  chain zq_post { type nat hook postrouting priority 100; oifname \"r1\" masquerade; }\n"
    "  chain zq_forward {\n"
    "    type filter hook forward priority 0; policy drop;\n"
    "    ct state established,related accept\n"
    "    ct state new iifname \"r0\" tcp flags & (syn | ack) == syn accept\n"
    "  }\n"
    "}\n";

// removeLeftovers() compares and skips exactly five characters, so the 5s there must change with
// the length of this text.
constexpr const char* PREFIX = "zqnat";

// Namespaces that a process which died before its destructors ran left
// behind ("zqnatPIDn..." of a PID that no longer runs).
void removeLeftovers() {
  DIR* pDir = opendir("/run/netns");
  if (pDir == nullptr) return;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName.compare(0, 5, PREFIX) != 0) continue;
    // strtol stops at the "n" after the digits: "zqnat4711n0-c" gives 4711. A name without digits
    // gives 0 and is skipped, as kill() with pid 0 would address this process's own group.
    const long lPid = strtol(strName.c_str() + 5, nullptr, 10);
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; with EPERM it
    // still runs, and its namespaces stay.
    if (lPid <= 0 || kill(static_cast<pid_t>(lPid), 0) == 0 || errno != ESRCH) continue;
    const std::string strCommand = "ip netns delete " + strName + " 2>/dev/null";
    if (system(strCommand.c_str()) != 0) {
      // Another process removed it first.
    }
  }
  closedir(pDir);
}

}  // namespace

CNatNetns::CNatNetns(uint32_t ulEstablishedTimeoutSec) {
  static std::atomic<unsigned> s_uMade{0};
  // The counter keeps several objects of one process apart: PID 4711 makes zqnat4711n0, then
  // zqnat4711n1.
  m_strName = PREFIX + std::to_string(getpid()) + "n" + std::to_string(s_uMade.fetch_add(1));
  if (geteuid() != 0) {
    m_strWhy = "network namespaces need root";
    return;
  }
  if (access("/usr/sbin/nft", X_OK) != 0 && access("/sbin/nft", X_OK) != 0) {
    m_strWhy = "nft is not installed (nftables)";
    return;
  }
  removeLeftovers();
  const std::string c = m_strName + "-c", r = m_strName + "-r", s = m_strName + "-s";
  // Set before the first command, so that the destructor also deletes a set that was only partly
  // made.
  m_bMade = true;
  const std::string strTimeout = std::to_string(ulEstablishedTimeoutSec);
  // The order matters: a namespace must exist before a veth end is put into it, and c0 needs its
  // address and must be up before the default route can name 10.203.1.1.
  const bool bOk =
      run("ip netns add " + c) && run("ip netns add " + r) && run("ip netns add " + s) &&
      run("ip -n " + c + " link add c0 type veth peer name r0 netns " + r) &&
      run("ip -n " + r + " link add r1 type veth peer name s0 netns " + s) &&
      run("ip -n " + c + " addr add 10.203.1.2/24 dev c0") &&
      run("ip -n " + r + " addr add 10.203.1.1/24 dev r0") &&
      run("ip -n " + r + " addr add 10.203.2.1/24 dev r1") &&
      run("ip -n " + s + " addr add 10.203.2.2/24 dev s0") &&
      run("ip -n " + c + " link set lo up") && run("ip -n " + c + " link set c0 up") &&
      run("ip -n " + r + " link set lo up") && run("ip -n " + r + " link set r0 up") &&
      run("ip -n " + r + " link set r1 up") && run("ip -n " + s + " link set lo up") &&
      run("ip -n " + s + " link set s0 up") &&
      run("ip -n " + c + " route add default via 10.203.1.1") &&
      run("ip netns exec " + r + " nft -f - <<'ZQEOF'\n" + NFT_RULES + "ZQEOF\n") &&
      // The conntrack settings exist in the router once its rules use conntrack.
      run("ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1"
          " net.netfilter.nf_conntrack_tcp_loose=0"
          " net.netfilter.nf_conntrack_tcp_timeout_established=" + strTimeout);
  if (!bOk && m_strWhy.empty()) m_strWhy = "the namespaces could not be made";
}

CNatNetns::~CNatNetns() {
  if (!m_bMade) return;
  // Deleting a namespace removes its end of each veth pair, and so the pair.
  for (const char* pcEnd : {"-c", "-r", "-s"}) {
    const std::string strCommand = "ip netns delete " + m_strName + pcEnd + " 2>/dev/null";
    if (system(strCommand.c_str()) != 0) {
      // Already gone, or never made: nothing is left to remove.
    }
  }
}

bool CNatNetns::run(const std::string& strCommand) {
  // The subshell sends the stderr of the whole command into the pipe. The nft command ends in a
  // newline because its here-document's end mark must stand alone on its line, apart from the
  // closing parenthesis.
  FILE* pPipe = popen(("(" + strCommand + ") 2>&1").c_str(), "r");
  if (pPipe == nullptr) {
    m_strWhy = "popen failed";
    return false;
  }
  std::string strOut;
  char acChunk[256];
  size_t uRead = 0;
  while ((uRead = fread(acChunk, 1, sizeof(acChunk), pPipe)) > 0) strOut.append(acChunk, uRead);
  if (pclose(pPipe) == 0) return true;
  while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r')) strOut.pop_back();
  m_strWhy = strCommand.substr(0, strCommand.find('\n')) + ": " + strOut;
  return false;
}

CNetnsVisit::CNetnsVisit(const std::string& strPath) {
  if (strPath.empty()) return;
  // Namespace membership is per thread, so /proc/self, which shows the main thread's, could name
  // the wrong home.
  m_iHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int iThere = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  const bool bIn = m_iHome >= 0 && iThere >= 0 && setns(iThere, CLONE_NEWNET) == 0;
  if (iThere >= 0) close(iThere);
  // A constructor that throws gets no destructor call, so the home descriptor is closed here.
  if (!bIn) {
    if (m_iHome >= 0) close(m_iHome);
    m_iHome = -1;
    throw std::runtime_error("cannot enter the network namespace " + strPath);
  }
}

CNetnsVisit::~CNetnsVisit() {
  if (m_iHome < 0) return;
  setns(m_iHome, CLONE_NEWNET);
  close(m_iHome);
}

bool CNatNetns::flushTable() {
  // In a thread of its own: the netlink socket belongs to the namespace of
  // the thread that makes it, and this thread stays where it is.
  std::string strWhy;
  std::thread oThread([&] {
    try {
      CNetnsVisit oVisit("/run/netns/" + m_strName + "-r");
      const int iSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
      if (iSocket < 0) {
        strWhy = "no netfilter netlink socket";
        return;
      }
      struct {
        nlmsghdr stHeader;
        nfgenmsg stGeneric;
      } stRequest{};
      stRequest.stHeader.nlmsg_len = sizeof(stRequest);
      stRequest.stHeader.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
      // NLM_F_ACK makes the kernel answer a success too; without it the recv below would wait for
      // a reply that never comes.
      stRequest.stHeader.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      stRequest.stHeader.nlmsg_seq = 1;
      stRequest.stGeneric.nfgen_family = AF_INET;
      stRequest.stGeneric.version = NFNETLINK_V0;
      sockaddr_nl stKernel{};
      stKernel.nl_family = AF_NETLINK;
      char acReply[4096];
      if (sendto(iSocket, &stRequest, sizeof(stRequest), 0,
                 reinterpret_cast<const sockaddr*>(&stKernel), sizeof(stKernel)) < 0) {
        strWhy = "the flush could not be sent";
      } else {
        // The acknowledgement: an error message whose code is 0.
        const ssize_t iRead = recv(iSocket, acReply, sizeof(acReply), 0);
        const nlmsghdr* pstReply = reinterpret_cast<const nlmsghdr*>(acReply);
        // The length is tested first, so the header and the error code are read only when the
        // reply really holds them.
        if (iRead < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) ||
            pstReply->nlmsg_type != NLMSG_ERROR ||
            static_cast<const nlmsgerr*>(NLMSG_DATA(pstReply))->error != 0) {
          strWhy = "the router refused the flush";
        }
      }
      close(iSocket);
    } catch (const std::exception& oError) {
      strWhy = oError.what();
    }
  });
  // After the join strWhy has no other user, so it needs no lock.
  oThread.join();
  if (!strWhy.empty()) m_strWhy = strWhy;
  return strWhy.empty();
}

}  // namespace zqtest
