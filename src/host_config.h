// The settings of the program and of each streaming run, and the command line that fills them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vt {

enum class CaptureBackendKind : std::uint8_t { Auto = 0, Dxgi = 1, Wgc = 2 };

struct HostConfig {
  std::optional<std::int64_t> window_hwnd;
  std::string backend_url = VELTRASOL_BACKEND_URL;
  std::string public_host = "127.0.0.1";
  std::string stun_server = "stun.l.google.com:19302";
  std::uint32_t fps = 60;
  std::uint32_t bitrate_bps = 20'000'000;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::uint16_t port = 8787;
  bool use_mesh = true;
  bool headless = false;
  CaptureBackendKind capture_backend = CaptureBackendKind::Auto;
};

// Reads the arguments after the program's path into `config`, left to right. Warnings are written
// to `warnings` (standard error in the program) as each argument is read; nothing here can fail.
void read_command_line(HostConfig& config, std::span<const std::string_view> args,
                       std::FILE* warnings = stderr);

// Whether VT_DEBUG_DUMP exists with a value that is valid UTF-8 (the empty text included).
bool debug_dump_requested();

// Number readers of the command line: decimal, at most one leading "+", nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);
// Like parse_unsigned_decimal, but a leading "-" is accepted too.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace vt
