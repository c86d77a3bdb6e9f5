// The binding client against STUN servers that answer, answer late, answer wrongly or not at all,
// on loopback, with a plain UDP socket standing in for libnice's host candidate socket.
#include "webrtc/ice/server_reflexive_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "stun_test_messages.h"

namespace vt::webrtc {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 (any port); SO_REUSEADDR as the ICE agent sets it on libnice's.
int loopback_socket() {
  // sin_port is left at zero so the kernel picks the port, which port_of reads back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Reads the port the kernel bound and converts it from network byte order.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Waits up to `timeout` for one datagram; a time-out, a poll error or a failed recvfrom each give
// nullopt. The 1500-byte buffer is cut to the datagram's length, and the sender's address is
// stored only when `from` is given.
std::optional<Bytes> receive(int fd, std::chrono::milliseconds timeout, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Bytes buffer(1500);
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  if (from) *from = sender;
  return buffer;
}

// Answers the n-th request (from 0) with what `reply` gives, or not at all.
class FakeStunServer {
 public:
  using Reply = std::function<std::optional<Bytes>(int n, const StunTransactionId& id)>;
  // The socket is opened before the thread starts, so serve() always runs on a bound fd.
  explicit FakeStunServer(Reply reply) : fd_(loopback_socket()), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is polled between 20 ms receive waits, so join returns within about one wait; the socket
  // is closed only after the thread has ended.
  ~FakeStunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ServerReflexiveDiscovery::Endpoint endpoint() const { return {"127.0.0.1", port_of(fd_)}; }
  int requests() const { return requests_; }

 private:
  // Only 20-byte datagrams count as requests, that is, a STUN header with no attributes, and bytes
  // 8 to 19 hold the 12-byte transaction id. requests_ counts every such request, answered or not,
  // so the silent cases still show how often the client tried.
  void serve() {
    while (!stop_) {
      sockaddr_in from{};
      auto request = receive(fd_, 20ms, &from);
      if (!request || request->size() != 20) continue;
      StunTransactionId id;
      std::copy(request->begin() + 8, request->end(), id.begin());
      if (auto answer = reply_(requests_++, id)) {
        ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
  }
  int fd_;
  Reply reply_;
  // Atomic because serve() increments it on the server thread while requests() reads it on the
  // test thread.
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Bytes success(const StunTransactionId& id) {
  return test::stun_message(0x0101, id, {test::xor_mapped_ipv4("198.51.100.9", 50000)});
}

// Records one discovery run: whether and how often the callback ran, what it learned, how long
// until it ran or the deadline passed, and the server's request count.
struct Outcome {
  bool done = false;
  int calls = 0;
  std::vector<ServerReflexiveDiscovery::Learned> learned;
  std::chrono::steady_clock::duration took{};
  int requests = 0;  // as the server counted them
};

// Runs one discovery from `base_fd`'s address to completion on a context of the test's own.
Outcome discover(int base_fd, const ServerReflexiveDiscovery::Endpoint& server,
                 const std::function<void()>& while_running = {}) {
  GMainContext* context = g_main_context_new();
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  // A single base, the loopback address at the base socket's port; the callback counts its calls
  // so the tests can check it runs exactly once.
  auto discovery = ServerReflexiveDiscovery::start(context, server, {{"127.0.0.1", port_of(base_fd)}},
                                                   [&](std::vector<ServerReflexiveDiscovery::Learned> learned) {
                                                     ++outcome.calls;
                                                     outcome.done = true;
                                                     outcome.learned = std::move(learned);
                                                   });
  // Runs on the test thread after start() and before the loop is iterated.
  if (while_running) while_running();
  const auto deadline = started + 5s;
  while (!outcome.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, TRUE);
  outcome.took = std::chrono::steady_clock::now() - started;
  // The discovery is destroyed before the context is unreferenced, because it was started on that
  // context.
  discovery.reset();
  g_main_context_unref(context);
  return outcome;
}

// One discovery from a fresh base socket against a server that replies as `reply` says.
Outcome discover_against(const FakeStunServer::Reply& reply) {
  // The server outlives the discovery, so its request count is read after the run is over.
  FakeStunServer server(reply);
  const int base = loopback_socket();
  Outcome outcome = discover(base, server.endpoint());
  ::close(base);
  outcome.requests = server.requests();
  return outcome;
}

TEST(ServerReflexiveDiscovery, LearnsTheAddressTheServerSaw) {
  struct Case {
    std::string what;
    FakeStunServer::Reply reply;
    int requests_at_least;
  };
  // 'answers another transaction first' flips one bit of the id in the first reply, so that reply
  // must be ignored and a later request answered, hence at least 2 requests; losing the first two
  // requests means at least 3.
  const std::vector<Case> cases = {
      {"answers at once", [](int, auto& id) { return success(id); }, 1},
      {"loses the first two requests", [](int n, auto& id) { return n < 2 ? std::nullopt : std::optional(success(id)); },
       3},
      {"answers another transaction first",
       [](int n, auto& id) {
         StunTransactionId other = id;
         other[0] ^= 1;
         return success(n == 0 ? other : id);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = discover_against(c.reply);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_EQ(outcome.learned.size(), 1u);
    EXPECT_EQ(outcome.learned[0].reflexive, (StunMappedAddress{"198.51.100.9", 50000}));
    EXPECT_EQ(outcome.learned[0].base.ip, "127.0.0.1");
    EXPECT_GE(outcome.requests, c.requests_at_least);
  }
}

TEST(ServerReflexiveDiscovery, GivesUpOnAServerThatNeverAnswersRight) {
  struct Case {
    std::string what;
    FakeStunServer::Reply reply;
  };
  // None of these replies is usable: silence, an error response, 64 bytes of noise, or a success
  // reply with byte 4, the first byte of the magic cookie, set to zero. Each must run out the full
  // retransmission schedule before the empty result.
  const std::vector<Case> cases = {
      {"silent", [](int, auto&) { return std::nullopt; }},
      {"an error response", [](int, auto& id) { return test::stun_message(0x0111, id, {}); }},
      {"garbage", [](int, auto&) { return Bytes(64, 0xee); }},
      {"RFC 3489 without the cookie",
       [](int, auto& id) {
         Bytes answer = success(id);
         answer[4] = 0;
         return answer;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = discover_against(c.reply);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.learned.empty());
    EXPECT_EQ(outcome.requests, 4);  // at 0, 100, 300 and 700 ms
    EXPECT_GE(outcome.took, std::chrono::milliseconds(ServerReflexiveDiscovery::kGiveUpAfterMs));
  }
}

TEST(ServerReflexiveDiscovery, EndsAtOnceWhenNothingListensAtTheServersAddress) {
  // A port just bound and released, so nothing listens there; the discovery must report its empty
  // result before the give-up time.
  const int closed = loopback_socket();
  const ServerReflexiveDiscovery::Endpoint nobody{"127.0.0.1", port_of(closed)};
  ::close(closed);
  const int base = loopback_socket();
  const Outcome outcome = discover(base, nobody);
  ::close(base);
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.learned.empty());
  EXPECT_LT(outcome.took, std::chrono::milliseconds(ServerReflexiveDiscovery::kGiveUpAfterMs));
}

TEST(ServerReflexiveDiscovery, TheCandidatesSocketKeepsEverythingElse) {
  // The server never answers, so the discovery keeps working from the base port while the test
  // sends to it.
  FakeStunServer server([](int, auto&) { return std::nullopt; });
  const int base = loopback_socket();
  const int peer = loopback_socket();
  std::optional<Bytes> seen_by_base;
  // The peer socket sends to the base's port, and the base socket must still receive those bytes
  // itself within 2 s rather than lose them to the discovery.
  const Outcome outcome = discover(base, server.endpoint(), [&] {
    // A viewer's packet to the candidate while the discovery shares its port.
    const Bytes hello = {0x16, 0xfe, 0xfd};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(base));
    ::sendto(peer, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    seen_by_base = receive(base, 2s);
  });
  ::close(peer);
  ::close(base);
  ASSERT_TRUE(seen_by_base.has_value());
  EXPECT_EQ(*seen_by_base, (Bytes{0x16, 0xfe, 0xfd}));
  // Still completes afterwards, by giving up on the silent server.
  EXPECT_TRUE(outcome.done);
}

TEST(ServerReflexiveDiscovery, WithoutUsableBasesItStillReportsFromTheLoop) {
  GMainContext* context = g_main_context_new();
  int calls = 0;
  // A base whose ip cannot be parsed leaves nothing to send, yet the callback must still come from
  // an iteration of the context, never synchronously from inside start().
  auto discovery = ServerReflexiveDiscovery::start(context, {"127.0.0.1", 3478}, {{"not an address", 1}},
                                                   [&](auto) { ++calls; });
  EXPECT_EQ(calls, 0);  // never from within start()
  // At most 100 blocking iterations, stopping as soon as the callback has run.
  for (int i = 0; i < 100 && calls == 0; ++i) g_main_context_iteration(context, TRUE);
  EXPECT_EQ(calls, 1);
  discovery.reset();
  g_main_context_unref(context);
}

}  // namespace
}  // namespace vt::webrtc
