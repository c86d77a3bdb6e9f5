// Which ended connections keep telling their peers when more end than may run at once.
#include "webrtc/ice/farewell_places.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vt::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = FarewellPlaces::Clock;
constexpr int kMost = static_cast<int>(FarewellPlaces::kMostAtOnce);

// Ends (ms after some start), in the order the farewells come.
std::vector<int> ended_in_order(int first, int count) {
  std::vector<int> ends;
  for (int i = 0; i < count; ++i) ends.push_back(first + i);
  return ends;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FarewellPlaces, ANewcomerTakesThePlaceOfTheFarewellWhoseConnectionEndedFirst) {
  struct Case {
    const char* name;
    std::vector<int> ended_ms;  // one farewell each, in the order they come
    int leaving = -1;           // this one ends on its own before the last comes
    std::vector<int> gave_way;  // by their position in ended_ms, in the order they gave way
  };
  const Case cases[] = {
      {"as many as may run", ended_in_order(0, kMost), -1, {}},
      {"one more: the first to end gives way", concat(ended_in_order(0, kMost), {1000}), -1, {0}},
      {"the first to end need not be the first to come",
       concat(concat({30, 5}, ended_in_order(40, kMost - 2)), {1000}), -1, {1}},
      {"a newcomer that ended before all of them gives way itself", concat(ended_in_order(100, kMost), {0}), -1,
       {kMost}},
      {"of equal ends the earlier comer gives way", std::vector<int>(kMost + 1, 0), -1, {0}},
      {"a place left free is taken without anyone giving way", concat(ended_in_order(0, kMost), {1000}), 3, {}},
      {"sixteen newcomers replace sixteen that keep going", concat(ended_in_order(0, kMost), ended_in_order(1000, kMost)),
       -1, ended_in_order(0, kMost)},
  };
  for (const auto& c : cases) {
    FarewellPlaces places;
    const auto start = Clock::now();
    std::vector<FarewellPlaces::Id> ids;
    std::vector<int> gave_way;
    const auto position = [&](FarewellPlaces::Id id) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == id) return static_cast<int>(i);
      }
      return -1;
    };
    for (std::size_t i = 0; i < c.ended_ms.size(); ++i) {
      if (c.leaving >= 0 && i + 1 == c.ended_ms.size()) places.leave(ids[static_cast<std::size_t>(c.leaving)]);
      const auto taken = places.take(start + std::chrono::milliseconds(c.ended_ms[i]));
      ids.push_back(taken.id);
      if (taken.gives_way) gave_way.push_back(position(*taken.gives_way));
    }
    EXPECT_EQ(gave_way, c.gave_way) << c.name;
    EXPECT_LE(places.taken(), FarewellPlaces::kMostAtOnce) << c.name;
  }
}

}  // namespace
}  // namespace vt::webrtc
