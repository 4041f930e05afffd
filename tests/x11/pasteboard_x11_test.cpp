// The X11 clipboard against real owners on an Xvfb of each test's own: xclip,
// and a small owner of ours (support/clip_owner.h) that offers several targets
// at once, sends large data in INCR parts, answers late, trickles, stops
// half-way or never answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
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
#include "support/clip_owner.h"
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

  // A watcher of this test's clipboard, with no waits of its own, that emits to shell_.
  ClipWatcher watcher() {
    app_.services.shell = &shell_;
    app_.services.pasteboard = pb_.get();
    app_.state = &state_;
    return ClipWatcher(app_, {0ms, 0ms});
  }

  // The payloads the watcher has emitted so far.
  std::vector<std::string> clips() {
    std::lock_guard g(shell_.m);
    std::vector<std::string> out;
    for (auto& e : shell_.emitted) out.push_back(e.substr(e.find('{')));
    return out;
  }

  static std::string text_clip(const std::string& t) {
    return clip_payload_json({"text", t, std::nullopt, std::nullopt});
  }

  // An ordinary copy by an owner of its own, then the watcher's look at it;
  // the owner leaving is a change the watcher consumes too (it yields
  // nothing). Odd copies are texts of 2,500 bytes sent in INCR parts of 1,000
  // bytes, 50 ms apart, so that a stray part of an old transfer meets a read
  // in progress. Returns the text copied.
  std::string copy_and_poll(ClipWatcher& w, const std::string& label, int i) {
    std::string t = label + " " + std::to_string(i);
    OwnerPlan plan;
    if (i % 2) {
      while (t.size() < 2500) t += " and so on";
      plan.incr_chunk = 1000;
      plan.part_delay = 50ms;
    }
    plan.targets = {{"UTF8_STRING", t}};
    int64_t before = pb_->change_count();
    {
      ClipOwner owner(plan);
      EXPECT_TRUE(owner.ok());
      EXPECT_TRUE(count_moves(before));
      settle();
      w.poll();
    }
    settle();
    w.poll();
    return t;
  }

  static std::string text(const std::optional<std::vector<uint8_t>>& b) {
    return b ? std::string(b->begin(), b->end()) : "<none>";
  }

  RecordingShell shell_;
  std::unique_ptr<Pasteboard> pb_;
  State state_;
  App app_;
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

  // A copied FIFO named like a picture: nothing to take, answered at once (the
  // read used to wait for a writer for ever, and the page for its answer).
  auto fifo = dir_ / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start = pb_->change_count();
  xclip("text/uri-list", "file://" + fifo.string() + "\r\n");
  ASSERT_TRUE(count_moves(start));
  auto answered = std::async(std::launch::async, read);
  if (answered.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits on the FIFO";
    int fd = open(fifo.c_str(), O_WRONLY);  // a writer ends the wait
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(answered.get(), "null");
}

TEST_F(PasteboardX11, LargeTransferInIncrParts) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  int64_t start = pb_->change_count();
  ClipOwner owner({.targets = {{"application/x-big", big}}, .incr_chunk = 65536});
  ASSERT_TRUE(count_moves(start));
  EXPECT_EQ(text(pb_->data_for_type("application/x-big")), big);
}

TEST_F(PasteboardX11, OwnerThatNeverAnswersTimesOut) {
  int64_t start = pb_->change_count();
  ClipOwner owner({.targets = {{"UTF8_STRING", "x"}}, .silent = true});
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
    ClipOwner secret({{{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}});
    ASSERT_TRUE(count_moves(0));
    EXPECT_TRUE(watcher.poll());
  }
  int64_t with_plain = 0;
  {
    ClipOwner plain({{{"UTF8_STRING", "hello"}, {"text/plain", "hello"}}});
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

// An owner that sends its first INCR part after the watcher has given up on it
// (2 s without a part) still sends it, and the rest after it. It must not
// land in a later read: every copy that follows arrives as it was copied.
// (With one property for every read, one copy in three was lost.)
TEST_F(PasteboardX11, LateFirstPartSpoilsNoLaterCopy) {
  ClipWatcher w = watcher();
  int64_t before = pb_->change_count();
  ClipOwner late({.targets = {{"UTF8_STRING", std::string(5000, 'L')}},
                  .incr_chunk = 1000,
                  .first_part_delay = 2500ms});
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(count_moves(before));
  settle();
  w.poll();
  EXPECT_TRUE(clips().empty());

  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) want.push_back(text_clip(copy_and_poll(w, "copy after the late one", i)));
  EXPECT_GE(late.parts_sent(), 1) << "the late part never came: the test proves nothing";
  EXPECT_EQ(clips(), want);
}

// An owner that sends a byte every 1.5 s never goes 2 s without a part: the
// read's overall deadline ends it. Meanwhile the change count (which a paste
// reads) answers at once, and the copy made meanwhile is captured next.
TEST_F(PasteboardX11, TricklingOwnerIsCutOffAtTheDeadline) {
  ClipWatcher w = watcher();
  int64_t before = pb_->change_count();
  ClipOwner trickle({.targets = {{"UTF8_STRING", std::string(100, 'T')}},
                     .incr_chunk = 1,
                     .part_delay = 1500ms});
  ASSERT_TRUE(trickle.ok());
  ASSERT_TRUE(count_moves(before));
  settle();
  auto polled = std::async(std::launch::async, [&] { return w.poll(); });
  for (auto end = std::chrono::steady_clock::now() + 5s;
       trickle.parts_sent() < 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(trickle.parts_sent(), 1);

  int64_t during = pb_->change_count();
  {
    ClipOwner meanwhile({.targets = {{"UTF8_STRING", "copied meanwhile"}}});
    ASSERT_TRUE(count_moves(during));
    // The count moved while the read was still going on: it did not wait for it.
    EXPECT_EQ(polled.wait_for(0s), std::future_status::timeout);
    // Bounded whatever happens: the read gives up at its deadline.
    ASSERT_EQ(polled.wait_for(20s), std::future_status::ready);
    EXPECT_LT(trickle.parts_sent(), 10);
    EXPECT_TRUE(clips().empty());
    w.poll();
  }
  EXPECT_EQ(clips(), std::vector<std::string>{text_clip("copied meanwhile")});
  std::string next = copy_and_poll(w, "and the one after", 1);
  EXPECT_EQ(clips().back(), text_clip(next));
}

// A text too long to keep is read only until that is known: a few parts, not
// the whole megabyte. The owner, still sending, spoils no later copy (a piece
// of "BBBB" used to be stored in place of the next copy).
TEST_F(PasteboardX11, TooLongTextIsCutShortAndSpoilsNothing) {
  ClipWatcher w = watcher();
  std::vector<std::string> want;
  for (bool announced : {false, true}) {
    int64_t before = pb_->change_count();
    ClipOwner big({.targets = {{"UTF8_STRING", std::string(1 << 20, 'B')}},
                   .incr_chunk = 4096,
                   .announce_size = announced});
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(count_moves(before));
    settle();
    w.poll();
    EXPECT_EQ(clips(), want);
    // 20,000 bytes take five parts of 4096; an announced size takes none.
    EXPECT_LE(big.parts_sent(), announced ? 1 : 7);
    for (int i = 0; i < 4; ++i) want.push_back(text_clip(copy_and_poll(w, "short copy", i)));
  }
  EXPECT_EQ(clips(), want);
  // The same text all at once (no INCR) is not read at all.
  std::string whole(30000, 'W');
  xclip("UTF8_STRING", whole);
  settle();
  w.poll();
  EXPECT_EQ(clips(), want);
  // The page's Paste takes it whole.
  EXPECT_EQ(text(pb_->data_for_type("UTF8_STRING")), whole);
}

// An owner that stops half-way, and one that answers only after the watcher
// has given up: each change yields nothing, and the copies that follow arrive
// as they were copied.
TEST_F(PasteboardX11, StalledAndLateOwnersSpoilNoLaterCopy) {
  ClipWatcher w = watcher();
  std::vector<std::string> want;
  OwnerPlan stalls{.targets = {{"UTF8_STRING", std::string(10000, 'S')}}, .incr_chunk = 1000, .stop_after_parts = 3};
  OwnerPlan late{.targets = {{"UTF8_STRING", "the late answer"}}, .answer_delay = 2500ms};
  int round = 0;
  for (const OwnerPlan& plan : {stalls, late}) {
    int64_t before = pb_->change_count();
    ClipOwner bad(plan);
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(count_moves(before));
    settle();
    w.poll();
    EXPECT_TRUE(clips() == want) << "round " << round;
    for (int i = 0; i < 4; ++i) want.push_back(text_clip(copy_and_poll(w, "round " + std::to_string(round) + " copy", i)));
    ++round;
  }
  EXPECT_EQ(clips(), want);
}

// Kept last: GTK stays bound to this test's display.
TEST_F(PasteboardX11, OwnWriteIsCountedBeforeTheWriteReturnsAndWaitsForNoRead) {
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

  // A paste while the watcher is stuck with an owner that trickles: the write
  // and the count it records do not wait for the read.
  ClipWatcher w = watcher();
  int64_t count = pb_->change_count();
  ClipOwner trickle({.targets = {{"UTF8_STRING", std::string(100, 'T')}}, .incr_chunk = 1, .part_delay = 1500ms});
  ASSERT_TRUE(count_moves(count));
  settle();
  auto polled = std::async(std::launch::async, [&] { return w.poll(); });
  for (auto end = std::chrono::steady_clock::now() + 5s;
       trickle.parts_sent() < 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(trickle.parts_sent(), 1);
  count = pb_->change_count();
  ASSERT_TRUE(pb_->write_text("pasted during a stalled read").ok());
  EXPECT_EQ(pb_->change_count(), count + 1);
  EXPECT_EQ(polled.wait_for(0s), std::future_status::timeout) << "the read ended before the paste: proves nothing";
  ASSERT_EQ(polled.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(clips().empty());
}

}  // namespace
