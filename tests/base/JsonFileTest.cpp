// The one JSON reader and writer of every program: each flaw of a file's bytes named, and each
// form's bytes and mode on disk. Test thread only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/JsonFile.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Flaw = JsonFile::Reading::Flaw;

// Checks both directions of the JSON file code. Bytes go through parse(), or through read() when
// they come from disk, and come back as a flaw, a problem text and an object that stays usable
// after a failure. Objects go out through text() for the bytes alone or write() for the file, with
// a form that sets layout, mode, handling of bad text and durability.
TEST(JsonFile, EachFlawOfTheBytesIsNamedAndGivesTheEmptyObject) {
  const struct {
    const char* name;
    std::string bytes;
    Flaw flaw;
    const char* problem;
  } cases[] = {
      {"an object", R"({"pid": 7})", Flaw::none, ""},
      {"empty", "", Flaw::notJson, "it is empty"},
      {"not UTF-8", "{\"state\":\"\xff\"}", Flaw::notJson, "it is not UTF-8"},
      {"truncated", R"({"state":"runn)", Flaw::notJson, "it is not JSON"},
      {"an array", "[1]", Flaw::notObject, "it holds no JSON object"},
      {"nested too deep", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", Flaw::tooDeep,
       "it nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonFile::Reading r = JsonFile::parse(c.bytes);
    EXPECT_EQ(r.flaw, c.flaw);
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_TRUE(r.object.is_object());
    // The sound row must hold at least one key for this to tell it from the empty object given for
    // a flaw.
    EXPECT_EQ(r.object.empty(), c.flaw != Flaw::none);
  }
  TempDir dir;
  // This is 108 bytes of valid JSON, so only the limit of 64 can refuse it.
  writeFile(dir / "large.json", "{\"a\":\"" + std::string(100, 'x') + "\"}");
  const JsonFile::Reading large = JsonFile::read(dir / "large.json", 64);
  EXPECT_EQ(large.flaw, Flaw::unread);
  EXPECT_EQ(large.problem, "it is larger than 64 bytes");
  const JsonFile::Reading missing = JsonFile::read(dir / "missing.json");
  EXPECT_EQ(missing.flaw, Flaw::unread);
  // A missing file shares the flaw of one that is too large; the empty problem text sets it apart.
  EXPECT_EQ(missing.problem, "");
}

TEST(JsonFile, EachFormKeepsItsBytesAndMode) {
  using JsonFile::Layout;
  // nlohmann::json sorts its keys, so memoryMiB comes out first although version is listed first.
  const nlohmann::json object = {{"version", "1.0.0"}, {"memoryMiB", 2048}};
  const struct {
    const char* name;
    JsonFile::Form form;
    std::string bytes;
  } cases[] = {
      {"pretty", {}, "{\n  \"memoryMiB\": 2048,\n  \"version\": \"1.0.0\"\n}"},
      {"pretty, a line",
       {0644, Layout::prettyLine},
       "{\n  \"memoryMiB\": 2048,\n  \"version\": \"1.0.0\"\n}\n"},
      {"compact", {0600, Layout::compact}, R"({"memoryMiB":2048,"version":"1.0.0"})"},
      {"durable",
       {0644, Layout::compact, JsonFile::BadText::fail, JsonFile::Durability::durable},
       R"({"memoryMiB":2048,"version":"1.0.0"})"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*JsonFile::text(object, c.form), c.bytes);
    // Every row writes the same file, so each write must also replace the mode left before it,
    // such as 0600 after 0644.
    ASSERT_TRUE(JsonFile::write(object, dir / "state.json", c.form).ok());
    EXPECT_EQ(readFile(dir / "state.json"), c.bytes);
    EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all,
              static_cast<fs::perms>(c.form.mode));
  }
  // A text that is not UTF-8 is replaced, or fails the write and leaves the file as it was.
  const nlohmann::json bad = {{"path", "/srv/\xff"}};
  // The byte 0xff never occurs in UTF-8; this form replaces it with U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(*JsonFile::text(bad, {0600, Layout::compact}), "{\"path\":\"/srv/\xef\xbf\xbd\"}");
  EXPECT_FALSE(
      JsonFile::write(bad, dir / "state.json", {0644, Layout::compact, JsonFile::BadText::fail}).ok());
  // cases[3] is the last row the loop wrote; a row added after it would need a new index here.
  EXPECT_EQ(readFile(dir / "state.json"), cases[3].bytes);
}

}  // namespace
}  // namespace tavrin::test
