#pragma once
// The application handle: the platform services, the built-in configuration,
// the one State record and the process's arguments. Every handler, task and
// thread of the program is given it.
#include <filesystem>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/pasteboard.h"
#include "platform/runtime.h"
#include "platform/services.h"
#include "platform/shell.h"

namespace lorvi {

struct Config;
class Desktop;   // platform/desktop.h: the application in front, activation, keystrokes
class Keychain;  // platform/keychain.h: generic passwords by service and account
class Updater;   // platform/updater.h: manifest and package downloads

struct Services {
  Shell* shell = nullptr;
  Runtime* runtime = nullptr;
  GlobalShortcut* shortcut = nullptr;
  LoginItem* login_item = nullptr;
  Opener* opener = nullptr;
  Pasteboard* pasteboard = nullptr;
  Desktop* desktop = nullptr;
  Keychain* keychain = nullptr;
  Updater* updater = nullptr;
};

struct App {
  Services services;
  const Config* config = nullptr;
  State* state = nullptr;
  std::vector<std::string> args;
  // $XDG_CONFIG_HOME/<identifier>; empty when there is no configuration directory.
  std::filesystem::path config_dir;

  Shell& shell() const { return *services.shell; }
  Runtime& runtime() const { return *services.runtime; }
};

// The one State record of the application.
inline State& state_lookup(const App& app) { return *app.state; }

}  // namespace lorvi
