/*
 * Linux entry point: runs the app on a LinuxPlatform with processed arguments.
 */
#include "app/start.h"
#include "platform/linux/linux_platform.h"

namespace lorvi {
int run_app(int argc, char** argv) {
  LinuxPlatform platform;
  return run_app(platform, process_args(argc, argv));
}
}  // namespace lorvi
