// Who gets in when the LAN server's connection places are all taken, and who makes room.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "transport/connection_admission.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;

enum class Doing { Waiting, Answering, Sending, Held };

struct Held {
  const char* from;
  Doing doing;
};

// Long enough that no reply in a case stalls, unless the case says otherwise.
constexpr std::chrono::milliseconds kNeverStalls = 1h;

struct Case {
  const char* what;
  std::vector<Held> held;  // admitted in this order, so the first has waited longest
  const char* newcomer;
  int closed;  // index into `held` of the one closed for room; -1: none, and the newcomer is refused
  std::chrono::milliseconds reply_stall = kNeverStalls;
  const char* watching = nullptr;  // the address whose offer became the viewer
};

// Four places, three per address: admits `held` as the case says, then the newcomer.
void expect_room_made_as_in(const Case& c) {
  SCOPED_TRACE(c.what);
  auto admission = ConnectionAdmission::create(4, 3, c.reply_stall);
  std::vector<int> closed(c.held.size(), 0);
  std::vector<ConnectionAdmission::Ticket> tickets;
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    auto ticket = admission->admit(boost::asio::ip::make_address(c.held[i].from), [&closed, i] { ++closed[i]; });
    ASSERT_TRUE(ticket);
    if (c.held[i].doing == Doing::Answering) {
      ASSERT_TRUE(ticket->answering());
    }
    if (c.held[i].doing == Doing::Sending) {
      ASSERT_TRUE(ticket->sending());
    }
    if (c.held[i].doing == Doing::Held) ticket->held();
    if (c.watching && std::string(c.watching) == c.held[i].from) ticket->became_viewer();
    tickets.push_back(std::move(*ticket));
  }
  const auto newcomer = admission->admit(boost::asio::ip::make_address(c.newcomer), [] {});
  EXPECT_EQ(newcomer.has_value(), c.closed >= 0);
  for (std::size_t i = 0; i < closed.size(); ++i)
    EXPECT_EQ(closed[i], static_cast<int>(i) == c.closed ? 1 : 0) << "connection " << i;
  // The one closed for room cannot go on to be answered, nor go on sending.
  if (c.closed >= 0) {
    auto& chosen = tickets[static_cast<std::size_t>(c.closed)];
    EXPECT_FALSE(chosen.answering());
    EXPECT_FALSE(chosen.sending());
  }
}

TEST(ConnectionAdmission, RoomIsMadeByTheLongestWaitingConnectionOfTheAddressHoldingMost) {
  constexpr auto W = Doing::Waiting;
  constexpr auto A = Doing::Answering;
  constexpr auto S = Doing::Sending;
  const Case cases[] = {
      {"the address holding most gives back its longest waiting", {{"10.0.0.1", W}, {"10.0.0.2", W},
       {"10.0.0.1", W}, {"10.0.0.1", W}}, "10.0.0.3", 0},
      {"a connection being answered stays", {{"10.0.0.1", A}, {"10.0.0.2", W},
       {"10.0.0.1", W}, {"10.0.0.1", W}}, "10.0.0.3", 2},
      {"between equal holders the longest waiting", {{"10.0.0.1", A}, {"10.0.0.2", W},
       {"10.0.0.1", W}, {"10.0.0.2", W}}, "10.0.0.3", 1},
      {"none waiting: refused", {{"10.0.0.1", A}, {"10.0.0.2", A}, {"10.0.0.1", A},
       {"10.0.0.1", A}}, "10.0.0.3", -1},
      {"the newcomer's address has its share: refused", {{"10.0.0.1", W}, {"10.0.0.2", W},
       {"10.0.0.1", W}, {"10.0.0.1", W}}, "10.0.0.1", -1},
      {"a reply that its client takes stays", {{"10.0.0.1", S}, {"10.0.0.2", W},
       {"10.0.0.1", S}, {"10.0.0.1", S}}, "10.0.0.3", 1},
      {"only replies going out: refused", {{"10.0.0.1", S}, {"10.0.0.2", S}, {"10.0.0.1", S},
       {"10.0.0.1", S}}, "10.0.0.3", -1},
      {"a reply that has stalled waits for its client", {{"10.0.0.1", S}, {"10.0.0.2", W},
       {"10.0.0.1", S}, {"10.0.0.1", S}}, "10.0.0.3", 0, 0ms},
  };
  for (const auto& c : cases) expect_room_made_as_in(c);
}

// Requests held until the share ends (a watching page's "/share-end", or a flood of them): the
// newest of the address holding the most gives way, and the request of the page that watches (from
// the address whose offer became the viewer) only when nothing else can.
TEST(ConnectionAdmission, HeldRequestsGiveWayNewestFirstAndTheWatchingPagesLast) {
  constexpr auto W = Doing::Waiting;
  constexpr auto A = Doing::Answering;
  constexpr auto H = Doing::Held;
  const Case cases[] = {
      {"of equal holders the newest", {{"10.0.0.1", H}, {"10.0.0.2", H}, {"10.0.0.3", H},
       {"10.0.0.4", H}}, "10.0.0.5", 3},
      {"the address holding most first", {{"10.0.0.1", H}, {"10.0.0.2", H}, {"10.0.0.2", H},
       {"10.0.0.3", H}}, "10.0.0.5", 2},
      {"the watching page's last, however new", {{"10.0.0.2", H}, {"10.0.0.3", H}, {"10.0.0.4", H},
       {"10.0.0.1", H}}, "10.0.0.5", 2, kNeverStalls, "10.0.0.1"},
      {"the watching page's last, however many its address holds", {{"10.0.0.1", H}, {"10.0.0.1", H},
       {"10.0.0.2", H}, {"10.0.0.3", H}}, "10.0.0.5", 3, kNeverStalls, "10.0.0.1"},
      {"the watching page's when nothing else can", {{"10.0.0.1", H}, {"10.0.0.2", A}, {"10.0.0.3", A},
       {"10.0.0.4", A}}, "10.0.0.5", 0, kNeverStalls, "10.0.0.1"},
      {"a connection waiting for a request before a held one", {{"10.0.0.1", H}, {"10.0.0.2", W},
       {"10.0.0.3", H}, {"10.0.0.4", H}}, "10.0.0.5", 1},
      {"the address holding most before one waiting for a request", {{"10.0.0.2", W}, {"10.0.0.1", H},
       {"10.0.0.1", H}, {"10.0.0.3", H}}, "10.0.0.5", 2},
      {"the watching page's other connections are not spared", {{"10.0.0.1", H}, {"10.0.0.1", W},
       {"10.0.0.2", H}, {"10.0.0.3", H}}, "10.0.0.5", 1, kNeverStalls, "10.0.0.1"},
  };
  for (const auto& c : cases) expect_room_made_as_in(c);
}

TEST(ConnectionAdmission, AConnectionWaitingAgainAfterItsReplyWaitsAnew) {
  auto admission = ConnectionAdmission::create(2, 2, kNeverStalls);
  std::vector<int> closed(2, 0);
  auto first = admission->admit(boost::asio::ip::make_address("10.0.0.1"), [&] { ++closed[0]; });
  auto second = admission->admit(boost::asio::ip::make_address("10.0.0.1"), [&] { ++closed[1]; });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->answering());
  first->waiting_for_client();  // its reply went out: idle from now, newer than the second's wait
  ASSERT_TRUE(admission->admit(boost::asio::ip::make_address("10.0.0.2"), [] {}));
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
}

TEST(ConnectionAdmission, NoAddressIsRememberedPastItsLastConnection) {
  auto admission = ConnectionAdmission::create(2, 1, kNeverStalls);
  std::vector<ConnectionAdmission::Ticket> tickets;
  for (const char* from : {"10.0.0.1", "10.0.0.2"}) {
    auto ticket = admission->admit(boost::asio::ip::make_address(from), [] {});
    ASSERT_TRUE(ticket && ticket->answering());  // nothing to close for room
    tickets.push_back(std::move(*ticket));
  }
  // Refused while full, and refused over its address's share.
  for (int i = 0; i < 300; ++i) {
    const std::string from = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ASSERT_FALSE(admission->admit(boost::asio::ip::make_address(from), [] {}));
  }
  ASSERT_FALSE(admission->admit(boost::asio::ip::make_address("10.0.0.1"), [] {}));
  EXPECT_EQ(admission->addresses_holding_places(), 2u);
  tickets.clear();
  EXPECT_EQ(admission->addresses_holding_places(), 0u);
}

}  // namespace
}  // namespace vt::transport
