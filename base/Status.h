#pragma once
// How failures cross a module boundary, everywhere in the host: a function that can fail returns
// Status (no value) or Result<T> (a value or a Status), and the Status carries the failure's text
// exactly as the system logs or shows it. Exceptions never leave a module's public functions:
// what a library throws (nlohmann::json, std::filesystem, std::stoi, …) is caught at the edge and
// turned into a Status. std::optional means "absent", never "failed".
// Any thread: plain values.
#include <cassert>
#include <exception>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  // Spelled as LevelDB spells it: a static ok() cannot sit beside the member ok().
  static Status OK() { return Status(); }
  // code: an errno-like number for the callers that branch on it; 0 when there is none.
  static Status error(std::string message, int code = 0) { return Status(std::move(message), code); }

  bool ok() const { return failed_ == false; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  Status(std::string message, int code) : failed_(true), code_(code), message_(std::move(message)) {}

  bool failed_ = false;
  int code_ = 0;
  std::string message_;
};

// At the edge where a library's exception becomes a Status: its text, and the errno of a
// std::system_error as the code.
inline Status statusFrom(const std::exception& e) {
  if (auto* system = dynamic_cast<const std::system_error*>(&e))
    return Status::error(e.what(), system->code().value());
  return Status::error(e.what());
}

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Status> &&
                                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit
  // Only a failure: an ok Status carries no value to hold.
  Result(Status status) : state_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(state_).ok());
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only after ok(): the value of a failure is a programming error (std::bad_variant_access).
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Status status() const { return ok() ? Status::OK() : std::get<1>(state_); }
  const std::string& message() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).message();
  }

 private:
  std::variant<T, Status> state_;
};

}  // namespace tavrin
