#include "app/runtime.h"

#include <cerrno>
#include <ctime>

namespace lorvi {

ThreadPool::ThreadPool(unsigned threads) : limit_(threads ? threads : 1) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The program's own runtime lives until the process ends; a pool that is
  // destroyed (in tests) waits for its tasks to finish.
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> fn) {
  std::lock_guard g(m_);
  queue_.push_back(std::move(fn));
  if (idle_ == 0 && threads_.size() < limit_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::worker() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ && queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      fn();
    } catch (...) {
      // A failing task ends alone; the pool keeps running.
    }
    lk.lock();
  }
}

PoolRuntime::PoolRuntime(unsigned workers)
    : workers_(workers ? workers : 64), blocking_(512) {}

void PoolRuntime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

std::future<void> PoolRuntime::spawn_blocking(std::function<void()> fn) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  blocking_.post([p, fn = std::move(fn)] {
    try {
      fn();
      p->set_value();
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  return f;
}

void blocking_sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timespec req{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

void delay(Runtime& rt, std::chrono::nanoseconds d) {
  auto f = rt.spawn_blocking([d] { blocking_sleep(d); });
  try {
    f.get();
  } catch (...) {
    // the wait ends either way
  }
}

}  // namespace lorvi
