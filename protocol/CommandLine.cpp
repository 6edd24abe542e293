/*
 * Answers the options shared by command-line programs and reports usage errors. The result of
 * answerStandardOption doubles as an exit status: a value means the option was handled, an absent
 * one that the caller must interpret the argument itself.
 */
#include "protocol/CommandLine.h"

#include <cstdio>

#include "protocol/TavrinVersion.h"

namespace tavrin::CommandLine {

std::string versionLine(const std::string& program) {
  return program + " " + TavrinVersion::full;
}

std::optional<int> answerStandardOption(const std::string& arg, const std::string& program,
                                        const std::string& usage) {
  if (arg == "--help") {
    std::fputs(usage.c_str(), stdout);
  } else if (arg == "--version") {
    std::printf("%s\n", versionLine(program).c_str());
  } else {
    return std::nullopt;
  }
  // A closed or full standard output is a failure the caller should see.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int usageError(const std::string& program, const std::string& problem, const std::string& usage) {
  // No line feed follows the usage here, so the usage text must bring its own.
  std::fprintf(stderr, "%s: %s\n%s", program.c_str(), problem.c_str(), usage.c_str());
  return usageStatus;
}

}  // namespace tavrin::CommandLine
