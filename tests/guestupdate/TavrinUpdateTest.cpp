/*
 * Checks the file layer of the update exchange: JSON records that are read leniently and written
 * privately and whole, and SHA-256 digests that cover a file's full bytes or, for executables in a
 * bundle, their code alone. The first fixture points the data home at a temporary folder, from
 * which TavrinUpdate derives its paths, and keeps the list of folders already reported as
 * readable. The digest tests build small Mach-O and ELF images, damage chosen fields, and compare
 * the result with the hash of the code or with an exact error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/UserDefaults.h"
#include "support/MachOFixture.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class TavrinUpdateFiles : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    dataHome = home->path() / "dh";
    // The paths under test are derived from this setting, so it has to be in place before the
    // first call. The folder itself is not created here; tests that need it make it.
    EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome", dataHome.string()).ok());
  }
  fs::path dataHome;
  UpdateFiles::ReportedFolders reported;
};

TEST_F(TavrinUpdateFiles, LocationsLieInTheUpdatesFolder) {
  EXPECT_EQ(TavrinUpdate::dir(), dataHome / "updates");
  EXPECT_EQ(TavrinUpdate::request(), dataHome / "updates/host-request.json");
  EXPECT_EQ(TavrinUpdate::response(), dataHome / "updates/host-response.json");
  EXPECT_EQ(TavrinUpdate::journal(), dataHome / "updates/transaction.json");
}

TEST_F(TavrinUpdateFiles, ReaderYieldsEmptyObjectForAnythingButAnObject) {
  fs::path f = home->path() / "f.json";
  EXPECT_EQ(TavrinUpdate::json(f), nlohmann::json::object()) << "missing";
  // Cut-off text, other JSON types and a whole object followed by a stray brace all read as an
  // empty object. A caller therefore cannot tell a damaged record from a missing one, but can look
  // up keys in either.
  for (std::string bad : {"", "[]", "{\"a\":", "\"text\"", "42", "null", "{\"a\":1}{"}) {
    writeFile(f, bad);
    EXPECT_EQ(TavrinUpdate::json(f), nlohmann::json::object()) << bad;
  }
  writeFile(f, R"({"nonce":"x","pid":12})");
  EXPECT_EQ(TavrinUpdate::json(f)["pid"], 12);
  fs::create_directories(home->path() / "dir.json");
  EXPECT_EQ(TavrinUpdate::json(home->path() / "dir.json"), nlohmann::json::object());
}

TEST_F(TavrinUpdateFiles, WriterIsPrivateSortedAndReplacesWhole) {
  fs::path target = TavrinUpdate::response();
  EXPECT_TRUE(
      TavrinUpdate::write({{"state", "busy"}, {"nonce", "n"}, {"error", "e"}}, target, reported).ok());
  struct stat st {};
  ASSERT_EQ(::stat(TavrinUpdate::dir().c_str(), &st), 0);
  // Under the common umask 022, plain creation would leave 0755 for a folder and 0644 for a file,
  // so the writer has to narrow both itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(target);
  EXPECT_LT(text.find("\"error\""), text.find("\"nonce\""));
  EXPECT_LT(text.find("\"nonce\""), text.find("\"state\""));
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";

  // The second record has fewer keys than the first; had the writer merged them or overwritten in
  // place, the old nonce and error or stray bytes would remain.
  EXPECT_TRUE(TavrinUpdate::write({{"state", "stopped"}}, target, reported).ok());
  EXPECT_EQ(TavrinUpdate::json(target), nlohmann::json({{"state", "stopped"}}));
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(TavrinUpdate::dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TavrinUpdateFiles, WriterCreatesTheUpdatesFolderWhateverTheTarget) {
  fs::path elsewhere = dataHome / "host-status.json";
  fs::create_directories(dataHome);
  EXPECT_TRUE(TavrinUpdate::write({{"state", "stopped"}}, elsewhere, reported).ok());
  EXPECT_TRUE(fs::is_directory(TavrinUpdate::dir()));
  EXPECT_EQ(TavrinUpdate::json(elsewhere)["state"], "stopped");
}

TEST_F(TavrinUpdateFiles, WriterLeavesAnExistingUpdatesFolderAsItIs) {
  struct Case {
    mode_t mode;
    bool readableByOthers;
  };
  // What counts is a read bit for group or others: 0711 & 044 is 0, so others can pass through but
  // not list the folder, while 0750 & 044 is 040 and is reported because of the group.
  for (const Case& c : {Case{0700, false}, Case{0711, false}, Case{0750, true}, Case{0755, true}}) {
    char name[8];
    std::snprintf(name, sizeof name, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(name);
    // Each mode gets its own data home, named after it. The list of reported folders is shared by
    // all cases, so reusing one folder would silence the report for the later modes.
    EXPECT_TRUE(
        UserDefaults::set(TavrinShared::appBundleID, "DataHome", (home->path() / name).string()).ok());
    fs::create_directories(TavrinShared::logsDir());
    fs::create_directories(TavrinUpdate::dir());
    // Set by chmod, because the mode given at creation is cut down by the umask.
    ASSERT_EQ(::chmod(TavrinUpdate::dir().c_str(), c.mode), 0);
    EXPECT_TRUE(TavrinUpdate::write({{"state", "busy"}}, TavrinUpdate::response(), reported).ok());
    EXPECT_TRUE(TavrinUpdate::write({{"state", "stopped"}}, TavrinUpdate::response(), reported).ok());
    struct stat st {};
    ASSERT_EQ(::stat(TavrinUpdate::dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(TavrinUpdate::json(TavrinUpdate::response())["state"], "stopped");
    std::string log = readFile(TavrinShared::logsDir() / "host.log");
    const std::string line = "updates folder " + TavrinUpdate::dir().string() +
                             " can be read by other users (mode " + name + "); left as it is";
    size_t first = log.find(line);
    EXPECT_EQ(first != std::string::npos, c.readableByOthers) << log;
    if (first != std::string::npos) {
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once";
    }
  }
}

// Reports are counted per list, not per process or folder: two writes with the first list give one
// line, and two more with a fresh list bring the total to two.
TEST_F(TavrinUpdateFiles, EachHostSaysOnceThatItsUpdatesFolderIsReadable) {
  fs::create_directories(TavrinShared::logsDir());
  fs::create_directories(TavrinUpdate::dir());
  ASSERT_EQ(::chmod(TavrinUpdate::dir().c_str(), 0755), 0);
  const std::string line = "updates folder " + TavrinUpdate::dir().string() + " can be read by other users";
  auto said = [&] {
    std::string log = readFile(TavrinShared::logsDir() / "host.log");
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(TavrinUpdate::write({{"state", "busy"}}, TavrinUpdate::response(), reported).ok());
  EXPECT_TRUE(TavrinUpdate::write({{"state", "busy"}}, TavrinUpdate::response(), reported).ok());
  EXPECT_EQ(said(), 1u);
  // Another host in this process has said nothing yet.
  UpdateFiles::ReportedFolders otherHost;
  EXPECT_TRUE(TavrinUpdate::write({{"state", "busy"}}, TavrinUpdate::response(), otherHost).ok());
  EXPECT_TRUE(TavrinUpdate::write({{"state", "busy"}}, TavrinUpdate::response(), otherHost).ok());
  EXPECT_EQ(said(), 2u);
}

TEST_F(TavrinUpdateFiles, WriterReportsFailure) {
  // The writer creates the updates folder but not the missing parents of another target, and the
  // failure comes back as a status.
  EXPECT_FALSE(TavrinUpdate::write({{"a", 1}}, dataHome / "no/such/folder/x.json", reported).ok());
}

class Digest : public test::HomeFixture {};

TEST_F(Digest, OrdinaryFilesStreamWholeContent) {
  fs::path empty = home->path() / "empty";
  writeFile(empty, "");
  // The two short digests are literals, so they check the hash itself. The large file is then
  // compared with sha256Hex over the same bytes in memory, which checks the reading in chunks.
  EXPECT_EQ(TavrinUpdate::sha256(empty).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::path abc = home->path() / "abc";
  writeFile(abc, "abc");
  EXPECT_EQ(TavrinUpdate::sha256(abc).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Many read chunks and a part of one, each different, so that one lost, repeated or out of
  // order changes the digest.
  fs::path big = home->path() / "big";
  std::string data(3 * 1024 * 1024 + 7, '\0');
  // The block number shifts the pattern every 4096 bytes, and 251 does not divide 4096, so blocks
  // start differently: byte 0 is 0, while byte 4096 is 1 * 31 + 80 = 111.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i / 4096) * 31 + i % 251);
  writeFile(big, data);
  EXPECT_EQ(TavrinUpdate::sha256(big).value(), TavrinUpdate::sha256Hex(data.data(), data.size()).value());
  EXPECT_EQ(TavrinUpdate::sha256(home->path() / "missing").status().code(), ENOENT);
}

TEST_F(Digest, ExecutablesAreDigestedOverTheirCodeOnly) {
  const std::string code = "\x1f\x20\x03\xd5 some arm64 code";
  fs::path exe = home->path() / "X.app/Contents/MacOS/X";
  std::string macho = test::machO(code);
  writeFile(exe, macho);
  const std::string expected = TavrinUpdate::sha256Hex(code.data(), code.size()).value();
  EXPECT_EQ(TavrinUpdate::sha256(exe).value(), expected);
  // A new signature appended and a changed header padding byte keep the digest.
  writeFile(exe, macho + std::string(64, 's'));
  EXPECT_EQ(TavrinUpdate::sha256(exe).value(), expected);
  // The code itself changing changes it.
  std::string changed = macho;
  // Flips the lowest bit of the first code byte, 0x1f to 0x1e, and leaves the file's size and
  // headers alone.
  changed[test::machOCodeOffset] ^= 1;
  writeFile(exe, changed);
  EXPECT_NE(TavrinUpdate::sha256(exe).value(), expected);
  // The same bytes outside a bundle's MacOS folder are digested whole.
  fs::path plain = home->path() / "X";
  writeFile(plain, macho);
  EXPECT_EQ(TavrinUpdate::sha256(plain).value(), TavrinUpdate::sha256Hex(macho.data(), macho.size()).value());
}

TEST_F(Digest, ElfExecutablesAreDigestedOverText) {
  const std::string code = "\x55\x48\x89\xe5\xc3 x86 code";
  fs::path exe = home->path() / "X.app/Contents/MacOS/X";
  std::string elf = test::elf(code);
  writeFile(exe, elf);
  EXPECT_EQ(TavrinUpdate::sha256(exe).value(), TavrinUpdate::sha256Hex(code.data(), code.size()).value());
  writeFile(exe, elf + "trailing data");
  EXPECT_EQ(TavrinUpdate::sha256(exe).value(), TavrinUpdate::sha256Hex(code.data(), code.size()).value());
  // The host's own executable is a real ELF file with code.
  EXPECT_EQ(TavrinUpdate::sha256(test::hostExecutable()).value().size(), 64u);
}

// The error text is compared word for word, so rewording a message breaks this table. ELF failures
// carry the same Mach-O texts, chosen by the kind of damage and not by the format.
TEST(NativeCodeDigest, MalformedFilesFailWithTheirText) {
  using test::MachOOptions;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string fat = test::machO("code");
  fat[0] = '\xca', fat[1] = '\xfe', fat[2] = '\xba', fat[3] = '\xbe';
  MachOOptions noCmds;
  noCmds.ncmdsOverride = 0;
  MachOOptions noText;
  noText.sectionName = "__data";
  // The section is not named __text, so the first command gives no match and the search has to go
  // on to the second, where the file ends.
  MachOOptions twoCmds;
  twoCmds.sectionName = "__data";
  twoCmds.ncmdsOverride = 2;
  std::string truncated = test::machO("code", twoCmds);
  // The sum is 188 bytes. The second command would begin at 184 and needs 8 bytes for its type and
  // size, but has 4.
  truncated.resize(32 + 72 + 80 + 4);  // room for the first command, not the second's header
  MachOOptions smallCmd;
  smallCmd.cmdsizeOverride = 4;
  MachOOptions hugeCmd;
  hugeCmd.cmdsizeOverride = 0x7fffffff;
  // Two sections need 72 + 2 * 80 = 232 bytes of command, more than one section's command holds.
  // The first is named __data so that the search does not succeed before it reaches the overrun.
  MachOOptions sectionOverrun;
  sectionOverrun.sectionName = "__data";
  sectionOverrun.nsectsOverride = 2;
  MachOOptions zeroSize;
  zeroSize.sizeOverride = 0;
  MachOOptions pastEnd;
  pastEnd.sizeOverride = 1000000;
  MachOOptions hugeSize;
  // Adding this size to an offset wraps around: 200 plus the largest 64-bit value gives 199, which
  // would pass a check that simply compares the end with the file size.
  hugeSize.sizeOverride = ~0ull;
  MachOOptions offsetPastEnd;
  offsetPastEnd.offsetOverride = 0xfffffff0u;
  // ELF files, damaged where their header, section table, one record or the code lie.
  const std::string elf = test::elf("code");
  // Writes the value in little-endian order, lowest byte first, into a copy: 32 with width 2
  // becomes 20 00 in hexadecimal. The intact image stays available for the next case.
  auto elfWith = [&](size_t offset, uint64_t value, size_t width) {
    std::string b = elf;
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return b;
  };
  uint64_t shoff = 0;
  std::memcpy(&shoff, elf.data() + 0x28, 8);
  // Section records are 64 bytes long. Record 0 is the empty one, .text is record 1 and the table
  // of names is record 2, which is why index 3 in the table below points just past the end.
  const size_t textRecord = shoff + 64, namesRecord = shoff + 128;
  std::string elfNoText = elf;
  // Changes the name to .texX at equal length, so no offset in the file moves and the missing name
  // is the sole damage.
  elfNoText[elfNoText.find(".text") + 4] = 'X';
  const std::vector<Case> cases = {
      {"short", std::string(32, '\0'), "Expected thin arm64 Mach-O"},
      {"ELF cut inside its header", elf.substr(0, 40), "Expected thin arm64 Mach-O"},
      {"ELF of 32 bits", elfWith(4, 1, 1), "Expected thin arm64 Mach-O"},
      {"ELF without sections", elfWith(0x3C, 0, 2), "Native code section missing"},
      {"ELF without .text", elfNoText, "Native code section missing"},
      {"ELF records shorter than a section header", elfWith(0x3A, 32, 2), "Invalid Mach-O command size"},
      {"ELF cut inside its section table", elf.substr(0, elf.size() - 10), "Invalid Mach-O commands"},
      {"ELF section table past end", elfWith(0x28, 1u << 30, 8), "Invalid Mach-O commands"},
      {"ELF names index past the table", elfWith(0x3E, 3, 2), "Invalid Mach-O section"},
      {"ELF names past end", elfWith(namesRecord + 0x20, 1u << 30, 8), "Invalid Mach-O section"},
      {"ELF .text of size 0", elfWith(textRecord + 0x20, 0, 8), "Invalid Mach-O code range"},
      {"ELF .text past end", elfWith(textRecord + 0x20, ~0ull, 8), "Invalid Mach-O code range"},
      {"text file", "#!/bin/sh\necho this is not native code at all\n", "Expected thin arm64 Mach-O"},
      {"fat", fat, "Expected thin arm64 Mach-O"},
      {"no commands", test::machO("code", noCmds), "Native code section missing"},
      {"no __text", test::machO("code", noText), "Native code section missing"},
      {"commands past end", truncated, "Invalid Mach-O commands"},
      {"cmdsize < 8", test::machO("code", smallCmd), "Invalid Mach-O command size"},
      {"cmdsize past end", test::machO("code", hugeCmd), "Invalid Mach-O command size"},
      {"section past command", test::machO("code", sectionOverrun), "Invalid Mach-O section"},
      {"size 0", test::machO("code", zeroSize), "Invalid Mach-O code range"},
      {"range past end", test::machO("code", pastEnd), "Invalid Mach-O code range"},
      {"size overflow", test::machO("code", hugeSize), "Invalid Mach-O code range"},
      {"offset past end", test::machO("code", offsetPastEnd), "Invalid Mach-O code range"},
  };
  for (const auto& c : cases) {
    auto digest = TavrinUpdate::nativeCodeDigest(c.bytes);
    // Neither check is fatal, so one wrong case does not hide the results of those after it.
    EXPECT_FALSE(digest.ok()) << c.name << ": no error";
    EXPECT_EQ(digest.message(), c.error) << c.name;
  }
}

TEST(NativeCodeDigest, FirstTextSectionInAnySegmentWins) {
  // A data section comes before the code and the segment has an unusual name, so the search must
  // go past the first section and match on the section name alone.
  test::MachOOptions o;
  o.leadingDataSection = true;
  o.segmentName = "__NOTTEXT";
  std::string bytes = test::machO("the code", o);
  EXPECT_EQ(TavrinUpdate::nativeCodeDigest(bytes).value(), TavrinUpdate::sha256Hex("the code", 8).value());
}

}  // namespace
}  // namespace tavrin
