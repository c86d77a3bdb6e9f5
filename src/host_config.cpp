/*
 * Fills a HostConfig from the command line: read_command_line walks the arguments once, left to
 * right, and each known option takes the following argument as its value, except --headless, which
 * takes none. Numbers go through parse_unsigned_decimal bounded by the field's own maximum, and
 * most options keep the earlier value when their value is rejected. Unknown options and values
 * produce one warning line each and never stop the reading.
 */
#include "host_config.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "utf8.h"

namespace vt {

// Before each digit it checks value <= (max - digit) / 10, which is the condition value*10+digit
// <= max rearranged so that it cannot overflow. With max 255, after "25" the digit 5 gives 25 and
// is accepted, but the digit 6 gives 24, so "256" is rejected.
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
  // A second sign after the first one ("+-5", "--5") is rejected here, because the unsigned reader
  // would otherwise accept a "+".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one past the int64 maximum, so "-9223372036854775808" reads as 2^63
  // and becomes the minimum.
  auto magnitude = parse_unsigned_decimal(text, negative ? max + 1 : max);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);  // two's complement wraps for min
  return static_cast<std::int64_t>(*magnitude);
}

namespace {

void warn(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Bounded by T, so "70000" for the 16-bit port is rejected and the port keeps its earlier value
// instead of being truncated.
template <class T>
void set_unsigned_if_valid(T& field, std::string_view value) {
  if (auto n = parse_unsigned_decimal(value, std::numeric_limits<T>::max()))
    field = static_cast<T>(*n);
}

// A missing or unreadable value gives 0, which replaces any earlier --adapter or --output value.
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
    // Advancing i makes the outer loop skip the value, so "--port --fps" takes "--fps" as the
    // port's value and never reads it as an option.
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
      // Only the exact value "mesh" selects mesh; a missing value selects direct without any
      // warning.
      config.use_mesh = v && *v == "mesh";
      if (v && *v != "mesh" && *v != "direct")
        warn(warnings, fmt::format("warning: unknown --sfu '{}', using direct", *v));
    } else if (arg == "--capture-backend") {
      auto v = next_value();
      // The backend is reset first, so a missing or unknown value ends as Auto even after an
      // earlier --capture-backend.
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
