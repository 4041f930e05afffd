#pragma once
// The program's asynchronous runtime (a worker pool and a blocking pool) and the
// delay helper that every wait inside a task uses.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace lorvi {

// A fixed set of threads that take functions from one queue.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  void post(std::function<void()> fn);
  // Threads are started lazily, up to the limit, as work arrives.
 private:
  void worker();
  unsigned limit_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

class PoolRuntime : public Runtime {
 public:
  // Tasks here are plain functions that block while they wait (a delay, a
  // socket accept), so the worker pool grows on demand up to `workers`
  // (0: 64) instead of stopping at one per processor; the blocking pool to 512.
  explicit PoolRuntime(unsigned workers = 0);
  void spawn(std::function<void()> task) override;
  std::future<void> spawn_blocking(std::function<void()> fn) override;

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// One operating-system sleep for the whole duration (resumed after a signal).
void blocking_sleep(std::chrono::nanoseconds d);
// Hands blocking_sleep to the blocking pool and waits for it; never fails.
void delay(Runtime& rt, std::chrono::nanoseconds d);

}  // namespace lorvi
