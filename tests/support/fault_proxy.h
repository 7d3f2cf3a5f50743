// A userspace TCP proxy that puts a real network's faults between clients
// and an HTTP server on 127.0.0.1: one listening port per camera, each
// client connection forwarded over a connection of its own to the server,
// with delay and jitter, rate caps per camera and for all cameras together
// (a shared uplink), answers cut mid-body by RST or FIN, connections that go
// idle black-holed or closed, and cameras taken away for a while.
//
// What a userspace proxy cannot do: its own kernel completes every TCP
// handshake (so a delayed or away camera still accepts at once, and a black
// hole is silence after the connect, not a connect that times out), and it
// answers TCP keepalive probes itself, so keepalive never keeps one of its
// connections busy. NAT idle timeouts therefore need a real NAT (nat_netns.h).
//
// Everything stops in the destructor; every wait inside is bounded (50 ms
// steps), so a client that never reads cannot hang the proxy's end.
#ifndef ZQ_TESTS_SUPPORT_FAULT_PROXY_H_
#define ZQ_TESTS_SUPPORT_FAULT_PROXY_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace zqtest {

// What happens to a connection with no byte either way for ulIdleMs.
enum class EIdleFault { KEEP, BLACK_HOLE, CLOSE };
// How a camera is away: its connections go silent (and new ones are
// accepted but never answered), or they are reset (and new ones reset at once).
enum class EAwayFault { BLACK_HOLE, RESET };
// How a cut answer ends: RST, FIN as a camera that closes early, or the
// two in turn.
enum class ECutFault { RESET, FIN, IN_TURN };

struct tagFaultPlan {
  uint32_t ulDelayMs = 0;            // each way: half the round trip
  uint32_t ulJitterMs = 0;           // up to this much more per chunk, order kept
  uint64_t ullCameraBytesPerSec = 0; // each camera's answers; 0: no cap
  uint64_t ullUplinkBytesPerSec = 0; // all cameras' answers together; 0: no cap
  double dCutShare = 0;              // share of answers cut mid-body
  uint32_t ulCutAfterBytes = 4096;   // bytes of a cut answer (its header too) that pass
  ECutFault eCut = ECutFault::RESET;
  uint32_t ulIdleMs = 0;             // 0: idleness is never a fault
  EIdleFault eIdle = EIdleFault::KEEP;
  uint32_t ulSeed = 1;               // for the cut choices and the jitter
};

struct tagProxyCounts {
  uint64_t ullConnections = 0;  // accepted from clients
  uint64_t ullRequests = 0;     // request heads seen (a blank line)
  uint64_t ullCutAnswers = 0;
  uint64_t ullIdleFaults = 0;   // connections black-holed or closed for idleness
  uint64_t ullAwayFaults = 0;   // connections silenced or reset while away
};

class CFaultProxy {
 public:
  // ulCameras listening ports on strListenAddress, made in the network
  // namespace at strListenNetns (a path such as /run/netns/NAME; "" for
  // the caller's), each forwarding to 127.0.0.1:usUpstreamPort in the
  // caller's namespace. Throws std::runtime_error when it cannot listen.
  CFaultProxy(uint16_t usUpstreamPort, uint32_t ulCameras, const tagFaultPlan& stPlan,
              const std::string& strListenAddress = "127.0.0.1",
              const std::string& strListenNetns = "");
  ~CFaultProxy();
  CFaultProxy(const CFaultProxy&) = delete;
  CFaultProxy& operator=(const CFaultProxy&) = delete;

  uint16_t port(uint32_t ulCamera) const;
  // "http://ADDRESS:PORT" + strPath for camera ulCamera.
  std::string url(uint32_t ulCamera, const std::string& strPath) const;

  // Camera ulCamera is away for ulForMs from now: its open connections and
  // those that come meanwhile get eHow.
  void takeAway(uint32_t ulCamera, EAwayFault eHow, uint32_t ulForMs);

  tagProxyCounts counts() const;

  struct CImpl;

 private:
  std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_FAULT_PROXY_H_
