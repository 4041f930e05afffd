#pragma once
// Helpers shared by the X11 tests and the benchmarks: child processes, a
// private Xvfb, environment variables set for a scope, and X error traps.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lorvi::test {

// Whether a program of that name is found on PATH.
bool on_path(const char* tool);

// Starts argv[0] (looked up on PATH) with stdin, stdout and stderr on
// /dev/null, so that a child that outlives its test never holds our pipes
// open. Other descriptors are inherited as they are.
pid_t spawn(const std::vector<std::string>& argv);

// Ends a child started by spawn (SIGTERM) and waits for it; no-op for pid <= 0.
void stop(pid_t pid);

// Starts an Xvfb of our own on a display number it picks itself (-displayfd)
// and returns its pid; `display_name` is ":N", or empty when it did not start.
pid_t start_xvfb(std::string& display_name, const char* screen = "640x480x24");

// Sets an environment variable (or unsets it, for a null value) for the life
// of the object; the old value comes back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Catches X errors, on any connection, while it lives instead of letting Xlib
// end the process; the errors of a request are seen once the connection is
// synced (XSync). Traps nest; the previous handler comes back at the end.
class XErrorTrap {
 public:
  XErrorTrap();
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  int errors() const { return errors_; }

 private:
  void* previous_;  // the Xlib handler in force before
  XErrorTrap* outer_;
  int errors_ = 0;
};

}  // namespace lorvi::test
