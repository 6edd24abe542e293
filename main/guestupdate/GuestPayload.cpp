/*
 * Decides from the transaction journal, the completion records and the disk file's identity what
 * the guest is offered: a payload folder, a cold bootstrap token, or neither, and whether a legacy
 * upgrade is still due. Payload questions start at payloadKey, which reads the journal again on
 * each call, so the memo saves only the validation and never the decision. coldBootstrapToken
 * passes through guestUpdatePayload, so a nonce is given out only alongside a validated payload.
 * In the deciding functions a standard exception becomes absent or false.
 */
#include "guestupdate/GuestPayload.h"

#include <sys/stat.h>

#include <cctype>

#include "basics/TavrinShared.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"

namespace tavrin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key and a value of another type both come back absent, so callers need no type checks
// of their own.
std::optional<std::string> textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An absent value equals nothing, not even an empty string.
bool textEquals(const json& j, const char* key, const std::string& value) {
  auto v = textOf(j, key);
  return v && *v == value;
}

fs::path diskImage() {
  return TavrinShared::osDir() / "disk.img";
}

using PayloadKey = TavrinShared::GuestPayloadMemo::Key;

// Replacing or rewriting the manifest normally changes one of these values and so the memo key.
// The stamp is only compared, never parsed, so the nanoseconds need no zero padding. A failed stat
// gives an empty stamp.
std::string fileStamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

// Device 5 and inode 77 give "5:77". Writing into the file keeps its identity, while a copy put in
// its place has another inode and counts as a different disk.
std::optional<std::string> TavrinDiskIdentity::read(const fs::path& url) {
  struct stat st {};
  if (::lstat(url.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The legacy record suffices by itself. Otherwise receipt and journal must both name this disk,
// and share a nonce that is not empty, so that two records lacking one cannot pass as a match.
bool TavrinDiskIdentity::completed(const json& legacy, const json& modern, const json& journal,
                                   const fs::path& disk, const fs::path& home) {
  auto identity = read(disk);
  if (!identity) return false;
  if (textEquals(legacy, "diskIdentity", *identity)) return true;
  auto nonce = textOf(journal, "nonce");
  return textOf(modern, "managed_runtime_image") && textEquals(modern, "diskIdentity", *identity) &&
         textEquals(journal, "diskIdentity", *identity) && textEquals(journal, "dataHome", home.string()) &&
         textEquals(journal, "phase", "guest-activated") && nonce && !nonce->empty() &&
         textEquals(modern, "transactionNonce", *nonce);
}

namespace TavrinShared {

std::optional<fs::path> GuestPayloadMemo::find(const Key& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the latest key is held; asking for another transaction is a miss.
  if (last_ && last_->first == key) return last_->second;
  return std::nullopt;
}

void GuestPayloadMemo::store(Key key, fs::path url) {
  std::lock_guard<std::mutex> guard(lock_);
  last_.emplace(std::move(key), std::move(url));
}

// A real identity contains a colon, so "unknown" cannot be mistaken for one.
std::string diskIdentity() {
  return TavrinDiskIdentity::read(diskImage()).value_or("unknown");
}

// Checks the form only: dashes at 8, 13, 18 and 23, hex digits elsewhere. The cast matters because
// isxdigit is undefined for negative char values.
bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

// Which payload the journal hands the guest now; absent when none.
std::optional<PayloadKey> payloadKey() {
  json journal = TavrinUpdate::json(TavrinUpdate::journal());
  if (journal.empty()) return std::nullopt;
  if (!textEquals(journal, "phase", "guest-activating")) return std::nullopt;
  if (!textEquals(journal, "dataHome", supportDir().string())) return std::nullopt;
  auto appPath = textOf(journal, "appPath");
  if (!appPath) return std::nullopt;
  fs::path app(*appPath);
  // Only a cold transaction is tied to the current disk and to the release ID in the app's
  // manifest; other kinds pass with the checks above.
  if (textEquals(journal, "kind", "legacy-cold")) {
    if (!textEquals(journal, "diskIdentity", diskIdentity())) return std::nullopt;
    auto release = TavrinRelease::read(app);
    if (!release || !textEquals(journal, "releaseID", release->releaseID)) return std::nullopt;
  }
  return PayloadKey{*appPath, textOf(journal, "nonce").value_or(""),
                    fileStamp(app / TavrinRelease::manifestPath)};
}

}  // namespace

std::optional<fs::path> guestUpdatePayload(GuestPayloadMemo& memo) {
  try {
    auto key = payloadKey();
    if (!key) return std::nullopt;
    // A hit skips the validation, but payloadKey has already confirmed that the journal still
    // offers this payload.
    if (auto known = memo.find(*key)) return known;
    // Digesting the whole release takes long: outside the memo's lock.
    fs::path app(key->app);
    auto release = TavrinRelease::read(app);
    if (!release || release->guestPatch != std::optional<std::string>("mac-stack-v1")) return std::nullopt;
    // A failure is not remembered, so the next call with the same key validates again.
    if (!release->validate(app)) return std::nullopt;
    fs::path url = app / "Contents/Resources/GuestUpdate";
    // The key can be moved from because its app path was copied out above.
    memo.store(std::move(*key), url);
    return url;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True promises work, not a payload: the release may still fail its validation.
bool guestUpdatePayloadNeedsDigest(const GuestPayloadMemo& memo) {
  try {
    auto key = payloadKey();
    if (!key) return false;
    return !memo.find(*key);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> coldBootstrapToken(GuestPayloadMemo& memo) try {
  json journal = TavrinUpdate::json(TavrinUpdate::journal());
  if (!textEquals(journal, "kind", "legacy-cold")) return std::nullopt;
  if (!textEquals(journal, "phase", "guest-activating")) return std::nullopt;
  if (!textEquals(journal, "diskIdentity", diskIdentity())) return std::nullopt;
  auto nonce = textOf(journal, "nonce");
  // The cheap form check comes before the call that may digest the whole release.
  if (!nonce || !isUUID(*nonce)) return std::nullopt;
  if (!guestUpdatePayload(memo)) return std::nullopt;
  return nonce;
} catch (const std::exception&) {
  return std::nullopt;
}

bool legacyBootstrapNeeded() try {
  if (!osInstalled()) return false;
  json manifest = TavrinUpdate::json(osDir() / "manifest.json");
  // The completion records are read only if diskVersion answers false for 0.4.0.
  if (diskVersion(textOf(manifest, "version"), {0, 4, 0})) return false;
  json legacy = TavrinUpdate::json(TavrinUpdate::dir() / "legacy-complete.json");
  json receipt = TavrinUpdate::json(TavrinUpdate::dir() / "guest-receipt.json");
  json journal = TavrinUpdate::json(TavrinUpdate::journal());
  // A disk whose identity cannot be read counts as not completed, which makes the answer true.
  return !TavrinDiskIdentity::completed(legacy, receipt, journal, diskImage(), supportDir());
} catch (const std::exception&) {
  return false;
}

}  // namespace TavrinShared
}  // namespace tavrin
