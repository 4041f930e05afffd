#pragma once
// The clipboard watcher: notices every change of the clipboard, reads what was
// copied (text, a copied picture file or picture data), drops what must not be
// kept (secrets, one-time codes, our own pastes, blanks, oversized content) and
// announces the rest to the page in `main` as lorvi://clip.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace lorvi {

inline constexpr const char* kClipEvent = "lorvi://clip";
inline constexpr size_t kMaxClipTextBytes = 20000;           // a text of exactly this size is kept
inline constexpr uint64_t kMaxClipPictureBytes = 15728640;   // 15 MiB, inclusive, for files and PNGs
inline constexpr size_t kMaxCodeTestScalars = 400;           // longer texts are never code-tested

// The payload of lorvi://clip.
struct ClipPayload {
  std::string kind;                   // "text" or "image"
  std::optional<std::string> text;    // text captures: exactly as copied
  std::optional<std::string> base64;  // picture captures: standard padded base64
  std::optional<std::string> name;    // picture captures: "clip.<ext>"
  bool operator==(const ClipPayload&) const = default;
};

// Compact JSON with kind, text, base64, name in that order (absent values null).
std::string clip_payload_json(const ClipPayload& payload);

// ---- filters, each on its own so they can be checked directly

// Clipboard types that mark content as secret or not meant to be kept
// (concealed, transient, auto-generated, password managers).
bool is_marker_type(std::string_view type);
bool has_marker_type(const std::vector<std::string>& types);
bool is_valid_utf8(std::string_view text);
// True when the text is empty or only Unicode white space. Expects valid UTF-8.
bool is_blank(std::string_view text);
size_t count_scalars(std::string_view utf8);
// The one-time-code test: texts of at most 400 scalar values that look like a
// verification code. Expects valid UTF-8.
bool looks_like_one_time_code(std::string_view text);
// Lorvi's own secrets, never kept as clips: a recovery kit's text, its QR text
// ("lorvi:recover:..."), a recovery code on its own (28 symbols of the recovery
// alphabet with the right check, dashes, spaces, lower case and the look-alikes
// I, L and O allowed) and a device-link code ("lorvi:link:...").
bool looks_like_lorvi_secret(std::string_view text);
// The local paths of the file: URLs in a text/uri-list, in order, percent-decoded.
std::vector<std::string> pasteboard_file_paths(std::string_view uri_list);
// The picture name for a copied file ("clip.jpg" for x.JPEG), or nothing when the
// extension is not one of gif, png, jpg, jpeg, webp.
std::optional<std::string> picture_file_name(const std::filesystem::path& path);
// Stable 64-bit hash of a picture's base64 text, for sending a picture only once.
uint64_t picture_hash(std::string_view base64);
std::string base64_encode(const uint8_t* data, size_t size);

// Reads the clipboard as it is now (types: what it offers) and turns it into a
// payload: text first (blank, oversized or broken text ends it), then the first
// copied file, then picture data. Marker types and one-time codes are not
// judged here. Nothing is read after the deadline, and a read the owner does
// not finish by then ends the attempt.
std::optional<ClipPayload> read_clip(Pasteboard& pasteboard, const std::vector<std::string>& types,
                                     ReadDeadline deadline = read_deadline_from_now());
// The clipboard's text from the first text target offered that the watcher
// reads (UTF8_STRING, then text/plain;charset=utf-8), as sent, read no further
// than max_bytes (TooLarge past it); Absent when none is offered.
ClipboardData read_clip_text(Pasteboard& pasteboard, const std::vector<std::string>& types, size_t max_bytes,
                             ReadDeadline deadline);
// What the page's Paste takes from the clipboard, read as the watcher reads
// it: a text that is not blank (of any length up to kMaxClipboardBytes, code
// or not), else a copied picture file or picture data; nothing when there is
// neither or the owner does not answer in time.
std::optional<ClipPayload> read_clipboard_for_page(Pasteboard& pasteboard);
// A copied picture file's bytes: only a regular file (after following links)
// of at most kMaxClipPictureBytes, opened without waiting (a FIFO or a device
// is never read) and read no later than the deadline; nothing otherwise.
std::optional<std::vector<uint8_t>> read_picture_file(const std::string& path, ReadDeadline deadline);

struct WatcherTimings {
  // The longest wait for a change: the watcher wakes as soon as the clipboard
  // announces one, and looks at the count at least this often anyway.
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds settle{120};  // after a change is seen, before reading
};

// The watcher's own state between polls: the last change count consumed and the
// hash of the last picture sent.
class ClipWatcher {
 public:
  // Takes the current count: what is on the clipboard now is never captured.
  explicit ClipWatcher(App& app, WatcherTimings timings = {});
  // One look at the change count. When it moved, the change is consumed and
  // handled (possibly emitting lorvi://clip); returns whether it moved.
  bool poll();
  // Waits until the clipboard announces a change not yet consumed, or for the
  // poll interval at most.
  void wait();

 private:
  App& app_;
  Pasteboard& pasteboard_;
  WatcherTimings timings_;
  int64_t last_count_ = 0;
  uint64_t last_picture_ = 0;
};

// Waits and polls until stop is set (or forever when stop is null).
void watch_clipboard(App& app, WatcherTimings timings, const std::atomic<bool>* stop);

// Watches the clipboard forever on the calling thread and emits lorvi://clip to main.
// Returns at once when there is no pasteboard.
void clipboard_watcher(App& app);

}  // namespace lorvi
