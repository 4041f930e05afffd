/*
 * Carries either a value or an error text. Result<T> is ok exactly when it holds a value, while
 * Result<void>, named Status, is ok unless it was built from an Error. Both convert implicitly
 * from an Error, and Result<T> also from a T, so a function can return either one directly.
 */
#pragma once
// A value or an error text; the platform layer's answer to anything that can fail.
#include <optional>
#include <string>
#include <utility>

namespace lorvi {

struct Error {
  std::string text;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error e) : error_(std::move(e.text)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only meaningful when ok(); an error result holds no value to refer to.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T& operator*() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  // failed_ marks the failure, so even an Error with empty text is not ok.
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace lorvi
