#include "app/start.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/commands.h"
#include "app/config.h"
#include "quickpick/quick_pick.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/tray.h"

namespace lorvi {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct ConfigJob {
  std::unique_ptr<Config> config;
  bool panicked = false;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = std::make_unique<Config>(build_config());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
std::unique_ptr<Config> build_config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(t, nullptr);
  if (job.panicked || !job.config) {
    std::fprintf(stderr, "the generated configuration panicked during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.config);
}

std::filesystem::path config_dir_for(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    base = std::filesystem::path(home) / ".config";
  }
  return base / identifier;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

int run_app(Platform& platform, std::vector<std::string> args) {
  // The one State record, with the default preferences until setup loads the
  // saved ones, and the handle every callback is given.
  static State state;
  static App app;
  static PoolRuntime runtime;
  app.state = &state;
  app.args = std::move(args);
  state.prefs.set(default_prefs());

  // The built-in configuration, on a thread with a stack big enough for it.
  static std::unique_ptr<Config> config = build_config_on_big_stack();
  app.config = config.get();
  app.config_dir = config_dir_for(config->identifier);

  // A copy that is already running takes this launch over, before any window
  // or tray icon of this one exists.
  auto handed = platform.hand_to_running_copy(config->identifier, app.args, current_dir());
  if (handed.ok() && handed.value()) return 0;

  App* a = &app;
  auto built = platform.build(*config, [a](std::string_view label, std::string_view name, std::string_view args_json,
                                           CommandReply reply) {
    dispatch_command(*a, label, name, args_json, std::move(reply));
  });
  if (!built.ok()) fatal("Lorvi failed to start: " + built.error());

  app.services = platform.services();
  app.services.runtime = &runtime;
  if (app.services.shortcut)
    app.services.shortcut->set_handler([a](GlobalShortcut::KeyState s) { handle_hotkey(*a, s); });
  platform.listen_for_launches(config->identifier, runtime,
                               [a](std::vector<std::string> args, std::string cwd) { on_second_instance(*a, args, cwd); });

  // The event loop, for the rest of the process; the setup hook runs on its
  // first turn, once both windows exist.
  return platform.run([a]() -> Status {
    Status s = setup_app(*a);
    if (!s.ok()) fatal("Failed to setup app: " + s.error());
    return s;
  });
}

}  // namespace lorvi
