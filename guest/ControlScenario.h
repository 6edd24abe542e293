#pragma once
// Scripted answers of the control port, for tests of the host's framing. The scenario's
// "controlAnswers" maps a command word to its answer:
//   "text"                      those bytes, then close
//   {"bytes": "x", "repeat": N} the bytes N times (very large answers), then close
//   {"bytes": ""}               close without an answer
//   {"hang": true}              accept the command and stay silent until the host closes
// A word without an entry, or with one of another form (logged), gets the built-in answer.
// The control connection's own thread.
#include <string>

namespace tavrin::guest::ControlScenario {

// True when the scenario answered the word on fd (and closed it).
bool answer(const std::string& word, int fd);

}  // namespace tavrin::guest::ControlScenario
