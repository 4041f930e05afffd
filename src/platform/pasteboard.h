#pragma once
// The system clipboard (on X11 the CLIPBOARD selection, never PRIMARY).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lorvi {

// The moment by which a read of the clipboard gives up, whatever the owner does.
using ReadDeadline = std::chrono::steady_clock::time_point;

// How long one read of the clipboard (its types and the data of one change) may take.
inline constexpr std::chrono::milliseconds kClipboardReadTime{4000};
// The most a read takes of one type when the caller sets no smaller limit.
inline constexpr size_t kMaxClipboardBytes = 256u * 1024 * 1024;

// What became of a read of one type.
enum class ReadOutcome {
  Ok,         // `bytes` is the whole content, in the asked type
  Absent,     // not offered, refused, or answered in another type
  TooLarge,   // longer than the caller's limit: the transfer was stopped there
  Abandoned,  // the owner did not answer or finish in time: given up
};

struct ClipboardData {
  ReadOutcome outcome = ReadOutcome::Absent;
  std::vector<uint8_t> bytes;  // only with Ok
};

inline ReadDeadline read_deadline_from_now() { return std::chrono::steady_clock::now() + kClipboardReadTime; }

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // A count that moves whenever the clipboard's content changes. Reading it
  // costs no request to the display server and never waits for a read.
  virtual int64_t change_count() = 0;
  // Blocks until the count differs from `seen` or `timeout` has passed, and
  // returns the count then. Wakes as soon as the change is announced; an idle
  // wait asks the display server nothing.
  virtual int64_t wait_for_change(int64_t seen, std::chrono::milliseconds timeout) = 0;
  // The types (targets) of the current content; none when they cannot be
  // read by the deadline.
  virtual std::vector<std::string> read_types(ReadDeadline deadline) = 0;
  // The content converted to the given type: at most `max_bytes` (a longer one
  // is TooLarge, and no more of it is taken than needed to know), and nothing
  // after the deadline.
  virtual ClipboardData read_data(const std::string& type, size_t max_bytes, ReadDeadline deadline) = 0;

  // Writes go through the main thread and are waited for. They never wait for
  // a read in progress.
  virtual Status write_text(const std::string& text) = 0;
  // A picture as 8-bit RGBA pixels, rows top to bottom.
  virtual Status write_image_rgba(const std::vector<uint8_t>& rgba, int width, int height) = 0;

  // read_types with a deadline of its own.
  std::vector<std::string> types() { return read_types(read_deadline_from_now()); }
  // read_data with a deadline of its own and the largest limit; nothing unless Ok.
  std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) {
    auto got = read_data(type, kMaxClipboardBytes, read_deadline_from_now());
    if (got.outcome != ReadOutcome::Ok) return std::nullopt;
    return std::move(got.bytes);
  }
};

}  // namespace lorvi
