#pragma once
// The boundary where the host's own code runs on the loop and the worker pools: whatever
// escapes a callback or a job is logged with where it ran, and the daemon goes on.
// Any thread.
#include <functional>
#include <string>

#include "base/LogSink.h"
#include "base/Status.h"

namespace tavrin {

// Runs fn; an exception that escapes it is logged to log as "<where> threw: <text>" and comes
// back as a failure with that text, so the caller can still report the work as failed.
Status runGuarded(const std::function<void()>& fn, const std::string& where, const LogSink::Writer& log);

}  // namespace tavrin
