// A UPnP gateway of the test's own, for behaviour a real one does not show on demand: answers that
// come slowly. It answers SSDP searches (optional), serves a device description and answers
// GetExternalIPAddress and AddPortMapping, sending each HTTP answer in small pieces spread over a
// chosen time ("trickling"), as a gateway that has stalled keeps a client's reads alive.
//
//   FakeUpnpGateway gateway("10.79.0.1", {.soap_trickle = 9s});   // created inside a namespace
//   gateway.location()   // "http://10.79.0.1:<port>/rootDesc.xml"
//
// Sockets are made in the constructor, so a thread inside a namespace (ScopedNamespaceEntry) puts
// them there. Throws std::runtime_error when a socket cannot be set up.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

inline constexpr const char* kIgdWanIpConnectionV1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kIgdWanIpConnectionV2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr const char* kIgdWanPppConnectionV1 =
    "urn:schemas-upnp-org:service:WANPPPConnection:1";

// A root device description whose WAN connection device lists these services, in this order; the
// control URL of the n-th is "/ctl/n".
std::string igd_description(const std::vector<std::string>& connection_services);

struct FakeGatewayBehaviour {
  std::string description = igd_description({kIgdWanIpConnectionV1});
  std::chrono::milliseconds description_trickle{0};  // time over which the description is sent
  std::chrono::milliseconds soap_trickle{0};         // the same for every SOAP answer
  bool answer_ssdp = true;
  std::string external_ip = "11.77.0.7";
};

class FakeUpnpGateway {
 public:
  FakeUpnpGateway(std::string address, FakeGatewayBehaviour behaviour);
  ~FakeUpnpGateway();
  FakeUpnpGateway(const FakeUpnpGateway&) = delete;
  FakeUpnpGateway& operator=(const FakeUpnpGateway&) = delete;

  std::string location() const;
  // "<service type>#<action>" of every SOAP request, in arrival order.
  std::vector<std::string> soap_requests() const;
  // HTTP answers sent to their end (description reads and SOAP answers alike).
  int answers_sent() const;

 private:
  void serve_ssdp();
  void serve_http();
  void answer(int connection);
  void send_trickled(int connection, const std::string& response, std::chrono::milliseconds spread);
  std::string soap_response(const std::string& request);

  std::string address_;
  FakeGatewayBehaviour behaviour_;
  int ssdp_fd_ = -1;
  int http_fd_ = -1;
  int http_port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> soap_requests_;
  int answers_sent_ = 0;
  std::vector<std::thread> connections_;
  std::thread ssdp_thread_;
  std::thread http_thread_;
};

}  // namespace vt::test
