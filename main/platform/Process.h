#pragma once
// Runs a tool as an argument vector, never through a shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::Process {

struct Outcome {
  int32_t status = 0;  // exit status; 128 + signal number when a signal ended it
  std::string text;    // see the function that filled it
};

// Runs path with args in folder, standard input from /dev/null, standard output
// discarded, standard error captured to its end before the wait. text = the last 300
// characters of standard error (empty when it is not UTF-8). When the tool cannot be
// started: status 127 and the reason.
Outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::filesystem::path& folder);

// Runs path with args in the current folder, standard output captured to its end,
// standard error discarded. Absent when the tool cannot be started.
std::optional<Outcome> output(const std::string& path, const std::vector<std::string>& args);

// The last n code points of s; empty when s is not valid UTF-8.
std::string utf8Tail(const std::string& s, size_t n);

}  // namespace tavrin::Process
