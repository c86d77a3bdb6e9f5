// The desktop web-view shell: one GTK window whose content is a WebKit web view showing the
// program's own page from a custom URI scheme, with a script bridge (commands with replies, events
// pushed into the page) that answers only the program's own origin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace vt::platform {

struct ShellWindowSettings {
  std::string title;
  int width = 0;  // content area, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  std::span<const std::uint8_t> icon_rgba;  // icon_size x icon_size, RGBA, top row first
  int icon_size = 0;
};

struct ShellPageFile {
  std::span<const std::uint8_t> bytes;
  std::string_view content_type;
};

struct ShellConfig {
  std::string application_id;
  ShellWindowSettings window;
  std::string scheme;      // the program's own origin is scheme://host
  std::string host;
  std::string start_path;  // e.g. "/index.html"
  std::string content_security_policy;
  std::function<std::optional<ShellPageFile>(std::string_view path)> lookup_file;
  std::string bridge_script;        // injected at document start into the top frame
  std::string bridge_handler_name;  // window.webkit.messageHandlers.<name>
  std::string bridge_global;        // window.<global>.__deliver(event, payload) receives events
};

// One page call: its answer is given exactly once through succeed or fail.
class ShellReply {
 public:
  virtual ~ShellReply() = default;
  virtual void succeed(std::string_view json) = 0;
  virtual void fail(std::string_view text) = 0;
};

// Gets the command name, the JSON text of its arguments (absent for a raw byte body) and the reply;
// returns false when the name is not a command (the shell then answers "Command {} not found").
using ShellCommandHandler = std::function<bool(std::string command,
                                               std::optional<std::string> args_json,
                                               std::shared_ptr<ShellReply> reply)>;

class WebViewShell {
 public:
  // Initialises GTK on the calling thread, which becomes the shell's main thread. Fails with GTK's
  // text when no display can be opened.
  static Result<std::unique_ptr<WebViewShell>> create(ShellConfig config);
  ~WebViewShell();
  WebViewShell(const WebViewShell&) = delete;
  WebViewShell& operator=(const WebViewShell&) = delete;

  void set_command_handler(ShellCommandHandler handler);

  // Creates the window and loads the start page.
  void open_window();
  // Runs the event loop until the window is closed, then ends the process with status 0 without
  // waiting for anything else (a run in progress ends with the process).
  [[noreturn]] void run_until_closed();

  // Sends an event to the page; callable from any thread. The event is queued for the GTK thread
  // and delivered there only while the window shows the program's own page; events still queued
  // when the window or the shell is gone are dropped. The shell must outlive every caller.
  Status emit(std::string_view event, std::string payload_json);

  // The program's own origin, "scheme://host".
  std::string origin() const;
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit WebViewShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform
