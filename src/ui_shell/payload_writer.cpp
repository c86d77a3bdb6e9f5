// Writing the host's payloads. Insertion-ordered JSON keeps each object's keys in the order the page
// protocol fixes.
#include "ui_shell/payloads.h"

namespace vt::ui_shell {

namespace {

using ordered = nlohmann::ordered_json;

ordered optional_text(const std::optional<std::string>& text) {
  return text ? ordered(*text) : ordered(nullptr);
}

void append(std::string& out, const ordered& object) {
  // Titles and error texts come from outside; a stray invalid byte must not make a write fail.
  out += object.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace

std::string to_json_string(std::string_view text) {
  std::string out;
  append(out, ordered(text));
  return out;
}

void write_json(std::string& out, const DefaultsDto& dto) {
  ordered o;
  o["fpsChoices"] = dto.fps_choices;
  o["defaultFps"] = dto.default_fps;
  o["defaultBitrateMbps"] = dto.default_bitrate_mbps;
  o["defaultUseMesh"] = dto.default_use_mesh;
  o["defaultPublicHost"] = dto.default_public_host;
  append(out, o);
}

void write_json(std::string& out, const MonitorTargetDto& dto) {
  ordered o;
  o["adapterIndex"] = dto.adapter_index;
  o["adapterName"] = dto.adapter_name;
  o["outputIndex"] = dto.output_index;
  o["outputName"] = dto.output_name;
  append(out, o);
}

void write_json(std::string& out, const WindowTargetDto& dto) {
  ordered o;
  o["hwnd"] = dto.hwnd;
  o["title"] = dto.title;
  append(out, o);
}

void write_json(std::string& out, const HostStatusDto& dto) {
  ordered o;
  o["running"] = dto.running;
  o["roomCode"] = dto.room_code;
  o["viewerUrl"] = dto.viewer_url;
  o["measuredFps"] = dto.measured_fps;  // NaN and infinities are written as null
  o["width"] = dto.width;
  o["height"] = dto.height;
  o["currentBitrateBps"] = dto.current_bitrate_bps;
  o["portForward"] = optional_text(dto.port_forward);
  o["switchError"] = optional_text(dto.switch_error);
  o["error"] = optional_text(dto.error);
  o["captureWarning"] = optional_text(dto.capture_warning);
  append(out, o);
}

}  // namespace vt::ui_shell
