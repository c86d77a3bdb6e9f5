/*
 * Serves DNS over UDP on port 53 of one address and holds each question until the test decides.
 * answer_with sets an address and answers the held questions and all later ones; refuse makes
 * later questions get REFUSED. One thread reads queries and, under the mutex, counts each and
 * either answers it or stores it with its sender. answer() builds a reply by echoing the query's
 * id and first question.
 */
#include "held_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vt::test {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;

std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// Where the question section of `query` ends (after its name, type and class); 0 if malformed.
std::size_t question_end(const std::string& query) {
  std::size_t at = kHeaderSize;
  while (at < query.size() && query[at] != 0) at += 1 + static_cast<std::uint8_t>(query[at]);
  // Labels are skipped by their length bytes up to the root zero; +5 covers that zero, the type
  // and the class. A name 01 'a' 01 'b' 00 starting at 12 ends at 16, so the question ends at 21.
  return at + 5 <= query.size() ? at + 5 : 0;
}

}  // namespace

HeldDnsServer::HeldDnsServer(const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(53);
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    // errno is read before close so the message reports the failing call's reason.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot serve DNS on " + address + ": " + reason);
  }
  thread_ = std::thread([this] { serve(); });
}

HeldDnsServer::~HeldDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void HeldDnsServer::answer_with(const std::string& ipv4) {
  std::lock_guard lock(mutex_);
  answer_ = ipv4;
  // Held questions are answered under the same lock serve() holds, so sends on the socket never
  // overlap. refuse() leaves held questions waiting; only this call releases them.
  for (const Question& question : held_) answer(question, ipv4);
  held_.clear();
}

void HeldDnsServer::refuse() {
  std::lock_guard lock(mutex_);
  refusing_ = true;
}

int HeldDnsServer::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void HeldDnsServer::serve() {
  while (!stop_) {
    pollfd readable{fd_, POLLIN, 0};
    // The 100 ms poll lets the thread see stop_ soon after the destructor sets it.
    if (::poll(&readable, 1, 100) <= 0) continue;
    Question question;
    char buffer[512];
    question.from_length = sizeof question.from;
    const ssize_t size = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&question.from), &question.from_length);
    // Datagrams shorter than a header are neither counted nor answered; anything past 512 bytes is
    // cut off.
    if (size < static_cast<ssize_t>(kHeaderSize)) continue;
    question.bytes.assign(buffer, static_cast<std::size_t>(size));
    std::lock_guard lock(mutex_);
    ++questions_;
    // A set address wins over refusing, since answer() replies with whatever answer_ holds.
    if (answer_ || refusing_) {
      answer(question, answer_);
    } else {
      held_.push_back(std::move(question));
    }
  }
}

void HeldDnsServer::answer(const Question& question, const std::optional<std::string>& ipv4) {
  const std::size_t end = question_end(question.bytes);
  if (end == 0) return;
  // Only an A question with an address gets a record; with an address, any other type gets a reply
  // with no answers, and without one the reply is REFUSED. The type sits four bytes before the
  // end, ahead of the class.
  const bool asks_for_a = ipv4 && read16(question.bytes, end - 4) == kTypeA;
  std::string reply = question.bytes.substr(0, 2);  // the query's id
  // A response, recursion desired and available; without an address, the code REFUSED.
  append16(reply, ipv4 ? 0x8180 : 0x8185);
  append16(reply, 1);                               // one question
  append16(reply, asks_for_a ? 1 : 0);              // one answer to an A question, none otherwise
  append16(reply, 0);
  append16(reply, 0);
  // Only the first question is echoed, matching the question count of one.
  reply += question.bytes.substr(kHeaderSize, end - kHeaderSize);
  if (asks_for_a) {
    append16(reply, 0xC00C);  // the name, as a pointer to the question's
    append16(reply, kTypeA);
    append16(reply, 1);  // IN
    // The TTL is 32 bits, written as two halves: 0, then 60 seconds.
    append16(reply, 0);
    append16(reply, 60);  // TTL
    append16(reply, 4);
    in_addr address{};
    ::inet_pton(AF_INET, ipv4->c_str(), &address);
    // inet_pton gives the address in network byte order, ready for the record's four data bytes.
    reply.append(reinterpret_cast<const char*>(&address), 4);
  }
  ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&question.from),
           question.from_length);
}

}  // namespace vt::test
