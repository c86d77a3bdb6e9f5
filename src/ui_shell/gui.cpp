#include "ui_shell/gui.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "platform/webview_shell.h"
#include "runtime.h"
#include "stream_run.h"
#include "ui_shell/app_context.h"
#include "ui_shell/command_dispatch.h"

namespace vt::ui_shell {

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the shell configuration on its own thread with a large stack and waits for it. The thread
// cannot fail in a way the program could recover from, so both failures end the process.
platform::ShellConfig build_context_on_large_stack() {
  struct Job {
    platform::ShellConfig result;
    bool failed = false;
  } job;
  auto body = [](void* data) -> void* {
    auto* job = static_cast<Job*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    try {
      job->result = build_app_context(page_files(), shell_resources());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated window configuration failed while it was built: %s\n",
                   e.what());
      job->failed = true;
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  return std::move(job.result);
}

// Hands one page call to the command handler. A poisoned application state is an internal fault
// that the window cannot recover from.
bool dispatch(const SharedAppState& state, std::string command,
              std::optional<std::string> args_json, std::shared_ptr<platform::ShellReply> reply) {
  Invocation call;
  call.command = std::move(command);
  call.state = state;
  if (args_json) {
    call.args = nlohmann::json::parse(*args_json, nullptr, /*allow_exceptions=*/false);
    if (call.args->is_discarded()) call.args = nlohmann::json::object();
  }
  call.reply = [reply](CommandOutcome outcome) {
    if (outcome)
      reply->succeed(*outcome);
    else
      reply->fail(outcome.error());
  };
  try {
    return handle_invoke(call);
  } catch (const AbandonedLockError& e) {
    std::fprintf(stderr, "[ui] command %s met an abandoned lock: %s\n", call.command.c_str(),
                 e.what());
    std::abort();
  }
}

}  // namespace

platform::ShellCommandHandler command_handler_for(SharedAppState state) {
  return [state](std::string command, std::optional<std::string> args,
                 std::shared_ptr<platform::ShellReply> reply) {
    return dispatch(state, std::move(command), std::move(args), std::move(reply));
  };
}

void setup_app(AppHandle app) {
  // The shell's own runtime serves the pump for the rest of the process and is never torn down.
  static Runtime* runtime = [] {
    auto created = Runtime::create(1);
    if (!created) {
      std::fprintf(stderr, "[ui] cannot start the status runtime: %s\n",
                   created.error().message().c_str());
      std::abort();
    }
    return created->release();
  }();
  boost::asio::co_spawn(runtime->io(), run_status_pump(std::move(app)), boost::asio::detached);
}

Status run_gui(HostConfig config) {
  SharedAppState state = new_app_state(std::move(config), run_stream);
  platform::ShellConfig context = build_context_on_large_stack();
  auto shell = platform::WebViewShell::create(std::move(context));
  if (!shell) return fail(fmt::format("failed to start GUI: {}", shell.error().message()));
  platform::WebViewShell* window = shell->get();
  window->set_command_handler(command_handler_for(state));
  window->open_window();
  setup_app(AppHandle{state, [window](std::string_view event, std::string payload) {
                        return window->emit(event, std::move(payload));
                      }});
  window->run_until_closed();
}

}  // namespace vt::ui_shell
