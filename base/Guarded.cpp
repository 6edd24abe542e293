/*
 * Turns an exception from a callback into a log line and a failed Status.
 */
#include "base/Guarded.h"

#include <exception>

#include "base/LogSink.h"

namespace tavrin {

Status runGuarded(const std::function<void()>& fn, const std::string& where, const LogSink::Writer& log) {
  std::string text;
  try {
    fn();
    return Status::OK();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "an exception that is not a std::exception";
  }
  // A throw while logging is dropped, so the caller still receives the failure of fn.
  try {
    LogSink::write(log, where + " threw: " + text + "; the host goes on");
  } catch (...) {
  }
  return Status::error(text);
}

}  // namespace tavrin
