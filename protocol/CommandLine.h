#pragma once
// What every program answers on its command line: --help prints the usage on standard output,
// --version the program and the bundle's version, both with status 0; a usage error names the
// problem in one line, then the usage, on standard error, with status 2.
// Any thread.
#include <optional>
#include <string>

namespace tavrin::CommandLine {

inline constexpr int usageStatus = 2;

// Whether arg is "--help" or "--version"; that answer printed and its status, else nothing.
std::optional<int> answerStandardOption(const std::string& arg, const std::string& program,
                                        const std::string& usage);
// "<program>: <problem>" and the usage, on standard error; returns usageStatus.
int usageError(const std::string& program, const std::string& problem, const std::string& usage);
// The line --version prints.
std::string versionLine(const std::string& program);

}  // namespace tavrin::CommandLine
