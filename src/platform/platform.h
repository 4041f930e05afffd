#pragma once
// Everything run_app needs of the platform: the single-instance service, the
// shell with its event loop, and the other services.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "platform/result.h"

namespace lorvi {

class Platform {
 public:
  virtual ~Platform() = default;

  // Single instance. True when another copy runs (this process should then end
  // with status 0): it took the launch, or it is starting and did not answer in
  // time. False when this process is to be the running copy.
  virtual Result<bool> hand_to_running_copy(const std::string& identifier, const std::vector<std::string>& args,
                                            const std::string& cwd) = 0;
  // Becomes the running copy: listens for later launches in a runtime task.
  virtual Status listen_for_launches(const std::string& identifier, Runtime& runtime,
                                     std::function<void(std::vector<std::string> args, std::string cwd)> on_launch) = 0;

  // Builds the application: the event loop and the shell. Fails with an error text.
  virtual Status build(const Config& config, CommandHandler commands) = 0;
  // Runs the event loop. On its first turn the windows of the configuration are
  // created hidden and then first_turn runs; its error stops the process.
  // Returns the exit status asked for with Shell::exit.
  virtual int run(std::function<Status()> first_turn) = 0;

  // Services, valid after build().
  virtual Services services() = 0;
};

}  // namespace lorvi
