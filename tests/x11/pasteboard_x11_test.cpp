// The X11 clipboard against real owners on an Xvfb of each test's own: xclip,
// and a small owner of ours that offers several targets at once, sends large
// data in INCR parts, or never answers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "clip/watcher.h"
#include "app/app.h"
#include "app/commands.h"
#include "media/image.h"
#include "platform/linux/factories.h"
#include "platform/shell.h"
#include "support/quiet_shell.h"
#include "support/prerequisite.h"
#include "support/xserver.h"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

using namespace lorvi;
using namespace lorvi::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records emitted events; main-thread work runs on the caller (the test thread
// is GTK's thread).
class RecordingShell : public QuietShell {
 public:
  void emit(std::string_view event, std::string payload, std::string_view target) override {
    std::lock_guard g(m);
    emitted.push_back(std::string(event) + " " + std::string(target) + " " + payload);
  }
  std::mutex m;
  std::vector<std::string> emitted;
};

// A clipboard owner of our own on its own connection and thread.
class TestOwner {
 public:
  struct Options {
    std::map<std::string, std::string> targets;  // target name -> bytes
    size_t incr_chunk = 0;                       // send data larger than this in INCR parts (0: never)
    bool silent = false;                         // never answer a request
  };
  explicit TestOwner(Options o) : o_(std::move(o)) {
    if (pipe(stop_) != 0) std::abort();
    std::promise<void> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    f.wait();
  }
  ~TestOwner() {
    char c = 0;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property, type;
    std::string data;
    size_t sent = 0;
    bool done = false;
  };

  void run(std::promise<void>& ready) {
    Display* d = XOpenDisplay(nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
         incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    ready.set_value();
    std::vector<Transfer> transfers;
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!XPending(d)) poll(fds, 2, -1);
      if (fds[1].revents) break;
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
          for (auto& t : transfers) {
            if (t.done || t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
            size_t n = std::min(o_.incr_chunk, t.data.size() - t.sent);
            XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), int(n));
            t.sent += n;
            if (n == 0) t.done = true;
          }
          XFlush(d);
          continue;
        }
        if (ev.type != SelectionRequest || o_.silent) continue;
        auto& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = req.property;
        char* name = XGetAtomName(d, req.target);
        auto it = o_.targets.find(name ? name : "");
        if (name) XFree(name);
        if (req.target == targets) {
          std::vector<Atom> list = {targets};
          for (auto& [n, v] : o_.targets) list.push_back(XInternAtom(d, n.c_str(), False));
          XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
        } else if (it == o_.targets.end()) {
          reply.property = None;
        } else if (o_.incr_chunk && it->second.size() > o_.incr_chunk) {
          XSelectInput(d, req.requestor, PropertyChangeMask);
          long size = long(it->second.size());
          XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers.push_back({req.requestor, req.property, req.target, it->second});
        } else {
          XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
        }
        XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      }
    }
    XCloseDisplay(d);
  }

  Options o_;
  int stop_[2];
  std::thread thread_;
};

class PasteboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    LORVI_REQUIRE(on_path("Xvfb"), "Xvfb is not installed");
    LORVI_REQUIRE(on_path("xclip"), "xclip is not installed");
    std::string display_name;
    xvfb_ = start_xvfb(display_name);
    ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
    display_env_.emplace("DISPLAY", display_name.c_str());
    pb_ = make_x11_pasteboard(shell_);
    ASSERT_TRUE(pb_);
    dir_ = fs::temp_directory_path() / ("lorvi-pb-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }

  void TearDown() override {
    for (pid_t p : owners_) stop(p);
    pb_.reset();
    stop(xvfb_);
    if (!dir_.empty()) fs::remove_all(dir_);
    display_env_.reset();
  }

  // xclip as the CLIPBOARD owner (or PRIMARY's) of the given bytes as one target.
  void xclip(const std::string& target, const std::string& bytes, const char* selection = "clipboard") {
    auto file = dir_ / ("xclip-" + std::to_string(owners_.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    owners_.push_back(spawn({"xclip", "-quiet", "-selection", selection, "-t", target, "-i", file.string()}));
  }

  // Waits (up to three seconds) for the change count to move past `from`.
  // Waits until no change has been counted for a while.
  void settle() {
    int64_t seen = pb_->change_count();
    for (auto quiet = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < quiet;) {
      std::this_thread::sleep_for(10ms);
      if (int64_t now = pb_->change_count(); now != seen) {
        seen = now;
        quiet = std::chrono::steady_clock::now() + 200ms;
      }
    }
  }

  bool count_moves(int64_t from) {
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      if (pb_->change_count() != from) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string text(const std::optional<std::vector<uint8_t>>& b) {
    return b ? std::string(b->begin(), b->end()) : "<none>";
  }

  RecordingShell shell_;
  std::unique_ptr<Pasteboard> pb_;
  std::vector<pid_t> owners_;
  pid_t xvfb_ = -1;
  std::optional<EnvVar> display_env_;
  fs::path dir_;
};

TEST_F(PasteboardX11, ReadsXclipTextAndRefusesAnswersOfTheWrongType) {
  int64_t start = pb_->change_count();
  xclip("UTF8_STRING", "héllo\n");
  ASSERT_TRUE(count_moves(start));
  auto types = pb_->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "UTF8_STRING"), types.end());
  EXPECT_EQ(text(pb_->data_for_type("UTF8_STRING")), "héllo\n");
  // xclip answers any target with its text; the type of the answer gives it away.
  EXPECT_EQ(pb_->data_for_type("image/png"), std::nullopt);
  auto clip = read_clip(*pb_, types);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "héllo\n");
}

TEST_F(PasteboardX11, ReadsCopiedFileAndPngData) {
  auto png = encode_png(RgbaImage{2, 2, std::vector<uint8_t>(16, 200)}).value();
  std::string png_text(png.begin(), png.end());
  auto picture = dir_ / "my picture.PNG";
  std::ofstream(picture, std::ios::binary) << png_text;

  int64_t start = pb_->change_count();
  xclip("text/uri-list", "file://" + dir_.string() + "/my%20picture.PNG\r\n");
  ASSERT_TRUE(count_moves(start));
  auto clip = read_clip(*pb_, pb_->types());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->name, "clip.png");
  EXPECT_EQ(clip->base64, base64_encode(png.data(), png.size()));

  start = pb_->change_count();
  xclip("image/png", png_text);
  ASSERT_TRUE(count_moves(start));
  clip = read_clip(*pb_, pb_->types());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->kind, "image");
  EXPECT_EQ(clip->base64, base64_encode(png.data(), png.size()));
}

TEST_F(PasteboardX11, WaitEndsOnTheOwnerChangeOrTimesOut) {
  int64_t start = pb_->change_count();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pb_->wait_for_change(start, 100ms), start);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  // A copy wakes a wait that would otherwise last far longer.
  std::thread copier([&] {
    std::this_thread::sleep_for(100ms);
    xclip("UTF8_STRING", "wake up");
  });
  t0 = std::chrono::steady_clock::now();
  int64_t moved = pb_->wait_for_change(start, 20s);
  auto waited = std::chrono::steady_clock::now() - t0;
  copier.join();
  EXPECT_NE(moved, start);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(pb_->change_count(), moved);
}

// The Clips tab's Paste through the command channel: text that xclip offers
// only as UTF8_STRING (which the webview's own clipboard does not see), and a
// picture, read as the watcher reads them.
TEST_F(PasteboardX11, PagePasteReadsWhatTheWatcherReads) {
  struct InlineRuntime : Runtime {
    void spawn(std::function<void()> task) override { task(); }
    std::future<void> spawn_blocking(std::function<void()> fn) override {
      fn();
      std::promise<void> done;
      done.set_value();
      return done.get_future();
    }
  } runtime;
  State state;
  App app;
  app.services.shell = &shell_;
  app.services.runtime = &runtime;
  app.services.pasteboard = pb_.get();
  app.state = &state;
  auto read = [&] {
    std::string answer = "<no answer>";
    dispatch_command(app, "main", "read_clipboard", "{}", [&](bool ok, std::string text) {
      answer = (ok ? "" : "error: ") + text;
    });
    return answer;
  };

  int64_t start = pb_->change_count();
  xclip("UTF8_STRING", "Order 7 ships\nMonday ");
  ASSERT_TRUE(count_moves(start));
  EXPECT_EQ(read(), R"({"kind":"text","text":"Order 7 ships\nMonday ","base64":null,"name":null})");

  auto png = encode_png(RgbaImage{2, 1, std::vector<uint8_t>(8, 90)}).value();
  start = pb_->change_count();
  xclip("image/png", std::string(png.begin(), png.end()));
  ASSERT_TRUE(count_moves(start));
  EXPECT_EQ(read(), R"({"kind":"image","text":null,"base64":")" + base64_encode(png.data(), png.size()) +
                        R"(","name":"clip.png"})");
}

TEST_F(PasteboardX11, LargeTransferInIncrParts) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  int64_t start = pb_->change_count();
  TestOwner owner({{{"application/x-big", big}}, 65536});
  ASSERT_TRUE(count_moves(start));
  EXPECT_EQ(text(pb_->data_for_type("application/x-big")), big);
}

TEST_F(PasteboardX11, OwnerThatNeverAnswersTimesOut) {
  int64_t start = pb_->change_count();
  TestOwner owner({{{"UTF8_STRING", "x"}}, 0, true});
  ASSERT_TRUE(count_moves(start));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pb_->data_for_type("UTF8_STRING"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(PasteboardX11, WatcherDropsPasswordManagerCopiesAndIgnoresPrimary) {
  State state;
  App app;
  app.services.shell = &shell_;
  app.services.pasteboard = pb_.get();
  app.state = &state;
  ClipWatcher watcher(app, {0ms, 0ms});

  {
    TestOwner secret({{{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}});
    ASSERT_TRUE(count_moves(0));
    EXPECT_TRUE(watcher.poll());
  }
  int64_t with_plain = 0;
  {
    TestOwner plain({{{"UTF8_STRING", "hello"}, {"text/plain", "hello"}}});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(watcher.poll());
    with_plain = pb_->change_count();
  }
  // The owner leaving is a change of its own, announced a moment later.
  ASSERT_TRUE(count_moves(with_plain));
  settle();
  // A selection made with the mouse (PRIMARY) is not a copy.
  int64_t before = pb_->change_count();
  xclip("UTF8_STRING", "selected", "primary");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pb_->change_count(), before);

  std::lock_guard g(shell_.m);
  EXPECT_EQ(shell_.emitted, (std::vector<std::string>{
                                R"(lorvi://clip main {"kind":"text","text":"hello","base64":null,"name":null})"}));
}

// Kept last: GTK stays bound to this test's display.
TEST_F(PasteboardX11, OwnWriteIsCountedBeforeTheWriteReturns) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  int64_t before = pb_->change_count();
  ASSERT_TRUE(pb_->write_text("our paste").ok());
  // No waiting: the change is already in the count the caller records.
  int64_t after = pb_->change_count();
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(pb_->change_count(), after);

  // GTK answers on this thread, so the read runs on another one meanwhile.
  std::optional<std::vector<uint8_t>> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = pb_->data_for_type("UTF8_STRING");
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  reader.join();
  EXPECT_EQ(text(got), "our paste");

  std::vector<uint8_t> rgba(4 * 3 * 4, 128);
  ASSERT_TRUE(pb_->write_image_rgba(rgba, 4, 3).ok());
  EXPECT_EQ(pb_->change_count(), after + 1);
  EXPECT_FALSE(pb_->write_image_rgba(rgba, 5, 3).ok());
}

}  // namespace
