// The rule that answers the viewers' key-frame requests, played picture by picture at 60 frames a
// second as the capture loop calls it.
#include "key_frame_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = KeyFrameGate::Clock;

constexpr auto kInterval = std::chrono::nanoseconds(16'666'667);

struct Requests {
  bool join = false;
  bool lost_picture = false;
};

// Plays `pictures` pictures; `requests(i)` says what arrives before picture i, and picture
// `own_key_frame` is a key frame that the encoder made by itself. Returns the numbers of the key
// frames made for requests.
std::vector<int> play(int pictures, const std::function<Requests(int)>& requests, int own_key_frame = -1) {
  const Clock::time_point start = Clock::time_point(1000s);
  KeyFrameGate gate(start);
  std::vector<int> key_frames;
  for (int i = 0; i < pictures; ++i) {
    const auto now = start + i * kInterval;
    const Requests r = requests(i);
    if (r.join) gate.take_join_request();
    if (r.lost_picture) gate.take_lost_picture_request();
    const bool for_requests = gate.key_frame_due(now);
    gate.encoded(now, for_requests || i == own_key_frame, for_requests);
    if (for_requests) key_frames.push_back(i);
  }
  return key_frames;
}

// The floor in pictures at 60 a second: 300 ms is 18 pictures.
constexpr int kFloorPictures = 18;

TEST(KeyFrameGate, LostPicturesAreAnsweredAtMostOncePerFloorAndNeverDropped) {
  struct Case {
    const char* name;
    std::function<Requests(int)> requests;
    std::vector<int> key_frames;
  };
  const Case cases[] = {
      // A request every picture (every 5 ms would be the same: one flag) for two seconds.
      {"a flood", [](int) { return Requests{.lost_picture = true}; }, {0, 18, 36, 54, 72, 90, 108}},
      // One request soon after a key frame waits for the floor, then is answered.
      {"one inside the floor", [](int i) { return Requests{.lost_picture = i == 0 || i == 5}; }, {0, 18}},
      {"one after the floor", [](int i) { return Requests{.lost_picture = i == 0 || i == 30}; }, {0, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(120, c.requests), c.key_frames);
  }
}

TEST(KeyFrameGate, AJoinIsAnsweredAtOnceWhileLostPicturesWait) {
  // A flood of lost-picture requests, and a viewer joining at picture 20, two pictures after the
  // flood's key frame: it gets its key frame on the next picture, not at the floor.
  const auto key_frames =
      play(60, [](int i) { return Requests{.join = i == 20, .lost_picture = true}; });
  EXPECT_EQ(key_frames, (std::vector<int>{0, 18, 20, 38, 56}));
}

TEST(KeyFrameGate, AFloodOfJoinsIsBoundedByTheAllowance) {
  // A join before every picture for three seconds: four at once, then one per floor.
  const auto key_frames = play(180, [](int) { return Requests{.join = true}; });
  ASSERT_GE(key_frames.size(), 4u);
  EXPECT_EQ(std::vector<int>(key_frames.begin(), key_frames.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_LE(key_frames.size(), 4u + 180 / kFloorPictures);
  for (std::size_t i = 5; i < key_frames.size(); ++i)
    EXPECT_GE(key_frames[i] - key_frames[i - 1], kFloorPictures - 1) << i;
  // And with lost pictures on top the total stays the same.
  EXPECT_EQ(play(180, [](int) { return Requests{.join = true, .lost_picture = true}; }), key_frames);
}

TEST(KeyFrameGate, AKeyFrameOfAnyKindServesTheWaitingRequests) {
  // The encoder's own key frame at picture 11 comes while a request from picture 5 waits for the
  // floor: it serves it, and the floor then counts from it.
  EXPECT_EQ(play(60, [](int i) { return Requests{.lost_picture = i == 0 || i == 5 || i == 20}; }, 11),
            (std::vector<int>{0, 29}));
}

}  // namespace
}  // namespace vt
