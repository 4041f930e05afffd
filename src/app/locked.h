#pragma once
// A value behind its own lock. A holder that throws part-way leaves the lock
// poisoned; any later use of a poisoned lock stops the process.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace lorvi {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  // Runs f(value) under the lock and returns what f returns.
  template <typename F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    std::lock_guard<std::mutex> g(mutex_);
    if (poisoned_) {
      std::fputs("lock poisoned\n", stderr);
      std::abort();
    }
    try {
      return f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T get() {
    return with([](T& v) { return v; });
  }
  void set(T v) {
    with([&](T& cur) { cur = std::move(v); });
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace lorvi
