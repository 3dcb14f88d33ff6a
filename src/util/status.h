// Error values. Operations return a Status (or a Result<T> holding one) and
// callers look at the error first. The message is the text the service writes
// wherever an error is logged or printed ("%s"/"%v" of an error).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

namespace hav {

class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message)); }
  // An error that carries the number its source gave it (a database
  // client's error number, say), for callers that act on the kind.
  static Status Error(std::string message, int code) {
    Status s(std::move(message));
    s.code_ = code;
    return s;
  }
  // Error text from errno, as the C library words it.
  static Status FromErrno(int err);

  // An error whose cause is written to the service log where it arises, once
  // per cause, so callers that log every failure leave this one out.
  static Status Reported(std::string message) {
    Status s(std::move(message));
    s.reported_ = true;
    return s;
  }

  bool ok() const { return !failed_; }
  bool reported() const { return reported_; }
  const std::string& message() const { return message_; }
  int code() const { return code_; }  // 0 when the source gave none

 private:
  explicit Status(std::string m) : failed_(true), message_(std::move(m)) {}
  bool failed_ = false;
  int code_ = 0;
  bool reported_ = false;
  std::string message_;
};

// A value or the error that kept it from being made. value() is there only
// when the result holds one: asking a failed result for it is a programming
// error and throws std::bad_optional_access. T needs no default constructor.
template <class T>
class Result {
 public:
  // A default value (for T that has one): success.
  Result() requires std::default_initializable<T> : value_(std::in_place) {}
  Result(T value, Status s = {}) : status(std::move(s)), value_(std::move(value)) {}

  static Result Fail(Status s) { return Result(std::move(s)); }
  static Result Fail(std::string m) { return Result(Status::Error(std::move(m))); }

  bool ok() const { return status.ok() && value_.has_value(); }
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_.value()); }

  Status status;

 private:
  explicit Result(Status s) : status(std::move(s)) {}
  std::optional<T> value_;
};

}  // namespace hav
