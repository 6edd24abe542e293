#pragma once
// Keeps the machine from sleeping while long work runs: a logind inhibitor lock, or
// nothing when logind does not answer.
// Any thread; each activity opens a bus connection of its own.
#include <memory>
#include <string>

namespace tavrin {

class ActivityToken {
 public:
  virtual ~ActivityToken() = default;  // ends the activity
  // Whether logind granted a lock.
  virtual bool inhibits() const = 0;
};

// what: "sleep:idle"; who: the program logind names as the lock's holder; why: the text it shows.
std::unique_ptr<ActivityToken> beginActivity(const std::string& who, const std::string& why);

}  // namespace tavrin
