/*
 * Flushes a namespace's IPv4 conntrack table by sending one ctnetlink delete request and reading
 * back the kernel's acknowledgement. A nonzero error code becomes an exception.
 */
#include "conntrack.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vt::test {

void flush_conntrack(const NetworkNamespace& ns) {
  int fd = -1;
  {
    // Only the socket is made inside the namespace. A netlink socket stays tied to the namespace
    // it was created in, so the request acts there after the scope has returned to the test's own
    // namespace.
    ScopedNamespaceEntry inside(ns);
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  }
  if (fd < 0) throw std::runtime_error(std::string("netlink socket: ") + std::strerror(errno));
  // A delete request without a tuple deletes the whole table of the family.
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  // The type packs the ctnetlink subsystem into the high byte and the delete command into the low
  // byte. NLM_F_ACK asks for an error message even on success, which the recv below reads.
  request.header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.body.nfgen_family = AF_INET;
  request.body.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int error = 0;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = errno;
  } else {
    alignas(nlmsghdr) char answer[512];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < 0) {
      error = errno;
    } else if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && reply->nlmsg_type == NLMSG_ERROR) {
      error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    }
  }
  ::close(fd);
  if (error) throw std::runtime_error(std::string("conntrack flush: ") + std::strerror(error));
}

}  // namespace vt::test
