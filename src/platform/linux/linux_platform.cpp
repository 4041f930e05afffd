#include "platform/linux/linux_platform.h"

namespace lorvi {
struct LinuxPlatform::Impl {};
LinuxPlatform::LinuxPlatform() : impl_(std::make_unique<Impl>()) {}
LinuxPlatform::~LinuxPlatform() = default;
Result<bool> LinuxPlatform::hand_to_running_copy(const std::string&, const std::vector<std::string>&,
                                                 const std::string&) {
  return false;
}
Status LinuxPlatform::listen_for_launches(const std::string&, Runtime&,
                                          std::function<void(std::vector<std::string>, std::string)>) {
  return {};
}
Status LinuxPlatform::build(const Config&, CommandHandler) { return Error{"not built yet"}; }
int LinuxPlatform::run(std::function<Status()>) { return 1; }
Services LinuxPlatform::services() { return {}; }
}  // namespace lorvi
