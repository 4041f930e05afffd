#pragma once
// The system clipboard (on X11 the CLIPBOARD selection, never PRIMARY).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lorvi {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // A count that moves whenever the clipboard's content changes. Reading it
  // costs no request to the display server.
  virtual int64_t change_count() = 0;
  // Blocks until the count differs from `seen` or `timeout` has passed, and
  // returns the count then. Wakes as soon as the change is announced; an idle
  // wait asks the display server nothing.
  virtual int64_t wait_for_change(int64_t seen, std::chrono::milliseconds timeout) = 0;
  // The types (targets) of the current content.
  virtual std::vector<std::string> types() = 0;
  // The content converted to the given type, or nothing.
  virtual std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) = 0;

  // Writes go through the main thread and are waited for.
  virtual Status write_text(const std::string& text) = 0;
  // A picture as 8-bit RGBA pixels, rows top to bottom.
  virtual Status write_image_rgba(const std::vector<uint8_t>& rgba, int width, int height) = 0;
};

}  // namespace lorvi
