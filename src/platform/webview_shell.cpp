/*
 * Hosts the program's page in a GTK window holding a WebKit view and links the page with native
 * code in both directions. Page files are served through a custom URI scheme from
 * config.lookup_file. Messages the page sends to the bridge handler reach on_script_message, which
 * checks the origin and passes them to the command handler together with a reply that answers at
 * most once. emit queues script calls back to the page on the GTK main loop. create comes before
 * open_window, and run_until_closed ends the process once the loop stops.
 */
#include "platform/webview_shell.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tsan_annotations.h"

namespace vt::platform {

// Shared state of one shell, handed as a raw user-data pointer to the GTK and WebKit callbacks;
// its address stays fixed because only the owning unique_ptr ever moves.
struct WebViewShell::Impl {
  ShellConfig config;
  ShellCommandHandler handler;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Lives exactly as long as the shell; queued deliveries hold weak references to it so that one
  // that runs after the shell is gone finds it expired. Created and reset on the GTK thread.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
  // Const and set once, so emit copies this weak reference and never reads alive, which the
  // destructor resets.
  const std::weak_ptr<const bool> alive_ref = alive;

  // Carries no port, because is_own_origin rejects any URI that names one.
  std::string origin() const { return config.scheme + "://" + config.host; }

  // Whether the web view currently shows content of the program's own origin. The main frame's URI
  // is the page that sent a message: the page's policy lets no foreign frame in.
  bool showing_own_origin() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_own_origin(uri);
  }

  // Scheme and host are compared case-insensitively, and path, query and fragment are ignored; a
  // URI that cannot be parsed counts as foreign.
  bool is_own_origin(const char* uri) const {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // g_uri_get_port gives -1 only when the URI names no port, so any explicit port, even the
    // scheme's usual one, makes the URI foreign.
    const bool own = scheme && host && g_ascii_strcasecmp(scheme, config.scheme.c_str()) == 0 &&
                     g_ascii_strcasecmp(host, config.host.c_str()) == 0 &&
                     g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return own;
  }
};

namespace {

using Impl = WebViewShell::Impl;

// Settles one script message at most once: the first call to succeed or fail wins, and a reply
// released without an answer fails itself in the destructor.
class ScriptReply final : public ShellReply {
 public:
  // Takes its own references to the reply and the JavaScript context, so the handler can answer
  // after on_script_message has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    if (!answered_) fail("the command gave no answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void succeed(std::string_view json) override {
    if (answered_) return;
    answered_ = true;
    // The C API needs a null-terminated string, which a string_view need not provide.
    const std::string text(json);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  void fail(std::string_view text) override {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, std::string(text).c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// Gives the empty string when the property is missing or is not a string.
std::string js_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// The arguments as JSON text, or nothing when the page sent a raw byte body.
std::optional<std::string> js_arguments(JSCValue* message) {
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  // Only a boolean true in "bytes" marks a raw body; any other value is read as arguments.
  const bool raw = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  g_object_unref(bytes);
  if (raw) return std::nullopt;
  JSCValue* args = jsc_value_object_get_property(message, "args");
  // An undefined args becomes "{}", so the handler receives an object text.
  char* json = jsc_value_is_undefined(args) ? nullptr : jsc_value_to_json(args, 0);
  g_object_unref(args);
  std::string out = json ? json : "{}";
  g_free(json);
  return out;
}

// The origin is checked before the message's shape, so foreign content gets the refusal whatever
// it sent. Returning TRUE on every path tells WebKit that the reply is answered or handed on.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
  const std::string command =
      jsc_value_is_object(message) ? js_string_property(message, "command") : std::string();
  if (!impl->showing_own_origin()) {
    answer->fail(fmt::format("Command {} not allowed: the calling content is not the application's "
                             "own page",
                             command));
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    answer->fail("malformed command message");
    return TRUE;
  }
  // When the handler knows the command it owns the answer through the shared reply; the reply
  // fails itself once the last copy is released unanswered.
  const bool handled = impl->handler && impl->handler(command, js_arguments(message), answer);
  if (!handled) answer->fail(fmt::format("Command {} not found", command));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ShellPageFile> file;
  // Files are looked up only for URIs of the program's own origin; every other request of the
  // scheme, and every unknown path, ends with a not-found error.
  if (uri && path && impl->is_own_origin(uri)) file = impl->config.lookup_file(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s",
                                path ? path : "(none)");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The page files are static data of the program, so the stream can borrow them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(file->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every page file carries the configured policy; showing_own_origin relies on this policy to
  // keep foreign frames out.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(file->content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Needs a square RGBA image of exactly icon_size*icon_size*4 bytes (64 px needs 16,384); anything
// else gives no icon. The bytes are borrowed through g_bytes_new_static, so icon_rgba must outlive
// the pixbuf.
GdkPixbuf* icon_pixbuf(const ShellWindowSettings& settings) {
  const auto size = static_cast<size_t>(settings.icon_size);
  if (size == 0 || settings.icon_rgba.size() != size * size * 4) return nullptr;
  GBytes* bytes = g_bytes_new_static(settings.icon_rgba.data(), settings.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                settings.icon_size, settings.icon_size,
                                                settings.icon_size * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Escapes only the double quote and the backslash, so a"b becomes "a\"b".
std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

WebViewShell::WebViewShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// alive is reset first, so queued deliveries find the shell expired; destroying the window runs
// its destroy handler, which clears view and window before the content manager is released.
WebViewShell::~WebViewShell() {
  impl_->alive.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content_manager) g_object_unref(impl_->content_manager);
}

Result<std::unique_ptr<WebViewShell>> WebViewShell::create(ShellConfig config) {
  g_set_prgname(config.application_id.c_str());
  g_set_application_name(config.window.title.c_str());
  GError* error = nullptr;
  int argc = 0;
  char** argv = nullptr;
  // GTK is initialised with an empty argument list, so the program's own arguments never reach it.
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "GTK could not be initialised";
    g_clear_error(&error);
    return fail(std::move(text));
  }

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->context = webkit_web_context_get_default();
  // The callbacks get the raw Impl pointer, which stays valid after the Impl moves into the shell
  // because only the unique_ptr moves.
  webkit_web_context_register_uri_scheme(impl->context, impl->config.scheme.c_str(),
                                         on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());

  impl->content_manager = webkit_user_content_manager_new();
  // Injected into the top frame only, before any of the page's own scripts run.
  WebKitUserScript* bridge = webkit_user_script_new(
      impl->config.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content_manager, bridge);
  webkit_user_script_unref(bridge);
  // The detailed signal name limits the callback to messages for the configured handler name; it
  // is connected before the handler is registered.
  const std::string signal = "script-message-with-reply-received::" + impl->config.bridge_handler_name;
  g_signal_connect(impl->content_manager, signal.c_str(), G_CALLBACK(on_script_message), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      impl->content_manager, impl->config.bridge_handler_name.c_str(), nullptr);
  return std::unique_ptr<WebViewShell>(new WebViewShell(std::move(impl)));
}

void WebViewShell::set_command_handler(ShellCommandHandler handler) {
  impl_->handler = std::move(handler);
}

void WebViewShell::open_window() {
  const ShellWindowSettings& settings = impl_->config.window;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  // Only the minimum size is applied, because GDK_HINT_MIN_SIZE is the only hint flag set.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, settings.resizable);
  if (GdkPixbuf* icon = icon_pixbuf(settings)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // Events still queued for the page must find no view once the window is gone.
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->view = nullptr;
                     impl->window = nullptr;
                     // gtk_main_quit is only valid inside gtk_main, and the shell's destructor can
                     // destroy the window when no loop runs.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   impl_.get());

  // The view uses the context that holds the scheme handler and the content manager that holds the
  // bridge, so both serve this page.
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", impl_->content_manager,
                                             nullptr));
  // Files dropped onto the window are taken by the window and ignored: the web view would
  // otherwise navigate away from the program's page to the dropped file.
  gtk_drag_dest_unset(GTK_WIDGET(impl_->view));
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  const std::string start = impl_->origin() + impl_->config.start_path;
  webkit_web_view_load_uri(impl_->view, start.c_str());
  gtk_widget_show_all(impl_->window);
  gtk_window_present(window);
}

void WebViewShell::run_until_closed() {
  // Returns when the destroy handler quits the loop after the window has closed.
  gtk_main();
  // The window is the program's whole lifetime: end at once, without waiting for a run.
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips static destructors and atexit handlers, which is why both streams are flushed by
  // hand first.
  _exit(0);
}

Status WebViewShell::emit(std::string_view event, std::string payload_json) {
  struct Delivery {
    std::weak_ptr<const bool> shell_alive;
    Impl* impl;
    std::string script;
  };
  // Allocated on the heap because GLib owns it from here on: the destroy notify deletes it whether
  // or not the idle callback ran.
  auto* delivery = new Delivery{
      impl_->alive_ref, impl_.get(),
      fmt::format("window.{0}&&window.{0}.__deliver({1},{2})", impl_->config.bridge_global,
                  js_string_literal(event), payload_json)};
  // Always queued, never run here: g_main_context_invoke would run it at once on the calling
  // thread whenever the GTK loop is between iterations. The GTK thread is the only one that
  // iterates the default context, and the only one that destroys the view. GLib hands the delivery
  // over with futexes ThreadSanitizer cannot see, hence the marks around it.
  tsan_release(delivery);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        tsan_acquire(data);
        auto* d = static_cast<Delivery*>(data);
        // Checked on the GTK thread at delivery time: a destroyed shell, a closed window or a page
        // that has left the program's origin gets nothing. expired is tested before impl is
        // touched.
        if (!d->shell_alive.expired() && d->impl->view && d->impl->showing_own_origin())
          webkit_web_view_evaluate_javascript(d->impl->view, d->script.c_str(),
                                              static_cast<gssize>(d->script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        // Each delivery runs once; removing the source calls the destroy notify, which frees the
        // delivery.
        return G_SOURCE_REMOVE;
      },
      delivery,
      [](gpointer data) {
        tsan_acquire(data);
        delete static_cast<Delivery*>(data);
      });
  return {};
}

std::string WebViewShell::origin() const { return impl_->origin(); }
GtkWindow* WebViewShell::window() const { return GTK_WINDOW(impl_->window); }
// Null before open_window and after the window's destroy handler has run.
WebKitWebView* WebViewShell::web_view() const { return impl_->view; }

}  // namespace vt::platform
