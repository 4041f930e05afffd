// A huge text copied, then a short one: how long the watcher spends on the huge
// copy, how much memory it takes meanwhile, and whether the short copy after it
// arrives as it was copied. The owner is another process (a ClipOwner sending
// INCR parts of 256 KiB, as GTK does), so the figures are the watcher's alone.
// With --unsized the owner's INCR header says 0 (it is only a lower bound), so
// the size shows only as the parts come. Needs an X server (run it under xvfb-run).
//   xvfb-run -a build/bench_clip_huge [megabytes, default 300] [--unsized]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip/watcher.h"
#include "platform/linux/factories.h"
#include "support/clip_owner.h"
#include "support/quiet_shell.h"

using namespace lorvi;
using Clock = std::chrono::steady_clock;

namespace {

class RecordingShell : public test::QuietShell {
 public:
  void emit(std::string_view, std::string payload, std::string_view) override {
    std::lock_guard g(m);
    emitted.push_back(std::move(payload));
  }
  std::mutex m;
  std::vector<std::string> emitted;
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const char* kShort = "the short copy after the huge one";

// The owners, in a child process: the huge text first, the short text once a
// line arrives on `commands`; ends when the pipe closes.
[[noreturn]] void owners(int commands, size_t megabytes, bool sized) {
  test::OwnerPlan plan;
  plan.targets = {{"UTF8_STRING", std::string(megabytes * 1024 * 1024, 'B')}};
  plan.incr_chunk = 256 * 1024;
  plan.announce_size = sized;
  auto big = std::make_unique<test::ClipOwner>(std::move(plan));
  std::unique_ptr<test::ClipOwner> small;
  char c;
  while (read(commands, &c, 1) == 1)
    if (!small) small = std::make_unique<test::ClipOwner>(test::OwnerPlan{{{"UTF8_STRING", kShort}}});
  _exit(0);
}

bool wait_for_count(Pasteboard& pb, int64_t from) {
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;)
    if (pb.wait_for_change(from, std::chrono::milliseconds(100)) != from) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 300;
  bool sized = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--unsized") sized = false;
    else megabytes = std::strtoul(argv[i], nullptr, 10);
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[1]);
    owners(fds[0], megabytes, sized);
  }
  close(fds[0]);

  RecordingShell shell;
  auto pasteboard = make_x11_pasteboard(shell);
  if (!pasteboard) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  State state;
  App app;
  app.services.shell = &shell;
  app.services.pasteboard = pasteboard.get();
  app.state = &state;
  ClipWatcher watcher(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});

  int64_t count = pasteboard->change_count();
  bool copied = pasteboard->change_count() != count || wait_for_count(*pasteboard, count);
  if (!copied) {
    std::fprintf(stderr, "the huge copy never came\n");
    return 1;
  }
  long idle = status_kib("VmRSS:");
  reset_peak();
  auto t0 = Clock::now();
  watcher.poll();
  double huge_s = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak = status_kib("VmHWM:");

  count = pasteboard->change_count();
  (void)!write(fds[1], "s", 1);
  std::string after = "<lost>";
  if (wait_for_count(*pasteboard, count)) {
    t0 = Clock::now();
    watcher.poll();
    std::lock_guard g(shell.m);
    if (!shell.emitted.empty()) after = shell.emitted.back();
  }
  double short_s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fds[1]);
  waitpid(child, nullptr, 0);

  bool huge_captured = false;
  {
    std::lock_guard g(shell.m);
    for (auto& e : shell.emitted)
      if (e.find("BBBB") != std::string::npos) huge_captured = true;
  }
  std::string want = clip_payload_json({"text", std::string(kShort), std::nullopt, std::nullopt});
  std::printf("%zu MB copy%s: watcher busy %.3f s, resident %.1f MB before, peak %.1f MB during (%+.1f MB)%s\n",
              megabytes, sized ? "" : " (size not announced)", huge_s, idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0,
              huge_captured ? ", part of it captured" : "");
  std::printf("next copy: %s (read in %.2f s)\n",
              after == want ? "arrived intact" : ("arrived as " + after.substr(0, 120)).c_str(), short_s);
  return 0;
}
