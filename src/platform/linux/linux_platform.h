/*
 * The Linux platform, with all of its state behind a private Impl. The owner calls build first,
 * which opens the display and makes the services, then run, which never returns, since it ends the
 * process with the exit status.
 */
#pragma once
#include <memory>

#include "platform/platform.h"

namespace lorvi {

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform();
  ~LinuxPlatform() override;
  Result<bool> hand_to_running_copy(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd) override;
  Status listen_for_launches(const std::string& identifier, Runtime& runtime,
                             std::function<void(std::vector<std::string>, std::string)> on_launch) override;
  Status build(const Config& config, CommandHandler commands) override;
  int run(std::function<Status()> first_turn) override;
  Services services() override;

 private:
  // Defined in linux_platform.cpp: it holds the windows, the web context and the services that
  // build makes and services hands out.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvi
