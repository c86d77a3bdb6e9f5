// The JSON objects exchanged with the window's page: four written by the host (command answers and
// the "host-status" event) and two read from command arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::ui_shell {

struct DefaultsDto {
  std::array<std::uint32_t, 5> fps_choices{60, 120, 144, 165, 240};
  std::uint32_t default_fps = 0;
  std::uint32_t default_bitrate_mbps = 0;
  bool default_use_mesh = false;
  std::string default_public_host;
};

struct MonitorTargetDto {
  std::uint32_t adapter_index = 0;
  std::string adapter_name;
  std::uint32_t output_index = 0;
  std::string output_name;
};

struct WindowTargetDto {
  std::string hwnd;  // signed decimal text of the handle: the page hands it back unchanged
  std::string title;
};

struct HostStatusDto {
  bool running = false;
  std::string room_code;
  std::string viewer_url;
  double measured_fps = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t current_bitrate_bps = 0;
  std::optional<std::string> port_forward;
  std::optional<std::string> switch_error;
  std::optional<std::string> error;
  std::optional<std::string> capture_warning;
};

struct StartSettingsDto {
  std::string capture_mode;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::optional<std::string> window_hwnd;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_mbps = 0;
  bool use_mesh = false;
  std::string public_host;
};

struct SwitchTargetDto {
  std::string capture_mode;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::optional<std::string> window_hwnd;
};

// Writers: compact JSON, every key present in its fixed order, absent texts as null. Invalid UTF-8
// in a text is replaced rather than failing, so writing never fails.
void write_json(std::string& out, const DefaultsDto& dto);
void write_json(std::string& out, const MonitorTargetDto& dto);
void write_json(std::string& out, const WindowTargetDto& dto);
void write_json(std::string& out, const HostStatusDto& dto);

// A text as a JSON string (the answer form of the thumbnail commands).
std::string to_json_string(std::string_view text);

template <class Dto>
std::string to_json(const Dto& dto) {
  std::string out;
  write_json(out, dto);
  return out;
}
template <class Dto>
std::string to_json(const std::vector<Dto>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_json(out, items[i]);
  }
  out += ']';
  return out;
}

// Readers of a command argument: an object read by key (keys visited in ascending byte order, unknown
// keys skipped), or an array read by position. The error is the reader's description of the fault.
template <class Dto>
std::expected<Dto, std::string> deserialize_command_dto(const nlohmann::json& value);
template <>
std::expected<StartSettingsDto, std::string> deserialize_command_dto(const nlohmann::json& value);
template <>
std::expected<SwitchTargetDto, std::string> deserialize_command_dto(const nlohmann::json& value);

}  // namespace vt::ui_shell
