// The clipboard watcher's filters and loop, driven through the fake pasteboard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "clip/watcher.h"
#include "media/image.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Harness {
  FakeShell shell;
  FakePasteboard pasteboard;
  State state;
  App app;
  Harness() {
    app.services.shell = &shell;
    app.services.pasteboard = &pasteboard;
    app.state = &state;
  }
  // Payloads emitted so far, as JSON text.
  std::vector<std::string> clips() {
    std::vector<std::string> out;
    for (auto& e : shell.emitted()) {
      EXPECT_EQ(e.event, "lorvi://clip");
      EXPECT_EQ(e.target, "main");
      out.push_back(e.payload);
    }
    return out;
  }
};

std::string text_json(const std::string& text) { return clip_payload_json({"text", text, std::nullopt, std::nullopt}); }
std::string image_json(const Bytes& b, const std::string& name) {
  return clip_payload_json({"image", std::nullopt, base64_encode(b.data(), b.size()), name});
}

RgbaImage tiny_image(uint8_t red) {
  RgbaImage img{3, 2, std::vector<uint8_t>(3 * 2 * 4, 255)};
  img.pixels[0] = red;
  return img;
}
Bytes tiny_png(uint8_t red = 9) { return encode_png(tiny_image(red)).value(); }

// A small big-endian TIFF written by hand: 3 x 2 RGB, uncompressed, one strip.
Bytes tiny_tiff() {
  Bytes t = {'M', 'M', 0, 42, 0, 0, 0, 8};
  const int entries = 8;
  uint32_t data_at = 8 + 2 + entries * 12 + 4;
  auto u16 = [&](uint32_t v) { t.push_back(uint8_t(v >> 8)), t.push_back(uint8_t(v)); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) u16(value), u16(0);
    else u32(value);
  };
  u16(entries);
  entry(256, 3, 3);         // width
  entry(257, 3, 2);         // height
  entry(258, 3, 8);         // bits per sample (one value stands for all three)
  entry(262, 3, 2);         // RGB
  entry(273, 4, data_at);   // strip offset
  entry(277, 3, 3);         // samples per pixel
  entry(278, 3, 2);         // rows per strip
  entry(279, 4, 18);        // strip byte count
  u32(0);
  for (int i = 0; i < 6; ++i) t.push_back(uint8_t(i * 40)), t.push_back(7), t.push_back(200);
  return t;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("lorvi-clip-test-" + std::to_string(getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // A file of the given size (sparse: reads as zeros).
  std::string file(const std::string& name, uintmax_t size) {
    auto p = path / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p.string();
  }
};

std::string file_url(const std::string& path) {
  std::string out = "file://";
  for (char c : path) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

}  // namespace

TEST(ClipPayload, CompactJsonInFixedKeyOrder) {
  EXPECT_EQ(text_json(" a\"b\n"), R"({"kind":"text","text":" a\"b\n","base64":null,"name":null})");
  Bytes pic = {0xfb, 0xff, 0x00};
  EXPECT_EQ(image_json(pic, "clip.png"), R"({"kind":"image","text":null,"base64":"+/8A","name":"clip.png"})");
}

TEST(ClipFilters, FilePathsFromUriList) {
  auto paths = pasteboard_file_paths(
      "# copied\r\nfile:///tmp/a%20b.png\r\nhttp://example.org/x.png\r\nfile://localhost/tmp/c.gif\r\n"
      "file://otherhost/tmp/d.png\r\nfile:/tmp/e.jpg\r\nfile:///tmp/bad%zz.png\r\nfile:///tmp/nul%00.png\r\n"
      "FILE:///tmp/%C3%A9.webp");
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.gif", "/tmp/e.jpg", "/tmp/\xC3\xA9.webp"}));
}

TEST(ClipFilters, PictureFileNames) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/x/photo.JPEG", "clip.jpg"}, {"/x/a.jpg", "clip.jpg"},   {"/x/a.Png", "clip.png"},
      {"/x/a.gif", "clip.gif"},      {"/x/a.webp", "clip.webp"}, {"/x/a.pdf", std::nullopt},
      {"/x/png", std::nullopt},      {"/x/.png", std::nullopt},  {"/x/a.tar.png", "clip.png"},
      {"/x.png/a", std::nullopt},    {"/x/a.\xff", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(picture_file_name(c.path), c.name) << c.path;
}

// What one change of the clipboard yields: the payload sent, or nothing.
TEST(ClipWatcher, WhatEachChangeYields) {
  TempDir dir;
  std::string jpeg_exact = dir.file("holiday photo.JPEG", kMaxClipPictureBytes);
  std::string jpeg_over = dir.file("big.jpeg", kMaxClipPictureBytes + 1);
  std::string pdf = dir.file("doc.pdf", 10);
  std::string gif = dir.file("anim.gif", 5);
  Bytes exact_bytes(kMaxClipPictureBytes, 0);
  Bytes gif_bytes(5, 0);
  Bytes png = tiny_png();
  auto tiff_png = encode_png(decode_image(tiny_tiff().data(), tiny_tiff().size()).value()).value();

  std::string ascii20000(20000, 'a'), two_byte_10000;
  for (int i = 0; i < 10000; ++i) two_byte_10000 += "\xC3\xA9";
  std::string long_with_code = "Your code is 123456. " + std::string(400, 'x');
  const std::string none;

  using Items = std::map<std::string, Bytes>;
  struct Case {
    const char* what;
    Items items;
    std::string expect;  // payload JSON, empty for nothing
  } cases[] = {
      {"plain text", {{"UTF8_STRING", bytes("hello")}}, text_json("hello")},
      {"white space and line breaks kept", {{"UTF8_STRING", bytes("  two\nlines \t")}}, text_json("  two\nlines \t")},
      {"text of exactly 20000 bytes", {{"UTF8_STRING", bytes(ascii20000)}}, text_json(ascii20000)},
      {"text of 20001 bytes", {{"UTF8_STRING", bytes(ascii20000 + "a")}}, none},
      {"10000 two-byte characters", {{"UTF8_STRING", bytes(two_byte_10000)}}, text_json(two_byte_10000)},
      {"10001 two-byte characters", {{"UTF8_STRING", bytes(two_byte_10000 + "\xC3\xA9")}}, none},
      {"blank", {{"UTF8_STRING", bytes(" \t\r\n")}}, none},
      {"no-break and ideographic spaces", {{"UTF8_STRING", bytes("\xC2\xA0\xE3\x80\x80\xE2\x80\xAF")}}, none},
      {"blank text next to a picture", {{"UTF8_STRING", bytes("  ")}, {"image/png", png}}, none},
      {"over-long text next to a picture", {{"UTF8_STRING", bytes(ascii20000 + "a")}, {"image/png", png}}, none},
      {"text that is not UTF-8", {{"UTF8_STRING", bytes("caf\xE9")}}, none},
      {"text under the other UTF-8 name", {{"text/plain;charset=utf-8", bytes("hi")}}, text_json("hi")},
      // marker types
      {"concealed", {{"UTF8_STRING", bytes("pw")}, {"org.nspasteboard.ConcealedType", {}}}, none},
      {"transient", {{"UTF8_STRING", bytes("pw")}, {"org.nspasteboard.TransientType", {}}}, none},
      {"auto-generated", {{"UTF8_STRING", bytes("pw")}, {"org.nspasteboard.AutoGeneratedType", {}}}, none},
      {"password manager", {{"UTF8_STRING", bytes("pw")}, {"com.agilebits.onepassword", {}}}, none},
      {"KeePassXC hint", {{"UTF8_STRING", bytes("pw")}, {"x-kde-passwordManagerHint", bytes("secret")}}, none},
      {"marker compared exactly", {{"UTF8_STRING", bytes("pw")}, {"x-kde-passwordmanagerhint", {}}}, text_json("pw")},
      // one-time codes
      {"bare number", {{"UTF8_STRING", bytes("482913")}}, none},
      {"bare number in spaces", {{"UTF8_STRING", bytes("  4829 \n")}}, none},
      {"code word then number", {{"UTF8_STRING", bytes("Your verification CODE: 48291377")}}, none},
      {"PIN then number", {{"UTF8_STRING", bytes("pin = 4821 (valid 5 min)")}}, none},
      {"passcode then number", {{"UTF8_STRING", bytes("Passcode for login is 123456")}}, none},
      {"number then is your", {{"UTF8_STRING", bytes("123456 is your Lorvi sign-in number")}}, none},
      {"number then code", {{"UTF8_STRING", bytes("G-482913 is the Google code")}}, none},
      {"Arabic-Indic digits", {{"UTF8_STRING", bytes("\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5")}}, none},
      {"Arabic-Indic code in a message", {{"UTF8_STRING", bytes("code \xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4")}}, none},
      {"numbers too short or too long", {{"UTF8_STRING", bytes("code 123 or 123456789")}},
       text_json("code 123 or 123456789")},
      {"digits then a line feed then text", {{"UTF8_STRING", bytes("1234\nabc")}}, text_json("1234\nabc")},
      {"code in a text over 400 characters", {{"UTF8_STRING", bytes(long_with_code)}}, text_json(long_with_code)},
      // Lorvi's own secrets (the code is a real one: its last two symbols are its check)
      {"recovery code", {{"UTF8_STRING", bytes("008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN3")}}, none},
      {"recovery code in lower case with spaces", {{"UTF8_STRING", bytes(" 008j 4ct4 ank7 f24s naxw sqfe zwn3\n")}},
       none},
      {"recovery code without dashes, O for 0", {{"UTF8_STRING", bytes("OO8J4CT4ANK7F24SNAXWSQFEZWN3")}}, none},
      {"28 symbols with a wrong check", {{"UTF8_STRING", bytes("008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN4")}},
       text_json("008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN4")},
      {"a sentence around a code", {{"UTF8_STRING", bytes("ref 008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN3 ok")}},
       text_json("ref 008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN3 ok")},
      {"recovery kit text", {{"UTF8_STRING", bytes("Lorvi Recovery Kit\n\nAccount: abc\nRecovery code: x\n")}}, none},
      {"the kit's code line alone",
       {{"UTF8_STRING", bytes("Account: AbCdEfGhIjKlMnOpQrStUv\nRecovery code: 008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN3")}}, none},
      {"kit QR text", {{"UTF8_STRING", bytes("lorvi:recover:AbCdEfGhIjKlMnOpQrStUv:008J4CT4ANK7F24SNAXWSQFEZWN3")}}, none},
      {"link code", {{"UTF8_STRING", bytes("  lorvi:link:c2Vzc2lvbi1pZA:key:key\n")}}, none},
      {"the word Lorvi is kept", {{"UTF8_STRING", bytes("Lorvi link: see the kit")}}, text_json("Lorvi link: see the kit")},
      // copied files
      {"JPEG file of exactly 15 MiB", {{"text/uri-list", bytes(file_url(jpeg_exact) + "\r\n")}},
       image_json(exact_bytes, "clip.jpg")},
      {"JPEG file one byte larger", {{"text/uri-list", bytes(file_url(jpeg_over))}}, none},
      {"PDF file, no fall-back to picture data", {{"text/uri-list", bytes(file_url(pdf))}, {"image/png", png}}, none},
      {"only the first file counts", {{"text/uri-list", bytes(file_url(pdf) + "\r\n" + file_url(gif))}}, none},
      {"a missing file", {{"text/uri-list", bytes("file:///nonexistent/x.png")}}, none},
      {"GIF file", {{"text/uri-list", bytes(file_url(gif))}}, image_json(gif_bytes, "clip.gif")},
      {"text wins over a file", {{"UTF8_STRING", bytes("a.gif")}, {"text/uri-list", bytes(file_url(gif))}},
       text_json("a.gif")},
      // picture data
      {"PNG data", {{"image/png", png}}, image_json(png, "clip.png")},
      {"TIFF data becomes PNG", {{"image/tiff", tiny_tiff()}}, image_json(tiff_png, "clip.png")},
      {"broken PNG, TIFF offered too", {{"image/png", bytes("\x89PNG\r\n\x1a\nxx")}, {"image/tiff", tiny_tiff()}},
       image_json(tiff_png, "clip.png")},
      {"broken TIFF", {{"image/tiff", bytes("II*\0garbage")}}, none},
      {"nothing readable", {{"application/x-thing", bytes("x")}}, none},
  };
  for (auto& c : cases) {
    Harness h;
    ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    h.pasteboard.set_content(c.items);
    EXPECT_TRUE(w.poll()) << c.what;
    auto clips = h.clips();
    if (c.expect.empty()) EXPECT_TRUE(clips.empty()) << c.what;
    else EXPECT_EQ(clips, std::vector<std::string>{c.expect}) << c.what;
  }
}

// A copied file is read only when it is a regular file after following links:
// a FIFO or a device named like a picture is never opened for a read that
// could wait for ever (a FIFO used to hang the watcher) or never end.
TEST(ClipWatcher, CopiedFileThatIsNotARegularFileYieldsNothing) {
  TempDir dir;
  std::string gif = dir.file("real.gif", 5);
  auto path = [&](const char* name) { return (dir.path / name).string(); };
  ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
  fs::create_symlink(path("pipe.png"), path("link to pipe.png"));
  fs::create_symlink("/dev/zero", path("zero.png"));
  fs::create_symlink("/dev/null", path("null.png"));
  fs::create_directories(path("folder.png"));
  fs::create_symlink(gif, path("link to real.gif"));

  struct Case {
    const char* name;
    std::string expect;
  } cases[] = {
      {"pipe.png", ""},   {"link to pipe.png", ""}, {"zero.png", ""}, {"null.png", ""}, {"folder.png", ""},
      {"link to real.gif", image_json(Bytes(5, 0), "clip.gif")},
  };
  for (auto& c : cases) {
    Harness h;
    ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    h.pasteboard.set_content({{"text/uri-list", bytes(file_url(path(c.name)))}});
    // Bounded: should the read wait on the FIFO after all, a writer comes
    // along to end it and the case fails.
    auto polled = std::async(std::launch::async, [&] { return w.poll(); });
    if (polled.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read waits";
      int fd = ::open(path("pipe.png").c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(polled.get()) << c.name;
    auto clips = h.clips();
    if (c.expect.empty()) EXPECT_TRUE(clips.empty()) << c.name;
    else EXPECT_EQ(clips, std::vector<std::string>{c.expect}) << c.name;
  }
  // Past the read's deadline a file is not read at all.
  EXPECT_EQ(read_picture_file(gif, std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_EQ(read_picture_file(gif, read_deadline_from_now()), Bytes(5, 0));
}

// The watcher asks for no more text than it can keep; a text that is too long,
// or that the owner does not send in time, ends the change with nothing else
// read. The page's Paste takes a text of any length.
TEST(ClipWatcher, TextIsReadNoFurtherThanWhatCanBeKept) {
  using Reads = std::vector<std::pair<std::string, size_t>>;
  std::string huge(1 << 20, 'B');
  {
    Harness h;
    ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    h.pasteboard.set_content({{"UTF8_STRING", bytes(huge)}, {"image/png", tiny_png()}});
    w.poll();
    EXPECT_TRUE(h.clips().empty());
    EXPECT_EQ(h.pasteboard.reads, (Reads{{"UTF8_STRING", kMaxClipTextBytes}}));
  }
  {
    Harness h;
    ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    h.pasteboard.outcomes["UTF8_STRING"] = ReadOutcome::Abandoned;
    h.pasteboard.set_content({{"UTF8_STRING", bytes("late")}, {"image/png", tiny_png()}});
    w.poll();
    EXPECT_TRUE(h.clips().empty());
    EXPECT_EQ(h.pasteboard.reads, (Reads{{"UTF8_STRING", kMaxClipTextBytes}}));
    // The next change is read as usual.
    h.pasteboard.outcomes.clear();
    h.pasteboard.set_text("next");
    w.poll();
    EXPECT_EQ(h.clips(), std::vector<std::string>{text_json("next")});
  }
  {
    Harness h;
    h.pasteboard.set_content({{"UTF8_STRING", bytes(huge)}});
    auto got = read_clipboard_for_page(h.pasteboard);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, huge);
    EXPECT_EQ(h.pasteboard.reads, (Reads{{"UTF8_STRING", kMaxClipboardBytes}}));
  }
}

TEST(ClipWatcher, PictureSentAgainOnlyAfterACapturedText) {
  struct Case {
    const char* between;  // copied between two copies of the same picture; null: nothing
    size_t sent;          // pictures and texts that arrive
  } cases[] = {{nullptr, 1}, {"some text", 3}, {"482913", 1}, {"   ", 1}};
  for (auto& c : cases) {
    Harness h;
    ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    h.pasteboard.set_content({{"image/png", tiny_png()}});
    w.poll();
    if (c.between) {
      h.pasteboard.set_text(c.between);
      w.poll();
    }
    h.pasteboard.set_content({{"image/png", tiny_png()}});
    w.poll();
    EXPECT_EQ(h.clips().size(), c.sent) << (c.between ? c.between : "nothing");
  }
  // A different picture is sent.
  Harness h;
  ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  h.pasteboard.set_content({{"image/png", tiny_png(1)}});
  w.poll();
  h.pasteboard.set_content({{"image/png", tiny_png(2)}});
  w.poll();
  EXPECT_EQ(h.clips().size(), 2u);
}

TEST(ClipWatcher, SkipsStartContentPausedCopiesAndOwnPastes) {
  Harness h;
  h.pasteboard.set_text("there before the start");
  ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  EXPECT_FALSE(w.poll());

  h.state.capture_paused = true;
  h.pasteboard.set_text("copied while paused");
  EXPECT_TRUE(w.poll());
  h.state.capture_paused = false;
  EXPECT_FALSE(w.poll());  // consumed while paused: never arrives later

  ASSERT_TRUE(h.pasteboard.write_text("our own paste").ok());
  h.state.own_change_count = h.pasteboard.change_count();
  EXPECT_TRUE(w.poll());
  EXPECT_TRUE(h.clips().empty());

  h.pasteboard.set_text("after");
  w.poll();
  EXPECT_EQ(h.clips(), std::vector<std::string>{text_json("after")});
}

// Tells when the watcher has looked at the count.
class WatchedPasteboard : public FakePasteboard {
 public:
  int64_t change_count() override {
    int64_t c = FakePasteboard::change_count();
    looked = true;
    return c;
  }
  std::atomic<bool> looked{false};
};

TEST(ClipWatcher, OwnPasteRecordedDuringTheWaitIsSkipped) {
  // The paste task stores its count right after its write; a poll that saw the
  // change just before that store must still drop it.
  Harness h;
  WatchedPasteboard pb;
  h.app.services.pasteboard = &pb;
  ClipWatcher w(h.app, {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)});
  ASSERT_TRUE(pb.write_text("our own paste").ok());
  pb.looked = false;
  std::thread recorder([&] {
    while (!pb.looked) std::this_thread::yield();
    h.state.own_change_count = pb.FakePasteboard::change_count();
  });
  EXPECT_TRUE(w.poll());
  recorder.join();
  EXPECT_TRUE(h.clips().empty());
}

TEST(ClipWatcher, LoopDeliversCopiesMadeAfterItStarted) {
  Harness h;
  WatchedPasteboard pb;
  h.app.services.pasteboard = &pb;
  pb.set_text("before");
  std::atomic<bool> stop{false};
  std::thread loop([&] { watch_clipboard(h.app, {std::chrono::milliseconds(20), std::chrono::milliseconds(5)}, &stop); });
  // Copy only once the loop has taken its starting count, however late its thread runs.
  while (!pb.looked) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pb.set_text("after");
  for (int i = 0; i < 400 && h.clips().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // and nothing more arrives
  stop = true;
  loop.join();
  EXPECT_EQ(h.clips(), std::vector<std::string>{text_json("after")});
}

TEST(ClipWatcher, LoopWakesOnTheChangeNotAtTheNextPoll) {
  // A poll interval far longer than the test: only the change itself can wake it.
  Harness h;
  std::atomic<bool> stop{false};
  std::thread loop([&] { watch_clipboard(h.app, {std::chrono::seconds(3), std::chrono::milliseconds(0)}, &stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto copied = std::chrono::steady_clock::now();
  h.pasteboard.set_text("woken");
  while (h.clips().empty() && std::chrono::steady_clock::now() - copied < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bool woke_early = !h.clips().empty();
  stop = true;
  h.pasteboard.set_text("wakes the loop so it sees stop");
  loop.join();
  EXPECT_TRUE(woke_early);
  EXPECT_EQ(h.clips().front(), text_json("woken"));
}

TEST(ClipWatcher, WithoutAPasteboardReturnsAtOnce) {
  // Where there is no clipboard to watch the thread ends instead of polling
  // nothing forever.
  Harness& h = *new Harness;  // kept: a watcher that does not end still uses it
  h.app.services.pasteboard = nullptr;
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([&h, ended] {
    clipboard_watcher(h.app);
    ended->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the watcher is still running";
  EXPECT_TRUE(h.shell.emitted().empty());
  delete &h;
}
