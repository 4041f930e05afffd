// The CLIPBOARD selection on X11.
//
// Two Xlib connections of our own (GTK stays on the main thread), each with a
// lock of its own:
// - the watching one counts changes: the change count is our own 64-bit
//   counter, bumped by XFixes whenever the CLIPBOARD owner changes (PRIMARY is
//   never watched). Reading it only takes in the events already sent to us,
//   and waiting for a change sleeps on the connection's socket: an idle
//   watcher sends the X server no request at all. Its lock is held for moments
//   only, so a paste (which writes, then reads the count) never waits for a
//   read of the clipboard, however slow its owner.
// - the reading one converts the selection into a property of a hidden
//   requestor window, with the INCR protocol for large transfers. Each request
//   uses a property of its own (a small set of names taken in turn) and takes
//   only the answer and the parts that name that property. A read gives up
//   when the owner is silent for kOwnerTimeout, at the caller's deadline
//   whatever the owner does, and as soon as the data is longer than the
//   caller can use. A transfer given up on may still be fed by its owner, so
//   the requestor window goes with it: destroying it deletes its properties,
//   the owner's next part fails against a window that is gone, and later
//   reads use a new window that no old transfer knows.
// Writes go through GTK's clipboard on the main thread; they return only after
// the X server has seen the new owner and our counter has taken the change in,
// so the caller's next change_count() is the count of its own write.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro; ours is lorvi::Status

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/factories.h"
#include "platform/shell.h"

namespace lorvi {

namespace {

using Clock = std::chrono::steady_clock;

// An owner that has not answered (or sent the next part) within this time is
// given up on, even before the read's deadline.
constexpr std::chrono::milliseconds kOwnerTimeout{2000};
constexpr unsigned long kMaxTargets = 4096;
// A TARGETS answer longer than this is not read (4096 targets take 32 KiB).
constexpr size_t kMaxTargetsBytes = 1024 * 1024;
// How many property names the requests take in turn.
constexpr int kRequestProperties = 16;

// Xlib's error handler is per process. Errors on our connections (an owner
// that vanished, a bogus atom in a TARGETS list) are ignored there; the rest go on
// to whichever handler was installed before (GDK's).
std::mutex g_displays_mutex;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;

int ignore_our_errors(Display* d, XErrorEvent* e) {
  {
    std::lock_guard g(g_displays_mutex);
    if (g_our_displays.count(d)) return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

class X11Pasteboard : public Pasteboard {
 public:
  X11Pasteboard(Shell& shell, Display* watch, int xfixes_event_base, Display* reader)
      : shell_(shell), watch_(watch), xfixes_event_base_(xfixes_event_base), reader_(reader) {
    Atom clipboard = XInternAtom(watch_, "CLIPBOARD", False);
    XSetWindowAttributes attrs{};
    watch_win_ = XCreateWindow(watch_, DefaultRootWindow(watch_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                               CopyFromParent, 0, &attrs);
    XFixesSelectSelectionInput(watch_, watch_win_, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(watch_, False);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    clipboard_ = XInternAtom(reader_, "CLIPBOARD", False);
    targets_ = XInternAtom(reader_, "TARGETS", False);
    incr_ = XInternAtom(reader_, "INCR", False);
    std::vector<std::string> names;
    std::vector<char*> raw;
    for (int i = 0; i < kRequestProperties; ++i) names.push_back("LORVI_CLIPBOARD_" + std::to_string(i));
    for (auto& n : names) raw.push_back(n.data());
    props_.resize(names.size());
    XInternAtoms(reader_, raw.data(), int(raw.size()), False, props_.data());
    requestor_ = new_requestor();
    XSync(reader_, False);
  }

  ~X11Pasteboard() override {
    {
      std::lock_guard g(g_displays_mutex);
      g_our_displays.erase(watch_);
      g_our_displays.erase(reader_);
    }
    XDestroyWindow(watch_, watch_win_);
    XCloseDisplay(watch_);
    XDestroyWindow(reader_, requestor_);
    XCloseDisplay(reader_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  int64_t change_count() override {
    std::lock_guard g(watch_m_);
    drain();
    return count_;
  }

  int64_t wait_for_change(int64_t seen, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard g(watch_m_);
        drain();
        if (count_ != seen) return count_;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return change_count();
      // Another thread (a write) may take the event off the socket first; it
      // then rings wake_fd_.
      pollfd fds[2] = {{ConnectionNumber(watch_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, int(left.count())) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  std::vector<std::string> read_types(ReadDeadline deadline) override {
    std::vector<std::string> names;
    std::unique_lock g(read_m_, std::defer_lock);
    if (!g.try_lock_until(deadline)) return names;
    auto reply = convert(targets_, kMaxTargetsBytes, deadline);
    if (reply.outcome != ReadOutcome::Ok || (reply.type != XA_ATOM && reply.type != targets_) || reply.format != 32)
      return names;
    const Atom* atoms = reinterpret_cast<const Atom*>(reply.data.data());
    unsigned long n = std::min<unsigned long>(reply.data.size() / sizeof(Atom), kMaxTargets);
    std::vector<Atom> list;
    for (unsigned long i = 0; i < n; ++i)
      if (atoms[i] != None) list.push_back(atoms[i]);
    if (list.empty()) return names;
    std::vector<char*> raw(list.size(), nullptr);
    bool all = XGetAtomNames(reader_, list.data(), int(list.size()), raw.data());
    for (char* r : raw) {
      if (all && r) names.emplace_back(r);
      if (r) XFree(r);
    }
    if (!all) {
      // One bogus atom fails the whole batch: ask one at a time.
      names.clear();
      for (Atom a : list) {
        char* r = XGetAtomName(reader_, a);
        if (r) names.emplace_back(r), XFree(r);
      }
    }
    return names;
  }

  ClipboardData read_data(const std::string& type, size_t max_bytes, ReadDeadline deadline) override {
    std::unique_lock g(read_m_, std::defer_lock);
    if (!g.try_lock_until(deadline)) return {ReadOutcome::Abandoned, {}};
    Atom target = XInternAtom(reader_, type.c_str(), False);
    auto reply = convert(target, max_bytes, deadline);
    if (reply.outcome != ReadOutcome::Ok) return {reply.outcome, {}};
    // Some owners answer every target with the one thing they hold; only an
    // answer of the asked type counts.
    if (reply.type != target || reply.format != 8) return {};
    return {ReadOutcome::Ok, std::move(reply.data)};
  }

  Status write_text(const std::string& text) override {
    return write([&](GtkClipboard* cb) {
      gtk_clipboard_set_text(cb, text.data(), int(text.size()));
      return true;
    });
  }

  Status write_image_rgba(const std::vector<uint8_t>& rgba, int width, int height) override {
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
      return Error{"Lorvi couldn't use the clipboard"};
    return write([&](GtkClipboard* cb) {
      GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
      g_bytes_unref(bytes);
      if (!pixbuf) return false;
      gtk_clipboard_set_image(cb, pixbuf);
      g_object_unref(pixbuf);
      return true;
    });
  }

 private:
  struct Reply {
    ReadOutcome outcome = ReadOutcome::Absent;
    Atom type = None;
    int format = 0;
    std::vector<uint8_t> data;
  };
  static Reply failed(ReadOutcome outcome) {
    Reply r;
    r.outcome = outcome;
    return r;
  }

  // ---- watching (watch_m_)

  Status write(const std::function<bool(GtkClipboard*)>& set) {
    bool owned = false;
    // The main thread must not wait for our lock while we wait for it, so the
    // lock is taken only afterwards.
    shell_.run_on_main_sync([&] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!set(cb)) return;
      GdkDisplay* display = gdk_display_get_default();
      gdk_display_sync(display);
      owned = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
    });
    if (!owned) return Error{"Lorvi couldn't use the clipboard"};
    // GTK's request has been handled by the server, so the owner-change event
    // is already on its way to us ahead of the reply to this sync.
    std::lock_guard g(watch_m_);
    XSync(watch_, False);
    drain();
    return {};
  }

  // Handles the events that have reached the watching connection, without
  // asking the server anything.
  void drain() {
    while (XPending(watch_)) {
      XEvent ev;
      XNextEvent(watch_, &ev);
      if (ev.type != xfixes_event_base_ + XFixesSelectionNotify) continue;
      ++count_;
      if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
      }
    }
  }

  // ---- reading (read_m_)

  Window new_requestor() {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    return XCreateWindow(reader_, DefaultRootWindow(reader_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
  }

  // A transfer is given up on while its owner may still be sending: the
  // window goes, and with it every property an old transfer could write.
  void abandon() {
    Window old = requestor_;
    requestor_ = new_requestor();
    XDestroyWindow(reader_, old);
    XFlush(reader_);
  }

  // Waits, until `until`, for an event of the reading connection that `match`
  // accepts; every other event is dropped.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point until) {
    for (;;) {
      while (XPending(reader_)) {
        XEvent ev;
        XNextEvent(reader_, &ev);
        if (match(ev)) return true;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{ConnectionNumber(reader_), POLLIN, 0};
      ::poll(&pfd, 1, int(left.count()));
    }
  }

  // The size of the property's value in bytes as it travels (format / 8 per
  // item), its type and format; type None when there is no such property.
  bool peek_property(Atom prop, Atom& type, int& format, unsigned long& bytes) {
    unsigned long items = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, requestor_, prop, 0, 0, False, AnyPropertyType, &type, &format, &items, &bytes,
                           &data) != Success)
      return false;
    if (data) XFree(data);
    return true;
  }

  // Reads the property whole and deletes it (which, during INCR, asks for the next part).
  bool take_property(Atom prop, unsigned long bytes, Reply& r) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, requestor_, prop, 0, long((bytes + 3) / 4), True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
      return false;
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    r.type = type;
    r.format = format;
    r.data.assign(data, data + (data ? items * unit : 0));
    if (data) XFree(data);
    return type != None;
  }

  // One conversion of CLIPBOARD to `target` into a property of its own.
  Reply convert(Atom target, size_t max_bytes, ReadDeadline deadline) {
    if (Clock::now() >= deadline) return failed(ReadOutcome::Abandoned);
    Atom prop = props_[next_prop_++ % props_.size()];
    Window win = requestor_;
    XDeleteProperty(reader_, win, prop);
    XConvertSelection(reader_, clipboard_, target, prop, win, CurrentTime);
    XFlush(reader_);
    auto until = [&] { return std::min<Clock::time_point>(Clock::now() + kOwnerTimeout, deadline); };

    XEvent answer{};
    bool answered = wait_for(
        [&](const XEvent& e) {
          if (e.type != SelectionNotify) return false;
          const XSelectionEvent& se = e.xselection;
          if (se.requestor != win || se.selection != clipboard_ || se.target != target) return false;
          if (se.property != None && se.property != prop) return false;  // not the answer to this request
          answer = e;
          return true;
        },
        until());
    if (!answered) {
      // A late answer or its first part must not reach a later read.
      abandon();
      return failed(ReadOutcome::Abandoned);
    }
    if (answer.xselection.property == None) return failed(ReadOutcome::Absent);

    Atom type = None;
    int format = 0;
    unsigned long bytes = 0;
    if (!peek_property(prop, type, format, bytes) || type == None) {
      // Said to be there and is not: whatever this owner writes later goes nowhere.
      abandon();
      return failed(ReadOutcome::Absent);
    }
    if (type != incr_) {
      // The owner is done with a whole answer: nothing more can come.
      if (bytes > max_bytes) {
        XDeleteProperty(reader_, win, prop);
        return failed(ReadOutcome::TooLarge);
      }
      Reply reply;
      if (!take_property(prop, bytes, reply)) {
        abandon();
        return failed(ReadOutcome::Absent);
      }
      reply.outcome = ReadOutcome::Ok;
      return reply;
    }

    // INCR: the owner sends the data in parts, each as a new value of our
    // property once we have deleted the previous one; an empty part ends it.
    // The header holds a lower bound of the size: one past the limit ends the
    // read before the owner is asked for any part.
    if (format == 32) {
      Atom t;
      int f;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      bool too_large = XGetWindowProperty(reader_, win, prop, 0, 1, False, incr_, &t, &f, &items, &after, &data) ==
                           Success &&
                       data && items == 1 && *reinterpret_cast<const unsigned long*>(data) > max_bytes;
      if (data) XFree(data);
      if (too_large) {
        abandon();
        return failed(ReadOutcome::TooLarge);
      }
    }
    XDeleteProperty(reader_, win, prop);  // asks for the first part
    Reply whole;
    whole.outcome = ReadOutcome::Ok;
    for (;;) {
      bool more = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                   e.xproperty.state == PropertyNewValue;
          },
          until());
      if (!more) {
        abandon();
        return failed(ReadOutcome::Abandoned);
      }
      if (!peek_property(prop, type, format, bytes)) {
        abandon();
        return failed(ReadOutcome::Abandoned);
      }
      if (type == None) continue;  // deleted again before we looked: wait for the value
      size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      size_t wire = format == 32 ? 4 : format == 16 ? 2 : 1;
      if (whole.data.size() / unit * wire + bytes > max_bytes) {
        // Stopped as soon as it is known to be too long: nothing more is read.
        abandon();
        return failed(ReadOutcome::TooLarge);
      }
      Reply part;
      if (!take_property(prop, bytes, part)) {
        abandon();
        return failed(ReadOutcome::Abandoned);
      }
      whole.type = part.type;
      whole.format = part.format;
      if (part.data.empty()) return whole;
      whole.data.insert(whole.data.end(), part.data.begin(), part.data.end());
    }
  }

  Shell& shell_;

  std::mutex watch_m_;
  Display* watch_;
  int xfixes_event_base_;
  Window watch_win_ = 0;
  int64_t count_ = 0;
  int wake_fd_ = -1;

  std::timed_mutex read_m_;
  Display* reader_;
  Window requestor_ = 0;
  Atom clipboard_ = None, targets_ = None, incr_ = None;
  std::vector<Atom> props_;
  size_t next_prop_ = 0;
};

}  // namespace

std::unique_ptr<Pasteboard> make_x11_pasteboard(Shell& shell) {
  XInitThreads();
  Display* watch = XOpenDisplay(nullptr);
  if (!watch) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(watch, &event_base, &error_base)) {
    XCloseDisplay(watch);
    return nullptr;
  }
  Display* reader = XOpenDisplay(nullptr);
  if (!reader) {
    XCloseDisplay(watch);
    return nullptr;
  }
  {
    std::lock_guard g(g_displays_mutex);
    g_our_displays.insert(watch);
    g_our_displays.insert(reader);
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(ignore_our_errors); });
  }
  return std::make_unique<X11Pasteboard>(shell, watch, event_base, reader);
}

}  // namespace lorvi
