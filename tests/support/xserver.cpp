/*
 * Runs helper programs for the X tests: spawn forks and execs with the standard streams on
 * /dev/null, stop sends SIGTERM and reaps, and start_xvfb reads the display number Xvfb writes
 * down a pipe. EnvVar puts the old value back when it ends. XErrorTrap objects chain through a
 * file-wide pointer, so one Xlib handler counts errors on the newest trap still alive.
 */
#include "support/xserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <X11/Xlib.h>

namespace lorvi::test {

bool on_path(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the parent's atexit handlers and stdio buffers copied into the child.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

pid_t start_xvfb(std::string& display_name, const char* screen) {
  display_name.clear();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Only the write end goes to Xvfb; it writes the display number there.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"});
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_name = ":" + number;
  return pid;
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

namespace {
XErrorTrap* innermost = nullptr;
}  // namespace

XErrorTrap::XErrorTrap() : outer_(innermost) {
  innermost = this;
  previous_ = reinterpret_cast<void*>(XSetErrorHandler([](Display*, XErrorEvent*) {
    // Only the newest live trap counts an error, never its outer ones.
    if (innermost) ++innermost->errors_;
    return 0;
  }));
}

XErrorTrap::~XErrorTrap() {
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
  innermost = outer_;
}

}  // namespace lorvi::test
