#pragma once
// A failure as the optional text the tests compare: absent when it succeeded.
#include <optional>
#include <string>

#include "base/Status.h"

namespace tavrin::test {

inline std::optional<std::string> failureText(const Status& status) {
  if (status.ok()) return std::nullopt;
  return status.message();
}

// A scripted outcome: ok when there is no failure text.
inline Status statusOf(const std::optional<std::string>& failure) {
  return failure ? Status::error(*failure) : Status::OK();
}

// A scripted answer: failed when there is none.
inline Result<std::string> answerOf(const std::optional<std::string>& answer) {
  if (answer) return *answer;
  return Status::error("no answer");
}

// The value as an optional: absent when it failed.
template <typename T>
std::optional<T> valueOf(const Result<T>& result) {
  if (!result.ok()) return std::nullopt;
  return *result;
}

}  // namespace tavrin::test
