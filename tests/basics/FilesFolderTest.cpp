/*
 * Exercises the rules for the shared files folder: which saved paths count as an old automatic
 * share, and whether a saved folder is in force. The path rule is tested alone first, then through
 * a settings file in a temporary home. The last test writes a choice through the setter and reads
 * it back both as raw text and through the accessors.
 */
#include <gtest/gtest.h>

#include "basics/FilesFolder.h"
#include "basics/TavrinShared.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

TEST(FilesFolderRules, LegacyAutoShare) {
  struct Case {
    const char* path;
    bool isExplicit;
    bool legacy;
  };
  // Case, dot segments and extra slashes do not matter, but something must precede Documents once
  // the path is normalised. "/a/../../Documents/Tavrin MVP" collapses to "/Documents/Tavrin MVP"
  // and so is not legacy.
  const Case cases[] = {
      {"/Users/user/Documents/Tavrin MVP", false, true},
      {"/Users/user/documents/tavrin mvp/", false, true},
      {"/Users/user/Documents/x/../Tavrin MVP", false, true},
      {"/Users/user/Documents/Tavrin MVP/.", false, true},
      {"/Users/user/Documents/Tavrin MVP", true, false},
      {"/Documents/Tavrin MVP", false, false},
      {"/Users/user/Documents/Tavrin MVP/..", false, false},
      {"/Users/user/Shared", false, false},
      {"/a/../../Documents/Tavrin MVP", false, false},
      {"Users//Documents///Tavrin MVP", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrinShared::isLegacyAutoShare(c.path, c.isExplicit), c.legacy)
        << c.path << " " << c.isExplicit;
}

class FilesFolderTest : public HomeFixture {};

TEST_F(FilesFolderTest, ReadsTheSavedSetting) {
  struct Case {
    const char* content;  // nullptr: no file
    bool saved, active, legacyIgnored;
  };
  // A legacy path is saved but inactive unless "explicit" is the JSON value true; the text "yes"
  // does not count.
  const Case cases[] = {
      {nullptr, false, false, false},
      {"not json", false, false, false},
      {"[1]", false, false, false},
      {R"({"path":""})", false, false, false},
      {R"({"path":7})", false, false, false},
      {R"({"path":"/Users/user/Shared"})", true, true, false},
      {R"({"path":"/Users/user/Documents/Tavrin MVP","explicit":false})", true, false, true},
      {R"({"path":"/Users/user/Documents/Tavrin MVP","explicit":"yes"})", true, false, true},
      {R"({"path":"/Users/user/Documents/Tavrin MVP","explicit":true})", true, true, false},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one row's setting from leaking into the row that expects no
    // file.
    fs::remove(TavrinShared::filesFolderFile());
    if (c.content) writeFile(TavrinShared::filesFolderFile(), c.content);
    EXPECT_EQ(TavrinShared::savedFilesFolder().has_value(), c.saved) << (c.content ? c.content : "none");
    // filesFolder follows what is saved, even where activeSharedFolder is empty because the path
    // was ignored as legacy.
    EXPECT_EQ(TavrinShared::filesFolder().has_value(), c.saved);
    EXPECT_EQ(TavrinShared::activeSharedFolder().has_value(), c.active);
    EXPECT_EQ(TavrinShared::legacyAutoShareIgnored(), c.legacyIgnored);
  }
}

TEST_F(FilesFolderTest, SetFilesFolderStoresAnExplicitChoice) {
  ASSERT_TRUE(TavrinShared::setFilesFolder("/Users/user/Documents/Tavrin MVP").ok());
  EXPECT_EQ(readFile(TavrinShared::filesFolderFile()),
            "{\n  \"explicit\": true,\n  \"path\": \"/Users/user/Documents/Tavrin MVP\"\n}\n");
  // The same path without the explicit mark would be ignored, so this shows that the setter's mark
  // takes effect.
  EXPECT_EQ(TavrinShared::activeSharedFolder(), fs::path("/Users/user/Documents/Tavrin MVP"));
  EXPECT_EQ(TavrinShared::defaultFilesFolder(), home->path() / "Tavrin");
}

}  // namespace
}  // namespace tavrin::test
