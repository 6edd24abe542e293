// No function of the programs' sources runs over 80 lines, measured as universal-ctags measures
// it: from the line its definition starts on to the line of its closing brace (ctags's end line).
// A longer one is split into named steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packaging/PackagingSupport.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLines = 80;

// What ctags read in the folders: how many functions it measured, and each one over the limit
// (or that it could not measure) as "file:line name (N lines)", the file relative to root.
struct Measured {
  size_t functions = 0;
  std::vector<std::string> tooLong;
};

class FunctionLength : public ::testing::Test {
 protected:
  // ./run installs universal-ctags with the test packages: without it this check fails, never skips.
  void SetUp() override {
    ASSERT_TRUE(haveProgram("ctags"))
        << "ctags is not installed: install the Debian package universal-ctags (./run test does).";
    Ran version = run({"ctags", "--version"}, scratch.path(), 30);
    ASSERT_EQ(version.status, 0) << version.output;
    ASSERT_NE(version.output.find("Universal Ctags"), std::string::npos)
        << "this ctags is not universal-ctags, whose end lines the check reads: " << version.output;
  }

  Measured measure(const fs::path& root, const std::vector<std::string>& folders) {
    const fs::path tags = scratch / "functions.txt";
    std::vector<std::string> argv = {
        "ctags",           "-R", "-x",         "--_xformat=%{line} %{end} %N %F", "--kinds-c++=f",
        "--languages=C++", "-o", tags.string()};
    for (const auto& folder : folders) argv.push_back((root / folder).string());
    Ran ran = run(argv, scratch.path(), 120);
    EXPECT_EQ(ran.status, 0) << ran.output;
    Measured measured;
    std::ifstream in(tags);
    const std::string prefix = " " + root.string() + "/";
    for (std::string line; std::getline(in, line);) {
      ++measured.functions;
      const size_t start = line.find(' ');
      const size_t end = line.find(' ', start + 1);
      const size_t file = line.rfind(prefix);
      if (start == std::string::npos || end == std::string::npos || file == std::string::npos ||
          file <= end) {
        measured.tooLong.push_back("a line ctags wrote that the check cannot read: " + line);
        continue;
      }
      const std::string where = line.substr(file + prefix.size()) + ":" + line.substr(0, start) + " " +
                                line.substr(end + 1, file - end - 1);
      const std::string last = line.substr(start + 1, end - start - 1);
      if (last.empty()) {
        measured.tooLong.push_back(where + " (ctags found no end)");
        continue;
      }
      const int lines = std::stoi(last) - std::stoi(line.substr(0, start)) + 1;
      if (lines > kMaxLines) measured.tooLong.push_back(where + " (" + std::to_string(lines) + " lines)");
    }
    std::sort(measured.tooLong.begin(), measured.tooLong.end());
    return measured;
  }

  TempDir scratch;
};

std::string listed(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return all;
}

TEST_F(FunctionLength, NoFunctionOfTheProgramsRunsOverEightyLines) {
  const fs::path source(TAVRIN_SOURCE_DIR);
  const std::vector<std::string> folders = {"main", "guest", "tray", "cli", "protocol", "base", "app-window"};
  for (const auto& folder : folders) ASSERT_TRUE(fs::is_directory(source / folder)) << folder;
  const Measured measured = measure(source, folders);
  EXPECT_GT(measured.functions, 1000u) << "ctags found too few functions to have read the sources";
  EXPECT_TRUE(measured.tooLong.empty())
      << "Functions over " << kMaxLines << " lines; split each into named steps:\n"
      << listed(measured.tooLong);
}

// The check itself, on sources of known lengths: 81 lines fail and 80 pass, in a header and in a
// class as in a source file, and a function's length ends at its closing brace (a brace in a
// string or a comment does not end it; the blank lines before the next function are not its own).
TEST_F(FunctionLength, TheCheckNamesExactlyTheFunctionsOverTheLimit) {
  TempDir tree;
  auto body = [](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "  total += " + std::to_string(i) + ";\n";
    return text;
  };
  fs::create_directories(tree / "src");
  writeFile(tree / "src" / "Lengths.cpp",
            "int fits() {\n  int total = 0;\n" + body(76) + "  return total;\n}\n" +         // 80 lines
                "int tooLong() {\n  int total = 0;\n" + body(77) + "  return total;\n}\n");  // 81 lines
  writeFile(tree / "src" / "Braces.cpp", "const char* braces() {\n  // }\n  return \"}}\";\n}\n" +
                                             std::string(200, '\n') + "int after() { return 1; }\n");
  writeFile(tree / "src" / "Inline.h", "struct Inline {\n  int member() {\n    int total = 0;\n" + body(90) +
                                           "    return total;\n  }\n};\n");

  const Measured measured = measure(tree.path(), {"src"});
  EXPECT_EQ(measured.functions, 5u);
  EXPECT_EQ(measured.tooLong, (std::vector<std::string>{"src/Inline.h:2 member (94 lines)",
                                                        "src/Lengths.cpp:81 tooLong (81 lines)"}))
      << listed(measured.tooLong);
}

}  // namespace
}  // namespace tavrin::test
