/*
 * Owns the X11 CLIPBOARD selection from its own display connection and thread, answering selection
 * requests as an OwnerPlan dictates. The constructor opens a stop pipe, starts run() and blocks
 * until run reports whether it became the owner; the destructor writes to the pipe and joins. run
 * polls the X connection and the pipe, fires delayed actions from a time-ordered multimap, and
 * answers TARGETS, small targets in one write, or large ones in INCR parts, each sent once the
 * requestor deletes the previous part. Plan fields set silence, delays, chunk size and a stall
 * point.
 */
#include "support/clip_owner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lorvi::test {

namespace {

using Clock = std::chrono::steady_clock;

// Xlib's error handler is per process: errors on an owner's connection (a part
// written into a requestor's window that is gone) are dropped, the rest go on
// to the handler installed before.
std::mutex g_mutex;
// Displays of live owners, read by owner_errors under g_mutex.
std::set<Display*> g_owner_displays;
XErrorHandler g_previous = nullptr;

// Returning 0 drops errors from owner connections.
int owner_errors(Display* d, XErrorEvent* e) {
  {
    std::lock_guard g(g_mutex);
    if (g_owner_displays.count(d)) return 0;
  }
  return g_previous ? g_previous(d, e) : 0;
}

// One INCR transfer under way, matched to PropertyNotify by requestor window and property.
struct Transfer {
  Window requestor;
  Atom property, type;
  std::shared_ptr<const std::string> data;  // shared: a huge text is not copied per request
  // Bytes already written; `parts` also counts the final empty part.
  size_t sent = 0;
  int parts = 0;
  bool waiting = false;  // a part is scheduled
  // Set once a zero-length part is written, which ends an INCR transfer.
  bool done = false;
};

}  // namespace

ClipOwner::ClipOwner(OwnerPlan plan) : plan_(std::move(plan)) {
  if (pipe(stop_) != 0) return;
  std::promise<bool> ready;
  auto took = ready.get_future();
  // took.get() blocks until run sets the promise, so the local `ready` outlives its only use.
  thread_ = std::thread([this, &ready] { run(&ready); });
  ok_ = took.get();
}

ClipOwner::~ClipOwner() {
  if (stop_[1] >= 0) {
    char c = 0;
    (void)!write(stop_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_[0] >= 0) close(stop_[0]);
  if (stop_[1] >= 0) close(stop_[1]);
}

void ClipOwner::run(void* ready_ptr) {
  auto& ready = *static_cast<std::promise<bool>*>(ready_ptr);
  // A null name opens the display named by the environment.
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    ready.set_value(false);
    return;
  }
  {
    std::lock_guard g(g_mutex);
    g_owner_displays.insert(d);
    static bool installed = false;
    // The handler is installed once per process; later owners only add their display to the set.
    if (!installed) g_previous = XSetErrorHandler(owner_errors), installed = true;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
       incr = XInternAtom(d, "INCR", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  // Syncs so the ownership request is processed before the owner is read back.
  XSync(d, False);
  ready.set_value(XGetSelectionOwner(d, clipboard) == w);

  std::map<std::string, std::shared_ptr<const std::string>> contents;
  for (auto& [name, bytes] : plan_.targets) contents[name] = std::make_shared<const std::string>(std::move(bytes));
  plan_.targets.clear();
  std::vector<Transfer> transfers;
  std::multimap<Clock::time_point, std::function<void()>> later;
  // Queues fn to run after delay; the multimap keeps due times in order.
  auto at = [&](std::chrono::milliseconds delay, std::function<void()> fn) {
    later.emplace(Clock::now() + delay, std::move(fn));
  };

  // Writes at most incr_chunk bytes. Example: 10 bytes with chunk 4 go as parts of 4, 4, 2 and 0,
  // the last setting done. Once stop_after_parts parts are out, nothing more is written and the
  // transfer stalls.
  auto send_part = [&](size_t i) {
    Transfer& t = transfers[i];
    t.waiting = false;
    if (plan_.stop_after_parts >= 0 && t.parts >= plan_.stop_after_parts) return;  // stalls for good
    size_t n = std::min(plan_.incr_chunk, t.data->size() - t.sent);
    XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data->data() + t.sent), int(n));
    XFlush(d);
    t.sent += n;
    ++t.parts;
    ++parts_sent_;
    bytes_sent_ += n;
    if (n == 0) t.done = true;
  };

  auto answer = [&](XSelectionRequestEvent req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // A request without a property gets the target as its property; a reply property of None below
    // refuses the request.
    reply.property = req.property == None ? req.target : req.property;
    char* name = XGetAtomName(d, req.target);
    auto it = contents.find(name ? name : "");
    if (name) XFree(name);
    if (req.target == targets) {
      std::vector<Atom> list = {targets};
      for (auto& [n, v] : contents) list.push_back(XInternAtom(d, n.c_str(), False));
      XChangeProperty(d, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
    } else if (it == contents.end()) {
      reply.property = None;
    } else if (plan_.incr_chunk && it->second->size() > plan_.incr_chunk) {
      XSelectInput(d, req.requestor, PropertyChangeMask);
      long size = plan_.announce_size ? long(it->second->size()) : 0;
      XChangeProperty(d, req.requestor, reply.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers.push_back({req.requestor, reply.property, req.target, it->second});
    } else {
      XChangeProperty(d, req.requestor, reply.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second->data()), int(it->second->size()));
    }
    XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  };

  for (;;) {
    // -1 makes poll block until X input or a stop byte; otherwise it waits until the earliest
    // scheduled action.
    int wait_ms = -1;
    if (!later.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(later.begin()->first - Clock::now());
      wait_ms = int(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Xlib may already hold buffered events that poll would not report, so poll runs only when
    // none are queued.
    if (!XPending(d)) poll(fds, 2, wait_ms);
    if (fds[1].revents) break;

    while (!later.empty() && later.begin()->first <= Clock::now()) {
      auto fn = std::move(later.begin()->second);
      later.erase(later.begin());
      fn();
    }
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        // The requestor took the last part (or the INCR header): the next part
        // of the oldest transfer into that window and property.
        for (size_t i = 0; i < transfers.size(); ++i) {
          Transfer& t = transfers[i];
          // Takes the oldest transfer into that window and property that is neither finished nor
          // waiting for a scheduled part.
          if (t.done || t.waiting || t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
          t.waiting = true;
          auto delay = t.parts == 0 ? plan_.first_part_delay : plan_.part_delay;
          if (delay.count() > 0) at(delay, [&send_part, i] { send_part(i); });
          else send_part(i);
          break;
        }
        continue;
      }
      if (ev.type != SelectionRequest) continue;
      ++requests_;
      // Requests are counted even when the plan stays silent.
      if (plan_.silent) continue;
      XSelectionRequestEvent req = ev.xselectionrequest;
      if (plan_.answer_delay.count() > 0) at(plan_.answer_delay, [&answer, req] { answer(req); });
      else answer(req);
    }
  }
  {
    // The display leaves the set before closing, so the error handler stops matching it.
    std::lock_guard g(g_mutex);
    g_owner_displays.erase(d);
  }
  XCloseDisplay(d);
}

}  // namespace lorvi::test
