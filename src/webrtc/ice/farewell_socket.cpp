#include "webrtc/ice/farewell_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <glib-unix.h>

namespace vt::webrtc {
namespace {

// A flood aimed at the socket is read in slices, so the loop's other connections keep their turn.
constexpr int kMostReadsPerWakeUp = 64;

gint64 monotonic_us(FarewellSchedule::Clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC, as GLib's monotonic time.
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::atomic<std::size_t> FarewellSocket::running_{0};

void FarewellSocket::start(std::shared_ptr<GlibLoop> loop, int fd, std::vector<PeerAddress> peer,
                           std::vector<std::uint8_t> record, FarewellSchedule schedule) {
  if (running_.fetch_add(1) >= kMostAtOnce || peer.empty() || record.empty() ||
      schedule.over(FarewellSchedule::Clock::now())) {
    running_.fetch_sub(1);
    ::close(fd);
    return;
  }
  GMainContext* context = loop->context();
  auto* self = new FarewellSocket(std::move(loop), fd, std::move(peer), std::move(record), schedule);
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_ready_time(source, monotonic_us(self->schedule_.over_at()));
  GUnixFDSourceFunc on_ready = [](gint, GIOCondition, gpointer data) -> gboolean {
    return static_cast<FarewellSocket*>(data)->on_readable_or_due() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  };
  g_source_set_callback(source, G_SOURCE_FUNC(on_ready), self,
                        [](gpointer data) { delete static_cast<FarewellSocket*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

FarewellSocket::FarewellSocket(std::shared_ptr<GlibLoop> loop, int fd, std::vector<PeerAddress> peer,
                               std::vector<std::uint8_t> record, FarewellSchedule schedule)
    : loop_(std::move(loop)), fd_(fd), peer_(std::move(peer)), record_(std::move(record)), schedule_(schedule) {}

FarewellSocket::~FarewellSocket() {
  ::close(fd_);
  running_.fetch_sub(1);
  // The loop may go with this last hold on it, from its own thread: it then only quits.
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
    if (from && from_peer(*from) && schedule_.on_peer_heard(FarewellSchedule::Clock::now())) send_record();
  }
  const auto now = FarewellSchedule::Clock::now();
  if (schedule_.over(now)) return false;
  g_source_set_ready_time(g_main_current_source(), monotonic_us(schedule_.over_at()));
  return true;
}

bool FarewellSocket::from_peer(const PeerAddress& source) const {
  return std::find(peer_.begin(), peer_.end(), source) != peer_.end();
}

void FarewellSocket::send_record() {
  for (const auto& to : peer_) send_datagram_to(fd_, record_, to);
}

}  // namespace vt::webrtc
