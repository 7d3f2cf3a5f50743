// A NAT that forgets idle connections, as home routers and firewalls do:
// three network namespaces made for this process, client - router -
// server, the router masquerading the client's connections with a short
// conntrack timeout for established TCP and nf_conntrack_tcp_loose 0, so
// that once a connection's entry has expired its next packet is dropped
// (no FIN, no RST: a black hole). TCP keepalive probes pass the router and
// keep the entry alive, which a userspace proxy can never show.
//
// Needs root, iproute2's ip and nftables' nft. Everything it made is
// deleted on destruction.
#ifndef ZQ_TESTS_SUPPORT_NAT_NETNS_H_
#define ZQ_TESTS_SUPPORT_NAT_NETNS_H_

#include <stdint.h>

#include <string>

namespace zqtest {

class CNatNetns {
 public:
  // The server namespace's address, the one clients connect to.
  static constexpr const char* SERVER_ADDRESS = "10.203.2.2";

  explicit CNatNetns(uint32_t ulEstablishedTimeoutSec);
  ~CNatNetns();
  CNatNetns(const CNatNetns&) = delete;
  CNatNetns& operator=(const CNatNetns&) = delete;

  // False, with the reason in why(), when the namespaces could not be made.
  bool ok() const { return m_strWhy.empty(); }
  const std::string& why() const { return m_strWhy; }

  // Paths for setns (CNetnsVisit, CFaultProxy).
  std::string clientNetns() const { return "/run/netns/" + m_strName + "-c"; }
  std::string serverNetns() const { return "/run/netns/" + m_strName + "-s"; }

  // Forgets every connection the router's NAT knows, as `conntrack -F`
  // there does (ctnetlink's delete without a tuple): their next packets are
  // dropped. False, with the reason in why(), when that failed.
  bool flushTable();

 private:
  bool run(const std::string& strCommand);

  std::string m_strName;
  std::string m_strWhy;
  bool m_bMade = false;
};

// The calling thread in the network namespace at strPath ("" leaves it
// where it is) until destruction, when it goes back. Sockets made
// meanwhile stay in that namespace; threads started meanwhile start there.
class CNetnsVisit {
 public:
  explicit CNetnsVisit(const std::string& strPath);  // throws std::runtime_error
  ~CNetnsVisit();
  CNetnsVisit(const CNetnsVisit&) = delete;
  CNetnsVisit& operator=(const CNetnsVisit&) = delete;

 private:
  int m_iHome = -1;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_NAT_NETNS_H_
