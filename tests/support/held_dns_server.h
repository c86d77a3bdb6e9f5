// A DNS server of the test's own that holds every question until the test releases the answer, as
// a slow resolver does: a real lookup (getaddrinfo) made meanwhile ends only once the answer is
// released. Every A question is answered with the one released address, whatever the name.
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
  // How many questions have arrived.
  int questions() const;

 private:
  struct Question {
    std::string bytes;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };
  void serve();
  void answer(const Question& question, const std::string& ipv4);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> answer_;
  std::vector<Question> held_;
  int questions_ = 0;
  std::thread thread_;
};

}  // namespace vt::test
