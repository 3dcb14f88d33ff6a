// Error values. Operations return a Status (or a Result<T> holding one) and
// callers look at the error first. The message is the text the service writes
// wherever an error is logged or printed ("%s"/"%v" of an error).
#pragma once

#include <string>
#include <utility>

namespace hav {

class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message)); }
  // Error text from errno, as the C library words it.
  static Status FromErrno(int err);

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string m) : failed_(true), message_(std::move(m)) {}
  bool failed_ = false;
  std::string message_;
};

template <class T>
struct Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
  static Result Fail(Status s) { return Result{T{}, std::move(s)}; }
  static Result Fail(std::string m) { return Result{T{}, Status::Error(std::move(m))}; }
};

}  // namespace hav
