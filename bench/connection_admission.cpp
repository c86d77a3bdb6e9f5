// What making room costs the LAN server when every place is taken: a newcomer is admitted while
// all places hold requests that wait for the end of the share, from 70 addresses in turn, so that
// each admission chooses one of them to close (which is gone before the next comes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/connection_admission.h"

namespace {

using vt::transport::ConnectionAdmission;

constexpr int kPlaces = 64;
constexpr int kAddresses = 70;

void BM_AdmitWhenEveryPlaceHoldsARequest(benchmark::State& state) {
  auto admission = ConnectionAdmission::create(kPlaces, 8, std::chrono::seconds(1));
  std::vector<boost::asio::ip::address> addresses;
  for (int i = 0; i < kAddresses; ++i)
    addresses.push_back(boost::asio::ip::make_address("10.1.0." + std::to_string(i + 1)));
  std::map<std::uint64_t, ConnectionAdmission::Ticket> held;
  std::uint64_t serial = 0;
  std::uint64_t closed = 0;
  const auto admit_and_hold = [&](const boost::asio::ip::address& from) {
    const std::uint64_t mine = serial++;
    auto ticket = admission->admit(from, [&closed, mine] { closed = mine; });
    if (!ticket) return false;
    ticket->held();
    held.emplace(mine, std::move(*ticket));
    return true;
  };
  // A watching page among them, from an address of its own.
  admit_and_hold(boost::asio::ip::make_address("10.2.0.1"));
  held.begin()->second.became_viewer();
  for (int i = 1; i < kPlaces; ++i) admit_and_hold(addresses[serial % kAddresses]);
  for (auto _ : state) {
    if (!admit_and_hold(addresses[serial % kAddresses])) {
      state.SkipWithError("a newcomer was refused");
      break;
    }
    held.erase(closed);
  }
}
BENCHMARK(BM_AdmitWhenEveryPlaceHoldsARequest);

}  // namespace
