// Quick Pick: opening and closing the window `pick`, and pasting the chosen
// text or picture into the application that was in front when it opened.
#include "quickpick/quick_pick.h"

#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "media/image.h"
#include "app/runtime.h"
#include "platform/desktop.h"

namespace lorvi {
namespace {

constexpr const char* kPickLabel = "pick";
constexpr const char* kClipboardError = "Lorvi couldn't use the clipboard";
constexpr auto kActivationWait = std::chrono::milliseconds(150);

struct PasteArgs {
  std::optional<std::string> text, base64, name;
};

// Reads one optional string argument; absent and null both count as not given.
Status read_optional_string(const nlohmann::json& args, const char* key, std::optional<std::string>& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_string())
    return Error{std::string("invalid args `") + key + "` for command `pick_paste`: invalid type: " +
                 it->type_name() + ", expected a string"};
  out = it->get<std::string>();
  return {};
}

Result<PasteArgs> parse_args(std::string_view args_json) {
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !(args.is_object() || args.is_null()))
    return Error{"invalid args for command `pick_paste`: expected an object"};
  PasteArgs out;
  if (args.is_null()) return out;
  for (auto [key, slot] : {std::pair{"text", &out.text}, {"base64", &out.base64}, {"name", &out.name}}) {
    Status s = read_optional_string(args, key, *slot);
    if (!s.ok()) return Error{s.error()};
  }
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why a text is not canonical, padded standard base64, in the words the page
// shows: the first stray byte, a length that leaves a lone 6-bit symbol, a last
// symbol with bits left over, or the wrong amount of padding.
std::string base64_fault(std::string_view in) {
  size_t data = 0;
  while (data < in.size() && base64_value(in[data]) >= 0) ++data;
  for (size_t i = data; i < in.size(); ++i) {
    unsigned char c = in[i];
    // Padding may only follow the data and must run to the end.
    if (c != '=')
      return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
  }
  size_t pad = in.size() - data;
  if (pad && data % 4 == 0) return "Invalid symbol 61, offset " + std::to_string(data) + ".";
  if (data % 4 == 1) return "Invalid input length: " + std::to_string(in.size());
  if (data % 4 >= 2) {
    unsigned char last = in[data - 1];
    int spare_bits = data % 4 == 2 ? 0x0F : 0x03;
    if (base64_value(last) & spare_bits)
      return "Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(data - 1) + ".";
  }
  size_t want = data % 4 == 0 ? 0 : 4 - data % 4;
  if (pad != want) return "Invalid padding";
  return "";
}

Result<std::vector<uint8_t>> decode_base64(const std::string& in) {
  std::vector<uint8_t> out(in.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == in.data() + in.size()) {
    out.resize(len);
    return out;
  }
  std::string fault = base64_fault(in);
  return Error{fault.empty() ? kClipboardError : fault};
}

// The paste's content onto the clipboard. Any failure is the
// clipboard error, except undecodable base64, which says what is wrong with it.
Status write_content(App& app, const PasteArgs& args) {
  Pasteboard* pb = app.services.pasteboard;
  if (args.text) {
    if (!pb || !pb->write_text(*args.text).ok()) return Error{kClipboardError};
    return {};
  }
  if (!args.base64) return Error{kClipboardError};
  auto bytes = decode_base64(*args.base64);
  if (!bytes.ok()) return Error{bytes.error()};
  auto image = decode_image(bytes->data(), bytes->size());
  if (!image.ok() || image->width <= 0 || image->height <= 0 ||
      image->pixels.size() != size_t(image->width) * size_t(image->height) * 4)
    return Error{kClipboardError};
  if (!pb || !pb->write_image_rgba(image->pixels, image->width, image->height).ok()) return Error{kClipboardError};
  return {};
}

// The body of the paste task; answers the JSON text of its result or an error.
Result<std::string> run_pick_paste(App& app, std::string_view args_json) {
  auto args = parse_args(args_json);
  if (!args.ok()) return Error{args.error()};

  Shell& shell = app.shell();
  if (shell.has_window(kPickLabel)) shell.hide(kPickLabel);  // queued; whatever follows

  Status written = write_content(app, *args);
  if (!written.ok()) return Error{written.error()};

  State& state = state_lookup(app);
  // The watcher skips the change this count names: our own write is no clip.
  state.own_change_count.store(app.services.pasteboard->change_count(), std::memory_order_relaxed);

  std::optional<FrontApp> target = state.previous_app.get();
  if (!target) return std::string("false");

  Desktop* desktop = app.services.desktop;
  // An application that has quit is not activated; the keystroke still goes to
  // whatever is in front.
  if (desktop) desktop->activate(*target);
  delay(app.runtime(), kActivationWait);
  if (!desktop || !desktop->send_paste().ok()) return std::string("false");
  return std::string("true");
}

}  // namespace

void handle_hotkey(App& app, GlobalShortcut::KeyState state) {
  State& s = state_lookup(app);
  if (state == GlobalShortcut::KeyState::Released) {
    s.hotkey_held = false;
    return;
  }
  // A press while the key is already down is auto-repeat.
  if (s.hotkey_held.exchange(true)) return;
  toggle_quick_pick(app);
}

void toggle_quick_pick(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kPickLabel)) return;
  auto visible = shell.is_visible(kPickLabel);
  if (visible.ok() && visible.value()) {
    shell.hide(kPickLabel);
    return;
  }
  std::optional<FrontApp> front;
  if (app.services.desktop) front = app.services.desktop->frontmost();
  state_lookup(app).previous_app.set(front);
  shell.center(kPickLabel);
  shell.show(kPickLabel);
  shell.focus(kPickLabel);
  shell.emit("lorvi://pick-open", "null", kPickLabel);
}

void hide_pick_on_blur(App& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::FocusLost) return;
  // Pressing the hotkey while pick has the focus grabs the keyboard, which
  // tells pick it lost the focus although the focus never moved. Hiding then
  // would make the hotkey's own toggle show pick again at once.
  Desktop* desktop = app.services.desktop;
  uint64_t pick = app.shell().native_window_id(kPickLabel);
  if (desktop && pick && desktop->focus_within(pick)) return;
  app.shell().hide(kPickLabel);
}

void pick_paste(App& app, std::string_view args_json, CommandReply reply) {
  App* a = &app;  // the application handle lives as long as the process
  app.runtime().spawn([a, args = std::string(args_json), reply = std::move(reply)]() mutable {
    auto result = run_pick_paste(*a, args);
    bool ok = result.ok();
    std::string answer = ok ? result.value() : result.error();
    a->shell().run_on_main([reply = std::move(reply), ok, answer = std::move(answer)] { reply(ok, answer); });
  });
}

}  // namespace lorvi
