#include "host_config.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace vt {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto magnitude = parse_unsigned_decimal(text, negative ? max + 1 : max);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);  // two's complement wraps for min
  return static_cast<std::int64_t>(*magnitude);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

void warn(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

template <class T>
void set_unsigned_if_valid(T& field, std::string_view value) {
  if (auto n = parse_unsigned_decimal(value, std::numeric_limits<T>::max()))
    field = static_cast<T>(*n);
}

std::uint32_t unsigned_or_zero(const std::optional<std::string_view>& value) {
  if (!value) return 0;
  auto n = parse_unsigned_decimal(*value, std::numeric_limits<std::uint32_t>::max());
  return n ? static_cast<std::uint32_t>(*n) : 0;
}

}  // namespace

void read_command_line(HostConfig& config, std::span<const std::string_view> args,
                       std::FILE* warnings) {
  size_t i = 0;
  // Takes the next argument as the option's value, whatever it is; nullopt when none is left.
  auto next_value = [&]() -> std::optional<std::string_view> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };

  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--fps") {
      if (auto v = next_value()) set_unsigned_if_valid(config.fps, *v);
    } else if (arg == "--bitrate") {
      if (auto v = next_value()) set_unsigned_if_valid(config.bitrate_bps, *v);
    } else if (arg == "--port") {
      if (auto v = next_value()) set_unsigned_if_valid(config.port, *v);
    } else if (arg == "--public-host") {
      if (auto v = next_value(); v && is_valid_utf8(*v)) config.public_host = std::string(*v);
    } else if (arg == "--stun-server") {
      if (auto v = next_value(); v && is_valid_utf8(*v)) config.stun_server = std::string(*v);
    } else if (arg == "--adapter") {
      config.adapter_index = unsigned_or_zero(next_value());
    } else if (arg == "--output") {
      config.output_index = unsigned_or_zero(next_value());
    } else if (arg == "--window") {
      auto v = next_value();
      config.window_hwnd = v ? parse_signed_decimal(*v) : std::nullopt;
    } else if (arg == "--sfu") {
      auto v = next_value();
      config.use_mesh = v && *v == "mesh";
      if (v && *v != "mesh" && *v != "direct")
        warn(warnings, fmt::format("warning: unknown --sfu '{}', using direct", *v));
    } else if (arg == "--capture-backend") {
      auto v = next_value();
      config.capture_backend = CaptureBackendKind::Auto;
      if (!v) continue;
      if (*v == "dxgi") {
        config.capture_backend = CaptureBackendKind::Dxgi;
      } else if (*v == "wgc") {
        config.capture_backend = CaptureBackendKind::Wgc;
      } else if (*v != "auto") {
        warn(warnings, fmt::format("warning: unknown --capture-backend '{}', using auto", *v));
      }
    } else if (arg == "--headless") {
      config.headless = true;
    } else {
      warn(warnings, fmt::format("warning: ignoring unknown argument '{}'", arg));
    }
  }
}

bool debug_dump_requested() {
  const char* value = std::getenv("VT_DEBUG_DUMP");
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace vt
