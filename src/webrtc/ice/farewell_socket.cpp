#include "webrtc/ice/farewell_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include <glib-unix.h>

namespace vt::webrtc {
namespace {

// A flood aimed at the socket is read in slices, so the loop's other connections keep their turn.
constexpr int kMostReadsPerWakeUp = 64;

gint64 monotonic_us(FarewellSchedule::Clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC, as GLib's monotonic time.
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// The farewells of the process, on whichever loop each runs. A farewell is in `running` from its
// start until it leaves (its destructor) or gives way, so one found there under the lock is alive.
struct Roster {
  std::mutex mutex;
  FarewellPlaces places;
  std::unordered_map<FarewellPlaces::Id, FarewellSocket*> running;
};

Roster& roster() {
  static Roster* const instance = new Roster();  // never destroyed: loops may outlive static destructors
  return *instance;
}

}  // namespace

std::atomic<std::size_t> FarewellSocket::running_{0};

void FarewellSocket::start(std::shared_ptr<GlibLoop> loop, int fd, const PeerAddress& peer,
                           std::vector<std::uint8_t> record, FarewellSchedule schedule) {
  if (record.empty() || schedule.over(FarewellSchedule::Clock::now())) {
    ::close(fd);
    return;
  }
  auto* self = new FarewellSocket(std::move(loop), fd, peer, std::move(record), schedule);
  bool refused = false;
  {
    Roster& all = roster();
    std::lock_guard lock(all.mutex);
    const auto taken = all.places.take(schedule.ended_at());
    self->place_ = taken.id;
    refused = taken.gives_way == taken.id;
    if (!refused) all.running.emplace(taken.id, self);
    if (taken.gives_way && !refused) {
      auto out = all.running.extract(*taken.gives_way);
      if (out) out.mapped()->give_way();
    }
  }
  // The source's last reference goes with ours when it was never attached, and with it `self`.
  if (!refused) g_source_attach(self->source_, self->loop_->context());
  g_source_unref(self->source_);
}

FarewellSocket::FarewellSocket(std::shared_ptr<GlibLoop> loop, int fd, const PeerAddress& peer,
                               std::vector<std::uint8_t> record, FarewellSchedule schedule)
    : loop_(std::move(loop)), fd_(fd), peer_(peer), record_(std::move(record)), schedule_(schedule) {
  running_.fetch_add(1);
  source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  g_source_set_ready_time(source_, monotonic_us(schedule_.over_at()));
  GUnixFDSourceFunc on_ready = [](gint, GIOCondition, gpointer data) -> gboolean {
    return static_cast<FarewellSocket*>(data)->on_readable_or_due() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  };
  g_source_set_callback(source_, G_SOURCE_FUNC(on_ready), this,
                        [](gpointer data) { delete static_cast<FarewellSocket*>(data); });
}

FarewellSocket::~FarewellSocket() {
  {
    Roster& all = roster();
    std::lock_guard lock(all.mutex);
    all.places.leave(place_);
    all.running.erase(place_);
  }
  ::close(fd_);
  running_.fetch_sub(1);
  // The loop may go with this last hold on it, from its own thread: it then only quits.
}

void FarewellSocket::give_way() {
  // Only queued here: the lock is held, and the destructor takes it. The source's own reference
  // keeps it valid until the queued call has destroyed it, even if it ended meanwhile.
  loop_->invoke([source = g_source_ref(source_)] {
    g_source_destroy(source);
    g_source_unref(source);
  });
}

bool FarewellSocket::on_readable_or_due() {
  for (int i = 0; i < kMostReadsPerWakeUp; ++i) {
    std::uint8_t buffer[1500];
    PeerAddress source;
    source.length = sizeof source.address;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source.address), &source.length);
    if (n < 0) break;
    auto from = peer_address_of(reinterpret_cast<const sockaddr*>(&source.address));
    if (from && *from == peer_ && schedule_.on_peer_heard(FarewellSchedule::Clock::now())) {
      send_datagram_to(fd_, record_, peer_);
    }
  }
  const auto now = FarewellSchedule::Clock::now();
  if (schedule_.over(now)) return false;
  g_source_set_ready_time(g_main_current_source(), monotonic_us(schedule_.over_at()));
  return true;
}

}  // namespace vt::webrtc
