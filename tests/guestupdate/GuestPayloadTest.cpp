/*
 * Checks how the host decides, from the transaction journal on disk, whether to offer a guest
 * update payload and a cold bootstrap token, and whether the installed OS still needs the legacy
 * bootstrap. The fixture builds a valid release and an OS with a disk image; a test then writes a
 * journal and asks TavrinShared, which compares it with the data home, disk and release it finds.
 * A memo passed with the payload and token questions carries earlier validations forward. The last
 * two tests check the completion rule and the UUID format directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/UserDefaults.h"
#include "support/DataHome.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string nonceA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string nonceB = "0b7c4a52-1f0e-4f33-9d3b-2a6e7c1d5e90";

class GuestPayload : public HomeFixture {
 public:
  using HomeFixture::home;

  // The base fixture has to run first, because the bundle is placed below its home. Version 0.3.9
  // makes the installed OS a legacy one.
  void SetUp() override {
    HomeFixture::SetUp();
    bundle = std::make_unique<ReleaseBundle>(home->path() / "Applications/Tavrin.app");
    bundle->write();
    installOS("0.3.9");
  }

  void installOS(const std::string& version) { test::installOS(json{{"version", version}}.dump()); }

  fs::path disk() const { return TavrinShared::osDir() / "disk.img"; }

  // A copy put in place of disk.img: same bytes, another inode.
  void replaceDiskWithCopy() {
    // The copy exists beside the original until the rename, so the two cannot share an inode
    // number. Deleting the disk and creating it again could get the old number back, and the
    // identity would not change.
    fs::copy_file(disk(), disk().string() + ".copy");
    fs::rename(disk().string() + ".copy", disk());
  }

  // The disk identity is read when this is called, so a journal made before the disk is replaced
  // keeps naming the old one. An empty nonce or kind leaves its key out. Without a kind the
  // journal describes an ordinary transaction; legacy-cold makes it one that can carry a token.
  json journal(const std::string& kind = "", const std::string& nonce = nonceA) {
    json j = {{"phase", "guest-activating"},
              {"dataHome", TavrinShared::supportDir().string()},
              {"appPath", bundle->app().string()},
              {"releaseID", "tavrin-0.5.0"},
              {"diskIdentity", TavrinShared::diskIdentity()}};
    if (!nonce.empty()) j["nonce"] = nonce;
    if (!kind.empty()) j["kind"] = kind;
    return j;
  }

  void writeJournal(const json& j) {
    EXPECT_TRUE(TavrinUpdate::write(j, TavrinUpdate::journal(), reported).ok());
  }

  std::unique_ptr<ReleaseBundle> bundle;
  TavrinShared::GuestPayloadMemo payloads;
  UpdateFiles::ReportedFolders reported;
};

// Payload and token are decided separately: a cold transaction with a bad nonce still gets its
// payload but no token. The memo is kept across the table, so once the first case has validated
// this app with nonceA, later refusals show that the journal is checked even for a remembered
// payload.
TEST_F(GuestPayload, DecisionsTable) {
  struct Case {
    const char* name;
    std::function<json(GuestPayload&)> journal;
    bool payload;
    bool token;
  };
  // Each refused cold journal differs from the accepted one in a single field, which ties the
  // refusal to that field. The nonce that is not a UUID has 36 characters, as a real one has, so a
  // length check alone would accept it.
  const std::vector<Case> cases = {
      {"ordinary transaction", [](GuestPayload& t) { return t.journal(); }, true, false},
      {"no journal", [](GuestPayload&) { return json::object(); }, false, false},
      {"other phase",
       [](GuestPayload& t) {
         json j = t.journal("legacy-cold");
         j["phase"] = "guest-activated";
         return j;
       },
       false, false},
      {"another data home",
       [](GuestPayload& t) {
         json j = t.journal("legacy-cold");
         j["dataHome"] = (t.home->path() / "elsewhere").string();
         return j;
       },
       false, false},
      {"no app path",
       [](GuestPayload& t) {
         json j = t.journal();
         j.erase("appPath");
         return j;
       },
       false, false},
      {"cold transaction", [](GuestPayload& t) { return t.journal("legacy-cold"); }, true, true},
      {"cold with a lowercase UUID", [](GuestPayload& t) { return t.journal("legacy-cold", nonceB); }, true,
       true},
      {"cold with a nonce that is not a UUID",
       [](GuestPayload& t) { return t.journal("legacy-cold", "not-a-uuid-but-thirty-six-characters"); }, true,
       false},
      {"cold without a nonce", [](GuestPayload& t) { return t.journal("legacy-cold", ""); }, true, false},
      {"cold for another disk",
       [](GuestPayload& t) {
         json j = t.journal("legacy-cold");
         j["diskIdentity"] = "1:2";
         return j;
       },
       false, false},
      {"cold for another release",
       [](GuestPayload& t) {
         json j = t.journal("legacy-cold");
         j["releaseID"] = "tavrin-0.4.9";
         return j;
       },
       false, false},
      {"ordinary transaction ignores disk and release",
       [](GuestPayload& t) {
         // Without a kind neither field is compared, so the payload is offered although both are
         // wrong. The cold transaction is the one tied to a disk and a release.
         json j = t.journal();
         j["diskIdentity"] = "1:2";
         j["releaseID"] = "other";
         return j;
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeJournal(c.journal(*this));
    auto payload = TavrinShared::guestUpdatePayload(payloads);
    EXPECT_EQ(payload.has_value(), c.payload);
    if (payload) {
      EXPECT_EQ(*payload, bundle->payload());
    }
    auto token = TavrinShared::coldBootstrapToken(payloads);
    EXPECT_EQ(token.has_value(), c.token);
    if (token) {
      EXPECT_EQ(*token, c.journal(*this)["nonce"]);
    }
  }
}

TEST_F(GuestPayload, ADataHomeGivenWithATrailingSlashMatchesTheJournal) {
  fs::path dataHome = home->path() / "dh";
  EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome", dataHome.string() + "/").ok());
  // Changing the data home also moves the folder the OS is looked up in, so the OS is installed
  // again before journal() reads the disk identity.
  installOS("0.3.9");
  json j = journal("legacy-cold");
  j["dataHome"] = dataHome.string();
  writeJournal(j);
  EXPECT_TRUE(TavrinShared::guestUpdatePayload(payloads));
  EXPECT_TRUE(TavrinShared::coldBootstrapToken(payloads));
}

TEST_F(GuestPayload, InvalidReleaseOffersNothing) {
  const std::vector<std::pair<const char*, std::function<void(ReleaseBundle&)>>> cases = {
      {"no guest patch", [](ReleaseBundle& b) { b.manifest.erase("guestPatch"); }},
      {"changed payload file",
       [](ReleaseBundle& b) { writeFile(b.payload() / "source/next/guest/cold-bootstrap.py", "changed"); }},
      {"unreadable manifest", [](ReleaseBundle& b) { b.manifest = json::array(); }},
  };
  int n = 0;
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // A fresh app path each time, so no earlier success is remembered.
    bundle = std::make_unique<ReleaseBundle>(home->path() / ("Other" + std::to_string(n++)) / "Tavrin.app");
    bundle->write();
    // The full write has to come before the change, or it would put the original payload file
    // back. Writing just the manifest afterwards brings manifest edits to disk and keeps the old
    // digest listed for the changed file.
    change(*bundle);
    bundle->writeManifest();
    writeJournal(journal("legacy-cold"));
    EXPECT_FALSE(TavrinShared::guestUpdatePayload(payloads));
    EXPECT_FALSE(TavrinShared::coldBootstrapToken(payloads));
  }
}

TEST_F(GuestPayload, RemembersAValidatedPayloadPerAppAndNonce) {
  // Without a nonce the payload is remembered under the empty nonce.
  writeJournal(journal("", ""));
  ASSERT_TRUE(TavrinShared::guestUpdatePayload(payloads));
  writeFile(bundle->payload() / "source/next/guest/cold-bootstrap.py", "changed after validation");
  EXPECT_TRUE(TavrinShared::guestUpdatePayload(payloads)) << "same app path and nonce: not digested again";

  writeJournal(journal("", nonceA));
  EXPECT_FALSE(TavrinShared::guestUpdatePayload(payloads)) << "a new nonce digests the release again";
}

// What was validated is remembered in the memo the caller passes, not in the process, so two memos
// can give different answers about the same files. A failed validation leaves the digest still
// due.
TEST_F(GuestPayload, EachHostRemembersOnlyWhatItValidated) {
  writeJournal(journal("", nonceA));
  ASSERT_TRUE(TavrinShared::guestUpdatePayload(payloads));
  EXPECT_FALSE(TavrinShared::guestUpdatePayloadNeedsDigest(payloads));
  TavrinShared::GuestPayloadMemo otherHost;
  EXPECT_TRUE(TavrinShared::guestUpdatePayloadNeedsDigest(otherHost));
  writeFile(bundle->payload() / "source/next/guest/cold-bootstrap.py", "changed after validation");
  EXPECT_FALSE(TavrinShared::guestUpdatePayload(otherHost)) << "digested afresh, so the change is seen";
  EXPECT_TRUE(TavrinShared::guestUpdatePayloadNeedsDigest(otherHost));
  EXPECT_TRUE(TavrinShared::guestUpdatePayload(payloads)) << "the first host's memo is untouched";
}

TEST_F(GuestPayload, ReplacedDiskWithdrawsPayloadAndTokenAtOnce) {
  writeJournal(journal("legacy-cold"));
  ASSERT_TRUE(TavrinShared::coldBootstrapToken(payloads));
  // The new disk has the same bytes but another inode, while the journal still names the old one.
  // Both answers turn to no with the memo used before, so the disk match is not remembered with
  // the payload.
  replaceDiskWithCopy();
  EXPECT_FALSE(TavrinShared::guestUpdatePayload(payloads));
  EXPECT_FALSE(TavrinShared::coldBootstrapToken(payloads));
}

TEST_F(GuestPayload, MissingDiskMatchesUnknownIdentity) {
  fs::remove(disk());
  // Without a disk the identity falls back to a fixed text. Journal and host agree on that text,
  // so the cold transaction goes ahead, whereas the completion rule refuses a disk without
  // identity.
  EXPECT_EQ(TavrinShared::diskIdentity(), "unknown");
  json j = journal("legacy-cold");
  EXPECT_EQ(j["diskIdentity"], "unknown");
  writeJournal(j);
  EXPECT_TRUE(TavrinShared::guestUpdatePayload(payloads));
  EXPECT_EQ(TavrinShared::coldBootstrapToken(payloads), nonceA);
}

TEST_F(GuestPayload, DiskIdentityOnlyForRegularFiles) {
  struct stat st {};
  ASSERT_EQ(::stat(disk().c_str(), &st), 0);
  // The identity is device and inode in decimal, so device 2049 and inode 77 give 2049:77. Editing
  // the file in place keeps it; putting another file there changes it.
  EXPECT_EQ(TavrinDiskIdentity::read(disk()), std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                                                  ":" +
                                                  std::to_string(static_cast<unsigned long long>(st.st_ino)));
  // The link leads to a file that has an identity and still yields nothing, so links are not
  // followed.
  fs::create_symlink(disk(), home->path() / "link.img");
  EXPECT_FALSE(TavrinDiskIdentity::read(home->path() / "link.img"));
  EXPECT_FALSE(TavrinDiskIdentity::read(home->path()));
  EXPECT_FALSE(TavrinDiskIdentity::read(home->path() / "missing.img"));
}

TEST_F(GuestPayload, LegacyDecisionsTable) {
  struct Case {
    const char* name;
    std::function<void(GuestPayload&)> setUp;
    bool legacy;
  };
  // Writes both halves of a finished update: a receipt with the given nonce, and an activated
  // journal that carries nonceA. Passing nonceA makes them agree; nonceB leaves a receipt of
  // another transaction.
  auto receipt = [](GuestPayload& t, const std::string& nonce) {
    EXPECT_TRUE(TavrinUpdate::write({{"managed_runtime_image", "tavrin-runtime-2"},
                                     {"diskIdentity", TavrinShared::diskIdentity()},
                                     {"transactionNonce", nonce}},
                                    TavrinUpdate::dir() / "guest-receipt.json", t.reported)
                    .ok());
    json j = t.journal("legacy-cold");
    j["phase"] = "guest-activated";
    t.writeJournal(j);
  };
  // Versions are compared by number, part by part: 0.10.1 is current since 10 is above 4, although
  // as text it sorts before 0.4.0. An older or missing version counts as legacy until a record
  // proves completion for the present disk.
  const std::vector<Case> cases = {
      {"0.3.9 without completion record", [](GuestPayload&) {}, true},
      {"0.4.0 is current", [](GuestPayload& t) { t.installOS("0.4.0"); }, false},
      {"0.10.1 is current", [](GuestPayload& t) { t.installOS("0.10.1"); }, false},
      {"missing version counts as legacy",
       [](GuestPayload&) { writeFile(TavrinShared::osDir() / "manifest.json", "{}"); }, true},
      {"no OS installed", [](GuestPayload& t) { fs::remove(t.disk()); }, false},
      {"legacy record naming this disk",
       [](GuestPayload& t) {
         EXPECT_TRUE(TavrinUpdate::write({{"diskIdentity", TavrinShared::diskIdentity()}},
                                         TavrinUpdate::dir() / "legacy-complete.json", t.reported)
                         .ok());
       },
       false},
      {"legacy record naming a replaced disk",
       [](GuestPayload& t) {
         EXPECT_TRUE(TavrinUpdate::write({{"diskIdentity", TavrinShared::diskIdentity()}},
                                         TavrinUpdate::dir() / "legacy-complete.json", t.reported)
                         .ok());
         t.replaceDiskWithCopy();
       },
       true},
      {"receipt of the activated transaction", [receipt](GuestPayload& t) { receipt(t, nonceA); }, false},
      {"receipt with another nonce", [receipt](GuestPayload& t) { receipt(t, nonceB); }, true},
      {"receipt while the journal is still activating",
       [receipt](GuestPayload& t) {
         receipt(t, nonceA);
         t.writeJournal(t.journal("legacy-cold"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records left by the previous case would otherwise count for this one. The OS goes with the
    // folder, so it is installed again before the case makes its changes.
    fs::remove_all(TavrinShared::supportDir());
    installOS("0.3.9");
    c.setUp(*this);
    EXPECT_EQ(TavrinShared::legacyBootstrapNeeded(), c.legacy);
  }
}

// Completion is proved either by a legacy record that names the disk, or by a receipt and an
// activated journal that agree with each other, with the disk and with the data home.
TEST(TavrinDiskIdentity, CompletedTable) {
  TempDir dir;
  fs::path disk = dir / "disk.img";
  writeFile(disk, "x");
  const std::string id = *TavrinDiskIdentity::read(disk);
  const std::string home = (dir / "home").string();
  const json journal = {
      {"diskIdentity", id}, {"dataHome", home}, {"phase", "guest-activated"}, {"nonce", "n"}};
  const json receipt = {{"managed_runtime_image", "img"}, {"diskIdentity", id}, {"transactionNonce", "n"}};
  struct Case {
    const char* name;
    json legacy, modern, journal;
    bool completed;
  };
  // Changes its own copy, so the shared receipt and journal stay intact. A null value removes the
  // key.
  auto with = [](json j, const std::string& key, json value) {
    if (value.is_null())
      j.erase(key);
    else
      j[key] = value;
    return j;
  };
  // The refused receipt cases start from the matching pair and spoil one condition. Empty nonces
  // equal each other but are refused, since two records without a nonce do not prove a common
  // transaction.
  const std::vector<Case> cases = {
      {"legacy record", {{"diskIdentity", id}}, json::object(), json::object(), true},
      {"legacy record of another disk", {{"diskIdentity", "0:1"}}, json::object(), json::object(), false},
      {"matching receipt", json::object(), receipt, journal, true},
      {"receipt without image", json::object(), with(receipt, "managed_runtime_image", nullptr), journal,
       false},
      {"receipt image not text", json::object(), with(receipt, "managed_runtime_image", 2), journal, false},
      {"receipt of another disk", json::object(), with(receipt, "diskIdentity", "0:1"), journal, false},
      {"journal of another disk", json::object(), receipt, with(journal, "diskIdentity", "0:1"), false},
      {"journal of another home", json::object(), receipt, with(journal, "dataHome", "/elsewhere"), false},
      {"journal still activating", json::object(), receipt, with(journal, "phase", "guest-activating"),
       false},
      {"empty nonces", json::object(), with(receipt, "transactionNonce", ""), with(journal, "nonce", ""),
       false},
      {"other nonce", json::object(), with(receipt, "transactionNonce", "m"), journal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavrinDiskIdentity::completed(c.legacy, c.modern, c.journal, disk, dir / "home"), c.completed);
  }
  EXPECT_FALSE(TavrinDiskIdentity::completed({{"diskIdentity", "unknown"}}, receipt, journal, dir / "missing",
                                             dir / "home"))
      << "a disk without identity is never complete";
}

TEST(TavrinShared, IsUUIDTable) {
  // The plus in place of the last hyphen leaves length and digits correct, so hyphen positions
  // must be checked as well as the characters between them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {nonceA, true},
      {nonceB, true},
      {"6F9619FF8B86D011B42D00C04FC964FF", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964F", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
      {"{6F9619FF-8B86-D011-B42D-00C04FC964F}", false},
      {"6F9619FF-8B86-D011-B42D+00C04FC964FF", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(TavrinShared::isUUID(text), valid) << text;
}

}  // namespace
}  // namespace tavrin::test
