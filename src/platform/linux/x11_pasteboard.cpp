// The CLIPBOARD selection on X11.
//
// Reading uses an Xlib connection of our own (GTK stays on the main thread):
// selection conversions into a property of a hidden window, with the INCR
// protocol for large transfers and a time-out for owners that never answer.
// The change count is our own 64-bit counter, bumped by XFixes whenever the
// CLIPBOARD owner changes (PRIMARY is never watched). Reading it only takes in
// the events already sent to us, and waiting for a change sleeps on the
// connection's socket: an idle watcher sends the X server no request at all.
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

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include "platform/linux/factories.h"
#include "platform/shell.h"

namespace lorvi {

namespace {

// An owner that has not answered (or sent the next part) within this time is given up on.
constexpr std::chrono::milliseconds kOwnerTimeout{2000};
// Larger transfers are abandoned: no clipboard content we keep comes near it.
constexpr size_t kMaxTransferBytes = 256u * 1024 * 1024;
constexpr unsigned long kMaxTargets = 4096;

// Xlib's error handler is per process. Errors on our reading connection (an owner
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
  X11Pasteboard(Shell& shell, Display* dpy, int xfixes_event_base)
      : shell_(shell), dpy_(dpy), xfixes_event_base_(xfixes_event_base) {
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "LORVI_CLIPBOARD", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWEventMask, &attrs);
    XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(dpy_, False);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~X11Pasteboard() override {
    {
      std::lock_guard g(g_displays_mutex);
      g_our_displays.erase(dpy_);
    }
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  int64_t change_count() override {
    std::lock_guard g(m_);
    drain();
    return count_;
  }

  int64_t wait_for_change(int64_t seen, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard g(m_);
        drain();
        if (count_ != seen) return count_;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return change_count();
      // Another thread (a write) may take the event off the socket first; it
      // then rings wake_fd_.
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, int(left.count())) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  std::vector<std::string> types() override {
    std::lock_guard g(m_);
    std::vector<std::string> names;
    auto reply = convert(targets_);
    if (!reply || (reply->type != XA_ATOM && reply->type != targets_) || reply->format != 32) return names;
    const Atom* atoms = reinterpret_cast<const Atom*>(reply->data.data());
    unsigned long n = std::min<unsigned long>(reply->data.size() / sizeof(Atom), kMaxTargets);
    std::vector<Atom> list;
    for (unsigned long i = 0; i < n; ++i)
      if (atoms[i] != None) list.push_back(atoms[i]);
    if (list.empty()) return names;
    std::vector<char*> raw(list.size(), nullptr);
    bool all = XGetAtomNames(dpy_, list.data(), int(list.size()), raw.data());
    for (char* r : raw) {
      if (all && r) names.emplace_back(r);
      if (r) XFree(r);
    }
    if (!all) {
      // One bogus atom fails the whole batch: ask one at a time.
      names.clear();
      for (Atom a : list) {
        char* r = XGetAtomName(dpy_, a);
        if (r) names.emplace_back(r), XFree(r);
      }
    }
    return names;
  }

  std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) override {
    std::lock_guard g(m_);
    Atom target = XInternAtom(dpy_, type.c_str(), False);
    auto reply = convert(target);
    // Some owners answer every target with the one thing they hold; only an
    // answer of the asked type counts.
    if (!reply || reply->type != target || reply->format != 8) return std::nullopt;
    return std::move(reply->data);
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
    Atom type = None;
    int format = 0;
    std::vector<uint8_t> data;
  };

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
    std::lock_guard g(m_);
    sync_and_drain();
    return {};
  }

  void handle(const XEvent& ev) {
    if (ev.type == xfixes_event_base_ + XFixesSelectionNotify) {
      auto& sn = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (sn.selection == clipboard_) {
        ++count_;
        if (wake_fd_ >= 0) {
          uint64_t one = 1;
          [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
        }
      }
    }
  }

  // Handles the events that have reached us, without asking the server anything.
  void drain() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
  }

  // A round trip first: every event the server sent before it is handled.
  void sync_and_drain() {
    XSync(dpy_, False);
    drain();
  }

  // Waits for an event that `match` accepts; every event passes through handle().
  bool wait_for(const std::function<bool(const XEvent&)>& match, XEvent& out) {
    auto deadline = std::chrono::steady_clock::now() + kOwnerTimeout;
    for (;;) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &out);
        handle(out);
        if (match(out)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, int(left.count()));
    }
  }

  // Reads our property whole, deleting it (which, during INCR, asks for the next part).
  bool take_property(Reply& r) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
      return false;
    if (data) XFree(data);
    if (after > kMaxTransferBytes) {
      XDeleteProperty(dpy_, win_, prop_);
      return false;
    }
    data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, long((after + 3) / 4), True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success)
      return false;
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    r.type = type;
    r.format = format;
    r.data.assign(data, data + (data ? items * unit : 0));
    if (data) XFree(data);
    return type != None;
  }

  std::optional<Reply> convert(Atom target) {
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    bool answered = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == clipboard_ &&
                 e.xselection.target == target;
        },
        ev);
    if (!answered || ev.xselection.property == None) return std::nullopt;
    Reply reply;
    if (!take_property(reply)) return std::nullopt;
    if (reply.type != incr_) return reply;

    // INCR: the owner sends the data in parts, each as a new value of our
    // property once we have deleted the previous one; an empty part ends it.
    Reply whole;
    for (;;) {
      XEvent pe;
      bool more = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          pe);
      Reply part;
      if (!more || !take_property(part)) {
        XDeleteProperty(dpy_, win_, prop_);
        return std::nullopt;
      }
      if (part.data.empty()) {
        whole.type = part.type;
        whole.format = part.format;
        return whole;
      }
      if (whole.data.size() + part.data.size() > kMaxTransferBytes) {
        XDeleteProperty(dpy_, win_, prop_);
        return std::nullopt;
      }
      whole.type = part.type;
      whole.format = part.format;
      whole.data.insert(whole.data.end(), part.data.begin(), part.data.end());
    }
  }

  Shell& shell_;
  std::mutex m_;
  Display* dpy_;
  int xfixes_event_base_;
  Window win_ = 0;
  Atom clipboard_ = None, targets_ = None, incr_ = None, prop_ = None;
  int64_t count_ = 0;
  int wake_fd_ = -1;
};

}  // namespace

std::unique_ptr<Pasteboard> make_x11_pasteboard(Shell& shell) {
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  {
    std::lock_guard g(g_displays_mutex);
    g_our_displays.insert(dpy);
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(ignore_our_errors); });
  }
  return std::make_unique<X11Pasteboard>(shell, dpy, event_base);
}

}  // namespace lorvi
