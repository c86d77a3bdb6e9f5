// A DNS server of the test's own that holds every question until the test releases the answer, as
// a slow resolver does: a real lookup (getaddrinfo) made meanwhile ends only once the answer is
// released. Or it refuses them meanwhile, as a resolver does before its network is up, and a real
// lookup fails at once. Every A question is answered with the one released address, whatever the
// name.
//
//   ScopedNamespaceEntry inside(ns);
//   HeldDnsServer dns("127.0.0.1");              // UDP port 53 in the calling thread's namespace
//   ResolvConfOverride conf("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
//   ... dns.answer_with("10.89.0.2");
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

class HeldDnsServer {
 public:
  // Throws std::runtime_error when the socket cannot be set up.
  explicit HeldDnsServer(const std::string& address);
  ~HeldDnsServer();
  HeldDnsServer(const HeldDnsServer&) = delete;
  HeldDnsServer& operator=(const HeldDnsServer&) = delete;

  // Answers the questions held so far, and from now on every question at once, with `ipv4`.
  void answer_with(const std::string& ipv4);
  // Until answer_with, refuses every question at once (REFUSED) instead of holding it.
  void refuse();
  // How many questions have arrived.
  int questions() const;

 private:
  struct Question {
    std::string bytes;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };
  void serve();
  // Answers with `ipv4`, or refuses without one.
  void answer(const Question& question, const std::optional<std::string>& ipv4);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> answer_;
  bool refusing_ = false;
  std::vector<Question> held_;
  int questions_ = 0;
  std::thread thread_;
};

}  // namespace vt::test
