/*
 * Assembles the fixed web-view shell configuration from the embedded page files and the shell's
 * resources, and picks the MIME type for each page file the shell serves.
 */
#include "ui_shell/app_context.h"

#include <stdexcept>
#include <string>

namespace vt::ui_shell {

namespace {

constexpr int kIconSize = 32;

std::span<const std::uint8_t> required_resource(std::span<const EmbeddedFile> resources,
                                                std::string_view key) {
  auto file = find_embedded_file(resources, key);
  // A missing resource throws logic_error instead of yielding an empty span, so the shell never
  // starts without its icon or bridge script.
  if (!file) throw std::logic_error("missing built-in resource " + std::string(key));
  return *file;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Matching is by suffix and case-sensitive, so "INDEX.HTML" is served as application/octet-stream.
std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".txt")) return "text/plain; charset=utf-8";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

platform::ShellConfig build_app_context(std::span<const EmbeddedFile> pages,
                                        std::span<const EmbeddedFile> resources) {
  platform::ShellConfig config;
  config.application_id = kApplicationId;
  // The icon's side length comes from kIconSize, which matches the 32x32 in the resource key.
  config.window = {
      .title = std::string(kProductName),
      .width = 560,
      .height = 760,
      .min_width = 480,
      .min_height = 620,
      .resizable = true,
      .icon_rgba = required_resource(resources, "/icons/32x32.rgba"),
      .icon_size = kIconSize,
  };
  config.scheme = kPageScheme;
  config.host = kPageHost;
  config.start_path = "/index.html";
  config.content_security_policy = kContentSecurityPolicy;
  // The lambda keeps the span, not the bytes, so the page files must outlive the returned config.
  // An unknown path gives nullopt, not an empty file.
  config.lookup_file = [pages](std::string_view path) -> std::optional<platform::ShellPageFile> {
    auto bytes = find_embedded_file(pages, path);
    if (!bytes) return std::nullopt;
    return platform::ShellPageFile{*bytes, content_type_for(path)};
  };
  const auto bridge = required_resource(resources, "/src/ui_shell/bridge.js");
  // The bridge script's bytes are copied into the config by assign.
  config.bridge_script.assign(bridge.begin(), bridge.end());
  config.bridge_handler_name = "veltrasol";
  config.bridge_global = "veltrasol";
  return config;
}

}  // namespace vt::ui_shell
