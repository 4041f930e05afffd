#pragma once
// The asynchronous runtime: a pool of workers for tasks and a blocking pool for
// sleeps and other blocking calls. Tasks are plain functions.
#include <chrono>
#include <functional>
#include <future>

namespace lorvi {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Run a task on a worker; nobody waits for it.
  virtual void spawn(std::function<void()> task) = 0;
  // Run fn on the blocking pool; the future completes when it has run (once).
  virtual std::future<void> spawn_blocking(std::function<void()> fn) = 0;
};

}  // namespace lorvi
