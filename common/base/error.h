// Error values and Expected<T>.
//
// An Error carries the whole text of its context chain ("context: cause"), flattened at each
// Wrap, plus a small closed kind that callers can test without parsing the text. Nothing in the
// project throws across module boundaries: fallible operations return Expected<T> or Status.
//
// Thread safety: plain values; distinct objects may be used from different threads.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrovan {

enum class ErrorKind {
  kOther,
  kNotFound,     // a file, program or key that does not exist
  kInvalid,      // bad input: malformed data or a refused value
  kTruncated,    // input that ends before the value it began (a JSON text cut short)
  kTimeout,      // a deadline passed
  kCanceled,     // the cancellation scope was cancelled
  kIo,           // an input/output failure of the system
  kClosed,       // a WebSocket connection ended (code() holds the close code)
  kHttpRefused,  // the server answered an upgrade with an HTTP status (code() holds it)
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  // An error of kind kOther with the given text.
  static Error New(std::string message) { return Error(ErrorKind::kOther, std::move(message)); }

  // An error for a failed system call: "op path: text" with the lower-case strerror text, as
  // "open kestrovan-satellite.key: no such file or directory". The kind follows errno.
  static Error Sys(std::string_view op, std::string_view path, int err);

  // Returns "context: message", keeping the kind and code of the cause.
  Error Wrap(std::string_view context) const& {
    return Error(kind_, std::string(context) + ": " + message_, code_);
  }
  Error Wrap(std::string_view context) && {
    message_.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  int sys_errno() const { return errno_; }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  int code_ = 0;
  int errno_ = 0;
  std::string message_;
};

// The text of errno values the way the system's callers print them: strerror with a lower-case
// first letter ("no such file or directory").
std::string ErrnoText(int err);

// Holds either a T or an Error; shaped like std::expected<T, Error>.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields no value: success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : has_error_(true), error_(std::move(error)) {}  // NOLINT

  static Status Ok() { return Status(); }
  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return error_;
  }

 private:
  bool has_error_ = false;
  Error error_;
};

}  // namespace kestrovan
