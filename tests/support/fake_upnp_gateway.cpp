/*
 * Serves a fake Internet gateway. One thread answers SSDP M-SEARCH datagrams with the
 * description's location. Another accepts HTTP connections and starts a thread for each, which
 * reads one request and sends back the description, a SOAP answer or a 404. Every answer goes out
 * through send_trickled, which writes the head at once and spreads the body over the chosen time.
 * All threads poll stop_, at most every 100 ms while waiting to read and every 10 ms while
 * trickling, so the destructor can set it and join them; the mutex guards only the SOAP log and
 * answer count that tests read back.
 */
#include "fake_upnp_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// A trickled body goes out in this many pieces, or in fewer when it is shorter than ten bytes; an
// answer with no spread goes in one piece.
constexpr int kTricklePieces = 10;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::runtime_error(fmt::format("fake UPnP gateway: {}: {}", what, std::strerror(errno)));
}

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("fake UPnP gateway: bad address " + address);
  return a;
}

// True only if data (or a hang-up) is waiting; a time-out and a poll error both read as false, so
// callers just loop and look at stop_ again.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of a header line in `head` (names compared without case), trimmed of blanks and quotes.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  // The name is searched for right after a line break, so the request line itself is never taken
  // for a header.
  const std::string lowered = lower(head);
  auto at = lowered.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return std::nullopt;
  // The value starts after "\r\n", the name and ":", hence name.size() + 3: "Content-Length" (14
  // characters) found at index 40 gives a value starting at 57. Positions found in the lowered
  // copy hold in `head` because lowering keeps the length.
  auto start = at + name.size() + 3;
  auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  const auto junk = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
  while (!value.empty() && junk(value.front())) value.erase(value.begin());
  while (!value.empty() && junk(value.back())) value.pop_back();
  return value;
}

// Reads one HTTP request (head and Content-Length body); empty when the peer gave up.
std::string read_request(int connection, const std::atomic<bool>& stop) {
  std::string request;
  char buffer[4096];
  // Unknown until the head is complete, then head length + 4 + body length: a blank line at index
  // 200 and Content-Length 300 give 504. A request without Content-Length ends with its head.
  std::size_t wanted = std::string::npos;
  // When stop_ is set, the part read so far is returned as it is.
  while (!stop && request.size() < wanted) {
    if (!readable(connection, 100ms)) continue;
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // A closed or failing connection discards whatever was read, so answer() sends nothing.
    if (n <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(n));
    auto head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos && wanted == std::string::npos) {
      // Only the head, up to its last line's "\r\n", is searched, so the body cannot supply the
      // length; the size is fixed the first time the blank line is seen.
      auto length = header(request.substr(0, head_end + 2), "Content-Length");
      wanted = head_end + 4 + (length ? std::stoul(*length) : 0);
    }
  }
  return request;
}

std::string http_response(const std::string& status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

}  // namespace

// Service i gets the id conn{i} along with its own URLs. The WAN device's common interface
// service, at /ctl/cif, is listed whatever the list holds, even when it is empty.
std::string igd_description(const std::vector<std::string>& connection_services) {
  std::string services;
  for (std::size_t i = 0; i < connection_services.size(); ++i)
    services += fmt::format(
        "<service><serviceType>{0}</serviceType><serviceId>urn:upnp-org:serviceId:conn{1}"
        "</serviceId><controlURL>/ctl/{1}</controlURL><eventSubURL>/evt/{1}</eventSubURL>"
        "<SCPDURL>/scpd/{1}.xml</SCPDURL></service>",
        connection_services[i], i);
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0"
      "</minor></specVersion><device><deviceType>{}</deviceType><friendlyName>test gateway"
      "</friendlyName><UDN>uuid:5e3f0b1c-0000-4000-8000-00000000fa11</UDN>"
      "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
      "</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>"
      "/ctl/cif</controlURL><eventSubURL>/evt/cif</eventSubURL><SCPDURL>/scpd/cif.xml</SCPDURL>"
      "</service></serviceList><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>{}"
      "</serviceList></device></deviceList></device></deviceList></device></root>\r\n",
      kDeviceType, services);
}

FakeUpnpGateway::FakeUpnpGateway(std::string address, FakeGatewayBehaviour behaviour)
    : address_(std::move(address)), behaviour_(std::move(behaviour)) {
  // Bound with port 0 so the system picks a free port, which getsockname reads back for
  // location().
  http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (http_fd_ < 0) throw_errno("socket");
  int on = 1;
  ::setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in http = ipv4(address_, 0);
  if (::bind(http_fd_, reinterpret_cast<sockaddr*>(&http), sizeof http) != 0) throw_errno("bind");
  if (::listen(http_fd_, 16) != 0) throw_errno("listen");
  socklen_t length = sizeof http;
  ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&http), &length);
  http_port_ = ntohs(http.sin_port);

  // SSDP listens on port 1900 of every address but joins the multicast group on the interface of
  // `address_`, so searches sent to the group there reach this socket.
  if (behaviour_.answer_ssdp) {
    ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ssdp_fd_ < 0) throw_errno("socket");
    ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any = ipv4("0.0.0.0", 1900);
    if (::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw_errno("bind 1900");
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, address_.c_str(), &group.imr_interface);
    if (::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      throw_errno("join the SSDP group");
    ssdp_thread_ = std::thread([this] { serve_ssdp(); });
  }
  // Both threads start only after the sockets and port they read are set.
  http_thread_ = std::thread([this] { serve_http(); });
}

// The HTTP thread is joined before the connection threads because it is the one adding to
// connections_; after that join the vector no longer changes. Sockets are closed only once no
// thread uses them.
FakeUpnpGateway::~FakeUpnpGateway() {
  stop_ = true;
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  http_thread_.join();
  for (auto& connection : connections_) connection.join();
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
  ::close(http_fd_);
}

std::string FakeUpnpGateway::location() const {
  return fmt::format("http://{}:{}/rootDesc.xml", address_, http_port_);
}

int FakeUpnpGateway::answers_sent() const {
  std::lock_guard lock(mutex_);
  return answers_sent_;
}

std::vector<std::string> FakeUpnpGateway::soap_requests() const {
  std::lock_guard lock(mutex_);
  return soap_requests_;
}

void FakeUpnpGateway::serve_ssdp() {
  char buffer[2048];
  while (!stop_) {
    if (!readable(ssdp_fd_, 100ms)) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(ssdp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Only datagrams that begin with M-SEARCH get an answer; the searched ST is not read, and the
    // answer always names the gateway device type.
    if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).find("M-SEARCH") != 0) continue;
    // The answer goes back by unicast to the searcher's own address and port.
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\n"
        "USN: uuid:5e3f0b1c-0000-4000-8000-00000000fa11::{0}\r\nEXT:\r\n"
        "SERVER: Linux/6 UPnP/1.1 test/1\r\nLOCATION: {1}\r\n\r\n",
        kDeviceType, location());
    ::sendto(ssdp_fd_, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), length);
  }
}

void FakeUpnpGateway::serve_http() {
  while (!stop_) {
    if (!readable(http_fd_, 100ms)) continue;
    int connection = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // One thread per connection, so a slow trickle does not hold back other clients; the threads
    // stay in the vector until the destructor joins them.
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void FakeUpnpGateway::answer(int connection) {
  const std::string request = read_request(connection, stop_);
  // Nothing is sent when the peer closed or stop_ came first.
  if (request.empty()) return;
  // Routing is by the start of the request. The trailing space makes the description path exact,
  // while any POST under /ctl/ gets a SOAP answer whatever the number; anything else gets a 404
  // with no trickle.
  if (request.starts_with("GET /rootDesc.xml ")) {
    send_trickled(connection, http_response("200 OK", behaviour_.description),
                  behaviour_.description_trickle);
  } else if (request.starts_with("POST /ctl/")) {
    send_trickled(connection, soap_response(request), behaviour_.soap_trickle);
  } else {
    send_trickled(connection, http_response("404 Not Found", ""), 0ms);
  }
}

std::string FakeUpnpGateway::soap_response(const std::string& request) {
  // The header value arrives with its quotes trimmed, and it is logged even when empty or unknown.
  const std::string action_header = header(request.substr(0, request.find("\r\n\r\n") + 2),
                                           "SOAPAction").value_or("");
  {
    std::lock_guard lock(mutex_);
    soap_requests_.push_back(action_header);
  }
  // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" splits into that service type
  // and AddPortMapping; without a '#' the action is empty and gets a 500.
  const auto hash = action_header.find('#');
  const std::string service = action_header.substr(0, hash);
  const std::string action = hash == std::string::npos ? "" : action_header.substr(hash + 1);
  std::string content;
  // Only GetExternalIPAddress carries content; AddPortMapping gets a 200 with an empty response
  // element, and any other action a 500 with an empty body.
  if (action == "GetExternalIPAddress")
    content = "<NewExternalIPAddress>" + behaviour_.external_ip + "</NewExternalIPAddress>";
  else if (action != "AddPortMapping")
    return http_response("500 Internal Server Error", "");
  // The response element is named after the action and takes the request's service type as its
  // namespace.
  return http_response(
      "200 OK",
      fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope "
                  "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                  "<u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>\r\n",
                  action, service, content));
}

void FakeUpnpGateway::send_trickled(int connection, const std::string& response,
                                    std::chrono::milliseconds spread) {
  // The head at once, then the body in pieces with equal pauses before each.
  const std::size_t head = response.find("\r\n\r\n") + 4;
  std::vector<std::string_view> pieces{std::string_view(response).substr(0, head)};
  const std::string_view body = std::string_view(response).substr(head);
  // A 95-byte body over 9 s gives ten pieces of 10 bytes (the last 5) with 900 ms before each. A
  // 5-byte body gives five 1-byte pieces, so only 4.5 s pass.
  const int count = spread.count() == 0 ? 1 : kTricklePieces;
  const std::size_t size = (body.size() + count - 1) / count;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  const auto pause = spread / count;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause is slept in 10 ms steps so stop_ cuts it short; no pause comes before the head.
    for (auto waited = 0ms; i > 0 && waited < pause && !stop_; waited += 10ms)
      std::this_thread::sleep_for(10ms);
    if (stop_) return;
    // MSG_NOSIGNAL: a client that gave up has closed its end.
    if (::send(connection, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) return;
  }
  // Reached only when every piece was sent; a stop or a failed send returns early and leaves the
  // answer uncounted.
  std::lock_guard lock(mutex_);
  ++answers_sent_;
}

}  // namespace vt::test
