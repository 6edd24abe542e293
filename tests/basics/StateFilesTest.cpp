// Files another program may write, as the host's readers meet them: a file that is there but
// does not read counts as nothing, costs no more than its size check, and is named once in
// host.log with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "basics/FilesFolder.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "basics/UpdateFiles.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"
#include "osupdates/OSUpdates.h"
#include "platform/foundation/UserDefaults.h"
#include "support/FakeVsock.h"
#include "support/TestEnv.h"
#include "vm/BootConfiguration.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace test;

class StateFilesTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    clearHostLog();
  }
  size_t linesNaming(const fs::path& file) {
    const std::string log = hostLog();
    size_t count = 0;
    for (size_t at = log.find(" " + file.string() + " was not read: "); at != std::string::npos;
         at = log.find(" " + file.string() + " was not read: ", at + 1))
      ++count;
    return count;
  }
};

struct Reader {
  const char* name;
  std::function<fs::path()> file;
  std::string good;  // content that reads as something
  // True when the reader found something in the file.
  std::function<bool()> found;
  size_t limit = JsonFile::smallFileLimit;
};

struct BadFile {
  const char* name;
  std::function<void(const fs::path&, size_t limit)> make;
  std::string reason;  // "{limit}": the reader's limit in words
};

void write(const fs::path& file, const std::string& bytes) {
  fs::remove(file);
  writeFile(file, bytes);
}

TEST_F(StateFilesTest, ABadFileReadsAsNothingAndIsNamedOnceWithWhy) {
  const fs::path app = home->path() / "Tavrin.app";
  ReleaseBundle release(app);
  release.write();
  const std::string goodRelease = release.manifest.dump();

  const Reader readers[] = {
      {"update journal", [] { return OSUpdates::journalURL(); }, R"({"phase":"updating"})",
       [] { return !OSUpdates::journal().empty(); }},
      {"guest-update transaction", [] { return TavrinUpdate::journal(); }, R"({"phase":"guest-activating"})",
       [] { return !TavrinUpdate::json(TavrinUpdate::journal()).empty(); }},
      {"image manifest", [] { return TavrinShared::osDir() / "manifest.json"; }, R"({"version":"1.0.0"})",
       [] { return !BootConfiguration::readManifest(TavrinShared::osDir() / "manifest.json").empty(); }},
      {"host defaults", [] { return UserDefaults::file(TavrinShared::hostBundleID); },
       R"({"qaAutoUpdateAnyTime":true})", [] { return OSUpdates::qaAnyTime(); }},
      {"files folder", [] { return TavrinShared::filesFolderFile(); }, R"({"path":"/srv/files"})",
       [] { return TavrinShared::savedFilesFolder().has_value(); }},
      {"release manifest", [&] { return app / TavrinRelease::manifestPath; }, goodRelease,
       [&] { return TavrinRelease::read(app).ok(); }, TavrinRelease::manifestLimit},
  };
  const BadFile bad[] = {
      {"too large",
       [](const fs::path& f, size_t limit) { write(f, R"({"phase":")" + std::string(limit, 'x') + "\"}"); },
       "it is larger than {limit}"},
      {"a gigabyte, sparse",
       [](const fs::path& f, size_t) {
         write(f, "{}");
         fs::resize_file(f, 1ull << 30);
       },
       "it is larger than {limit}"},
      {"not JSON", [](const fs::path& f, size_t) { write(f, "phase: updating\n"); }, "it is not JSON"},
      {"truncated", [](const fs::path& f, size_t) { write(f, R"({"phase":"upda)"); }, "it is not JSON"},
      {"not UTF-8", [](const fs::path& f, size_t) { write(f, "{\"phase\":\"\xff\xfe\"}"); },
       "it is not UTF-8"},
      {"no object", [](const fs::path& f, size_t) { write(f, R"(["phase"])"); }, "it holds no JSON object"},
      {"nested 20,000 deep",
       [](const fs::path& f, size_t) {
         write(f, R"({"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}");
       },
       "it nests deeper than 512 levels"},
      // A FIFO would hold a plain open until some writer came.
      {"a FIFO",
       [](const fs::path& f, size_t) {
         fs::remove(f);
         fs::create_directories(f.parent_path());
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "it is not a regular file"},
  };
  for (const auto& r : readers) {
    const fs::path file = r.file();
    write(file, r.good);
    ASSERT_TRUE(r.found()) << r.name;
    for (const auto& b : bad) {
      SCOPED_TRACE(std::string(r.name) + ", " + b.name);
      b.make(file, r.limit);
      std::string reason = b.reason;
      if (auto at = reason.find("{limit}"); at != std::string::npos)
        reason.replace(at, 7, r.limit == (1u << 20) ? "1 MiB" : std::to_string(r.limit >> 10) + " KiB");
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(r.found());
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
      EXPECT_FALSE(r.found());  // read again: not said again
      EXPECT_EQ(linesNaming(file), 1u) << hostLog();
      EXPECT_NE(hostLog().find(" " + file.string() + " was not read: " + reason + "\n"), std::string::npos)
          << hostLog();
      // Read well in between, a bad file is news again.
      write(file, r.good);
      EXPECT_TRUE(r.found());
      clearHostLog();
    }
    fs::remove(file);
    EXPECT_FALSE(r.found()) << r.name;
    EXPECT_EQ(hostLog(), "") << "a missing file is no news";
  }
}

// Each writer keeps the bytes and the mode its file has always had: the app, the guest's tools
// and people read them.
TEST_F(StateFilesTest, EachWriterKeepsItsFilesBytesAndMode) {
  loop->setNow(1772399265.5);
  fs::create_directories(TavrinShared::supportDir());
  auto updates = std::make_shared<OSUpdates>(loop, nullptr, nullptr, nullptr);
  UpdateFiles::ReportedFolders reported;
  struct Writer {
    const char* name;
    std::function<void()> write;
    std::function<fs::path()> file;
    std::string bytes;
    fs::perms mode;
  };
  const auto user = fs::perms::owner_read | fs::perms::owner_write;
  const auto everyone = user | fs::perms::group_read | fs::perms::others_read;
  const Writer writers[] = {
      {"files folder", [] { ASSERT_TRUE(TavrinShared::setFilesFolder("/srv/Tavrin files").ok()); },
       [] { return TavrinShared::filesFolderFile(); },
       "{\n  \"explicit\": true,\n  \"path\": \"/srv/Tavrin files\"\n}\n", everyone},
      {"user defaults", [] { ASSERT_TRUE(UserDefaults::set("org.example.d", "flag", true).ok()); },
       [] { return UserDefaults::file("org.example.d"); }, "{\n  \"flag\": true\n}\n", user},
      {"update journal",
       [&] {
         updates->save({{"phase", "copying"}});
       },
       [] { return OSUpdates::journalURL(); },
       "{\n  \"phase\": \"copying\",\n  \"updatedAt\": 1772399265.5\n}", user},
      {"first-setup update",
       [&] {
         writeFile(OSUpdates::firstSetupURL(), R"({"state":"waiting"})");
         updates->setFirstSetup("running", {{"target", "2.1"}});
       },
       [] { return OSUpdates::firstSetupURL(); }, R"({"state":"running","target":"2.1"})", user},
      {"update request answer",
       [&] {
         ASSERT_TRUE(UpdateFiles::write({{"state", "busy"}}, TavrinUpdate::response(), reported).ok());
       },
       [] { return TavrinUpdate::response(); }, "{\n  \"state\": \"busy\"\n}", user},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    w.write();
    EXPECT_EQ(readFile(w.file()), w.bytes);
    EXPECT_EQ(fs::status(w.file()).permissions() & fs::perms::all, w.mode);
  }

  // A folder whose name is not UTF-8 is refused, never stored altered; the old setting stays.
  EXPECT_FALSE(TavrinShared::setFilesFolder("/srv/\xff").ok());
  EXPECT_EQ(readFile(TavrinShared::filesFolderFile()), writers[0].bytes);
  // The files that follow the host's state replace such a byte instead.
  ASSERT_TRUE(JsonFile::write({{"error", "/srv/\xff"}}, TavrinUpdate::response()).ok());
  EXPECT_EQ(readFile(TavrinUpdate::response()), "{\n  \"error\": \"/srv/\xef\xbf\xbd\"\n}");
}

// A user-defaults file that does not read is not replaced by a write of one key.
TEST_F(StateFilesTest, ADefaultsFileThatDoesNotReadIsNotOverwritten) {
  const fs::path file = UserDefaults::file("org.example.d");
  writeFile(file, "{\"DataHome\": \"/x\"");
  EXPECT_FALSE(UserDefaults::set("org.example.d", "flag", true).ok());
  EXPECT_EQ(readFile(file), "{\"DataHome\": \"/x\"");
}

}  // namespace
}  // namespace tavrin
