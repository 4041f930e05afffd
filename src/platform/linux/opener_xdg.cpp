// Opens a URL with xdg-open: started as a child with the URL as its one
// argument, no shell in between, never waited for. A detached thread reaps it
// so no zombie stays behind.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/factories.h"

extern char** environ;

namespace lorvi {
namespace {

class XdgOpener : public Opener {
 public:
  Status open(const std::string& url) override {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return Error{std::string("Couldn't start xdg-open: ") + std::strerror(rc)};
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace lorvi
