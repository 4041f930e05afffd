// Time from a copy to the lorvi://clip event, through the real X11 clipboard and
// the watcher with its normal timings (woken by the owner change, then the
// 120 ms wait). Needs an X server (run it under xvfb-run).
//   xvfb-run -a build/bench_clip_latency [copies]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip/watcher.h"
#include "platform/linux/factories.h"
#include "platform/shell.h"
#include "support/quiet_shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

using namespace lorvi;
using Clock = std::chrono::steady_clock;

namespace {

// Counts each emit and stamps its time under m, then wakes every waiter on cv; main compares
// events with the count it took before a copy, and last holds the time of the latest emit, so two
// emits before the waiter wakes leave only the later time.
class TimingShell : public test::QuietShell {
 public:
  void emit(std::string_view, std::string, std::string_view) override {
    std::lock_guard g(m);
    ++events;
    last = Clock::now();
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  int events = 0;
  Clock::time_point last;
};

// Owns CLIPBOARD with a text on its own connection and answers requests.
class Copier {
 public:
  // Opens a display connection of its own; when that fails ok() is false, no thread starts and the
  // destructor skips the join and the close.
  Copier() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    thread_ = std::thread([this] { serve(); });
  }
  ~Copier() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // Copies the text; returns the moment the server took the new owner in.
  Clock::time_point copy(const std::string& text) {
    // Holding m_ keeps serve from answering with a half-replaced text and from using the shared
    // Display at the same moment; XSync returns once the server has handled the owner change, so
    // the time returned comes after it.
    std::lock_guard g(m_);
    text_ = text;
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    return Clock::now();
  }

 private:
  void serve() {
    while (!stop_) {
      // The lock covers the whole drain of pending events, because copy calls Xlib on the same
      // Display from another thread.
      std::unique_lock g(m_);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != SelectionRequest) continue;
        auto& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = req.property;
        // TARGETS is answered with two 32-bit atoms, itself and UTF8_STRING, so the reader learns
        // that text is offered.
        if (req.target == targets_) {
          Atom list[] = {targets_, utf8_};
          XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 2);
        } else if (req.target == utf8_) {
          XChangeProperty(d_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
        } else {
          // Any other target is refused: the SelectionNotify carries property None.
          reply.property = None;
        }
        XSendEvent(d_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      // Released before polling so copy can get in; the 20 ms poll timeout also bounds how long
      // stop_ goes unseen.
      g.unlock();
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  Display* d_;
  Window w_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0;
  std::mutex m_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-number, which max raises to 1.
  int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  TimingShell shell;
  auto pasteboard = make_x11_pasteboard(shell);
  Copier copier;
  if (!pasteboard || !copier.ok()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  State state;
  App app;
  app.services.shell = &shell;
  app.services.pasteboard = pasteboard.get();
  app.state = &state;
  std::atomic<bool> stop{false};
  std::thread watcher([&] { watch_clipboard(app, WatcherTimings{}, &stop); });
  // The watcher thread gets 100 ms to run before the first copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<double> ms;
  for (int i = 0; i < copies; ++i) {
    // Copies land at different points of the poll interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + (i * 137) % 400));
    // Read before the copy, so an event caused by this copy always raises the count above it.
    int before;
    {
      std::lock_guard g(shell.m);
      before = shell.events;
    }
    auto copied = copier.copy("copy number " + std::to_string(i));
    std::unique_lock g(shell.m);
    if (!shell.cv.wait_for(g, std::chrono::seconds(3), [&] { return shell.events > before; })) {
      std::fprintf(stderr, "copy %d never arrived\n", i);
      continue;
    }
    // Latency runs from the moment XSync returned to the time of the latest emit.
    ms.push_back(std::chrono::duration<double, std::milli>(shell.last - copied).count());
  }
  stop = true;
  watcher.join();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("copy to lorvi://clip over %zu copies: min %.1f ms, median %.1f ms, max %.1f ms (the 120 ms wait, then the read)\n",
              ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
  return 0;
}
