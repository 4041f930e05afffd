#pragma once
// A CLIPBOARD owner for the X11 tests and benchmarks, on an X connection and a
// thread of its own, that answers as well or as badly as it is told: whole
// answers, INCR parts of a given size, an answer or a first part that comes
// late, parts that trickle in, a transfer it stops feeding, or no answer at all.
// It keeps feeding its transfers after it has lost the selection, as real
// owners do, and ignores the X errors of writing into a requestor's window
// that has gone.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace lorvi::test {

struct OwnerPlan {
  std::map<std::string, std::string> targets;  // target name -> bytes (TARGETS is answered on its own)
  size_t incr_chunk = 0;                       // larger answers go in INCR parts of this size (0: never)
  std::chrono::milliseconds answer_delay{0};   // before each answer (SelectionNotify)
  std::chrono::milliseconds first_part_delay{0};  // before the first INCR part
  std::chrono::milliseconds part_delay{0};        // before each later INCR part
  bool announce_size = true;                   // the INCR header holds the size (else 0, a lower bound too)
  int stop_after_parts = -1;                   // sends no part after this many (-1: never stops)
  bool silent = false;                         // never answers
};

class ClipOwner {
 public:
  // Returns once the X server has made it the CLIPBOARD owner.
  explicit ClipOwner(OwnerPlan plan);
  ~ClipOwner();
  ClipOwner(const ClipOwner&) = delete;
  ClipOwner& operator=(const ClipOwner&) = delete;

  bool ok() const { return ok_; }
  int requests() const { return requests_; }      // conversion requests seen
  int parts_sent() const { return parts_sent_; }  // INCR parts written, the closing empty one included
  size_t bytes_sent() const { return bytes_sent_; }

 private:
  void run(void* ready);

  OwnerPlan plan_;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> requests_{0};
  std::atomic<int> parts_sent_{0};
  std::atomic<size_t> bytes_sent_{0};
  std::thread thread_;
};

}  // namespace lorvi::test
