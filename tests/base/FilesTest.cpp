// The state files' writes and reads on the real file system: replaced whole, failing loudly,
// and a small read bounded before a byte is read. Test thread only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "base/Files.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

TEST(Files, DurableWriteReplacesWholeAndFailsLoudly) {
  TempDir dir;
  ASSERT_TRUE(Files::writeDurably(dir / "journal.json", "{\"phase\":\"copying\"}", 0600).ok());
  ASSERT_TRUE(Files::writeDurably(dir / "journal.json", "{\"phase\":\"updating\"}", 0600).ok());
  EXPECT_EQ(readFile(dir / "journal.json"), "{\"phase\":\"updating\"}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  Status missing = Files::writeDurably(dir / "missing/journal.json", "{}", 0600);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);
}

TEST(Files, ASmallReadGivesTheBytesOrWhyNot) {
  TempDir dir;
  writeFile(dir / "small.json", "{}");
  writeFile(dir / "large.json", std::string(65, ' '));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(*Files::readSmall(dir / "small.json", 64), "{}");
  EXPECT_EQ(Files::readSmall(dir / "large.json", 64).status().code(), EFBIG);
  EXPECT_EQ(Files::readSmall(dir / "fifo.json", 64).status().code(), EINVAL);
  EXPECT_EQ(Files::readSmall(dir / "missing.json", 64).status().code(), ENOENT);
  EXPECT_EQ(*Files::readWhole(dir / "large.json"), std::string(65, ' '));
}

}  // namespace
}  // namespace tavrin::test
