// Everything the program hands to the web-view shell when the window side starts: identity, the one
// window, the page's origin and policy, the bridge and the page files. All of it is fixed at build
// time.
#pragma once

#include <span>
#include <string_view>

#include "platform/webview_shell.h"
#include "ui_shell/embedded_files.h"

namespace vt::ui_shell {

inline constexpr std::string_view kProductName = "Veltrasol";
inline constexpr std::string_view kProductVersion = "0.1.0";
inline constexpr std::string_view kApplicationId = "com.quenmarlo.veltrasol";
inline constexpr std::string_view kPageScheme = "veltrasol";
inline constexpr std::string_view kPageHost = "localhost";

// The page's policy. The bridge script needs no hash in it: the web view injects it as a user
// script, which the page's policy does not govern.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:";

// The MIME type served for a page file, from its extension.
std::string_view content_type_for(std::string_view path);

// Builds the shell configuration from the embedded page files and the shell's own resources (the
// bridge script and the window icon).
//
// What the page may do is exactly what the bridge offers: invoke the program's nine commands (the
// shell answers them only for this origin) and listen to events. The shell exposes no operation
// that creates, closes, moves, resizes, shows, hides or restyles the window.
platform::ShellConfig build_app_context(std::span<const EmbeddedFile> pages,
                                        std::span<const EmbeddedFile> resources);

}  // namespace vt::ui_shell
