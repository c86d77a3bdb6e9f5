// A game-like scene (tests/support/screen_contents.h: textured terrain panning under sprites) on
// a test window, a new picture `fps` times a second, painted by a thread of its own as a game
// paints its window. The pictures are drawn once into pixmaps on the server, so that showing one
// costs the X server a copy and the test no painting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "x11_test_window.h"

namespace vt::test {

class GameScreen {
 public:
  // `pictures` distinct pictures of the scene, shown in a loop.
  GameScreen(X11TestWindow& window, int width, int height, int pictures);
  GameScreen(const GameScreen&) = delete;
  GameScreen& operator=(const GameScreen&) = delete;
  ~GameScreen();

  // Shows the next picture every 1/fps seconds until stop() or destruction.
  void play(int fps);
  void stop();

 private:
  void show(std::size_t index);

  X11TestWindow& window_;
  int width_;
  int height_;
  std::vector<std::uint32_t> pixmaps_;
  std::uint32_t view_;
  std::uint32_t gc_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

}  // namespace vt::test
