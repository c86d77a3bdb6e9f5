// Who gets in when the LAN server's connection places are all taken, and who makes room.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "transport/connection_admission.h"

namespace vt::transport {
namespace {

struct Held {
  const char* from;
  bool answering;
};

struct Case {
  const char* what;
  std::vector<Held> held;  // admitted in this order, so the first has waited longest
  const char* newcomer;
  int closed;  // index into `held` of the one closed for room; -1: none, and the newcomer is refused
};

TEST(ConnectionAdmission, RoomIsMadeByTheLongestWaitingConnectionOfTheAddressHoldingMost) {
  const Case cases[] = {
      {"the address holding most gives back its longest waiting", {{"10.0.0.1", false}, {"10.0.0.2", false},
       {"10.0.0.1", false}, {"10.0.0.1", false}}, "10.0.0.3", 0},
      {"a connection being answered stays", {{"10.0.0.1", true}, {"10.0.0.2", false},
       {"10.0.0.1", false}, {"10.0.0.1", false}}, "10.0.0.3", 2},
      {"between equal holders the longest waiting", {{"10.0.0.1", true}, {"10.0.0.2", false},
       {"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.3", 1},
      {"none waiting: refused", {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.1", true},
       {"10.0.0.1", true}}, "10.0.0.3", -1},
      {"the newcomer's address has its share: refused", {{"10.0.0.1", false}, {"10.0.0.2", false},
       {"10.0.0.1", false}, {"10.0.0.1", false}}, "10.0.0.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = ConnectionAdmission::create(4, 3);
    std::vector<int> closed(c.held.size(), 0);
    std::vector<ConnectionAdmission::Ticket> tickets;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      auto ticket = admission->admit(boost::asio::ip::make_address(c.held[i].from), [&closed, i] { ++closed[i]; });
      ASSERT_TRUE(ticket);
      if (c.held[i].answering) {
        ASSERT_TRUE(ticket->answering());
      }
      tickets.push_back(std::move(*ticket));
    }
    const auto newcomer = admission->admit(boost::asio::ip::make_address(c.newcomer), [] {});
    EXPECT_EQ(newcomer.has_value(), c.closed >= 0);
    for (std::size_t i = 0; i < closed.size(); ++i)
      EXPECT_EQ(closed[i], static_cast<int>(i) == c.closed ? 1 : 0) << "connection " << i;
    // The one closed for room cannot go on to be answered.
    if (c.closed >= 0) {
      EXPECT_FALSE(tickets[static_cast<std::size_t>(c.closed)].answering());
    }
  }
}

TEST(ConnectionAdmission, AConnectionWaitingAgainAfterItsReplyWaitsAnew) {
  auto admission = ConnectionAdmission::create(2, 2);
  std::vector<int> closed(2, 0);
  auto first = admission->admit(boost::asio::ip::make_address("10.0.0.1"), [&] { ++closed[0]; });
  auto second = admission->admit(boost::asio::ip::make_address("10.0.0.1"), [&] { ++closed[1]; });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->answering());
  first->waiting_for_client();  // its reply went out: idle from now, newer than the second's wait
  ASSERT_TRUE(admission->admit(boost::asio::ip::make_address("10.0.0.2"), [] {}));
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vt::transport
