#pragma once
// The host's one error value for its own failures: domain "TavrinUpdate", code 1, the
// text as its description. Low enough that the platform layer throws it too.
#include <stdexcept>

namespace tavrin {

class TavrinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static constexpr const char* domain = "TavrinUpdate";
  static constexpr int code = 1;
};

}  // namespace tavrin
