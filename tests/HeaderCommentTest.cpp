// Every header of the programs opens, right after "#pragma once", with a comment: what the file is
// for and which thread may call it, so a reader learns both before the first include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The folders whose headers are held to it: the host, its layers, the guest and the clients.
const char* const kFolders[] = {"base", "protocol", "main", "guest", "tray", "cli", "app-window"};

// "#pragma once" on the first line, then a "//" line with some text on the second.
bool opensWithComment(std::string_view text) {
  const std::string_view pragma = "#pragma once\n";
  if (text.substr(0, pragma.size()) != pragma) return false;
  std::string_view next = text.substr(pragma.size());
  next = next.substr(0, next.find('\n'));
  if (next.substr(0, 2) != "//") return false;
  return next.substr(2).find_first_not_of(" \t\r") != std::string_view::npos;
}

TEST(HeaderComment, TheRuleTellsAnOpeningCommentFromNone) {
  struct Case {
    const char* text;
    bool opens;
  };
  const Case cases[] = {
      {"#pragma once\n// What it is for. Any thread.\n#include <string>\n", true},
      {"#pragma once\n// Only a comment.", true},
      {"#pragma once\n#include <string>\n// A comment further down.\n", false},
      {"#pragma once\n\n// After a blank line.\n", false},
      {"#pragma once\n//\n// The text after an empty comment line.\n", false},
      {"#pragma once\n/* A block comment. */\n", false},
      {"// Before the pragma.\n#pragma once\n", false},
      {"#pragma once\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opensWithComment(c.text), c.opens) << c.text;
}

TEST(HeaderComment, EveryHeaderOpensWithOne) {
  const fs::path source(TAVRIN_SOURCE_DIR);
  std::string missing;
  size_t headers = 0;
  for (const char* folder : kFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
      ++headers;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!opensWithComment(text.str())) missing += fs::relative(entry.path(), source).string() + "\n";
    }
  }
  // Far fewer would mean the folders were not found, not that the rule holds.
  EXPECT_GT(headers, 100u);
  EXPECT_TRUE(missing.empty()) << "headers without an opening comment after #pragma once:\n" << missing;
}

}  // namespace
}  // namespace tavrin
