// Parsed RTCP packets (RFC 3550, RFC 4585, RFC 5104) as handed to a sender's reader.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "error.h"

namespace vt::webrtc::rtcp {

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // lost / expected since the last report, times 256
  std::uint32_t total_lost = 0;    // 24-bit cumulative count (negative values clamp to 0)
  std::uint32_t last_sequence_number = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;
  std::uint32_t delay = 0;
};

struct ReceiverReport {  // PT 201
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
};

struct SenderReport {  // PT 200
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
};

struct PictureLossIndication {  // PT 206, FMT 1
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

struct FullIntraRequest {  // PT 206, FMT 4
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence_number = 0;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
};

struct Nack {  // PT 205, FMT 1; each pair is a lost packet id and a bitmask of the next 16
  struct Pair {
    std::uint16_t packet_id = 0;
    std::uint16_t lost_packets = 0;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<Pair> pairs;
};

// Any other well-formed packet (SDES, BYE, REMB, transport-wide feedback, ...).
struct Other {
  std::uint8_t packet_type = 0;
  std::uint8_t count_or_format = 0;
};

using Packet =
    std::variant<ReceiverReport, SenderReport, PictureLossIndication, FullIntraRequest, Nack, Other>;

// Parses one (decrypted) compound RTCP datagram. Every packet's header and length are checked
// against the datagram; a malformed or truncated packet fails the whole datagram with an error
// naming the fault, and nothing is read beyond `data`.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> data);

}  // namespace vt::webrtc::rtcp
