#pragma once
// What the guest may see of a guest update now, and whether the installed disk is a
// legacy disk that needs a cold transaction. Decided afresh on every read from files
// the host never writes: the transaction journal, the completion records, the disk.
// Any thread (the memo locks itself); a read that digests the release belongs off the main loop.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

namespace TavrinDiskIdentity {

// "<device>:<inode>" of a regular file (a final symbolic link is not followed).
std::optional<std::string> read(const std::filesystem::path& url);
// Whether the legacy upgrade of the disk is complete, by the legacy record, or by a
// guest receipt that matches the journal's activated transaction on this data home.
bool completed(const nlohmann::json& legacy, const nlohmann::json& modern, const nlohmann::json& journal,
               const std::filesystem::path& disk, const std::filesystem::path& home);

}  // namespace TavrinDiskIdentity

namespace TavrinShared {

// The last payload that passed validation, by the app and transaction it belongs to (with
// the manifest's identity, so an app replaced in place is digested afresh): digesting reads
// the whole release. A host keeps one for its life and never clears it; it is read and
// replaced from the main loop and from the guest patch's worker, one at a time.
class GuestPayloadMemo {
 public:
  struct Key {
    std::string app;
    std::string nonce;
    std::string manifest;
    bool operator==(const Key&) const = default;
  };
  std::optional<std::filesystem::path> find(const Key& key) const;
  void store(Key key, std::filesystem::path url);

 private:
  mutable std::mutex lock_;
  std::optional<std::pair<Key, std::filesystem::path>> last_;
};

// The payload folder (app bundle's Contents/Resources/GuestUpdate) or absent.
// The first call for a transaction digests the whole release (seconds for a large one).
std::optional<std::filesystem::path> guestUpdatePayload(GuestPayloadMemo& memo);
// True when guestUpdatePayload() would digest the release (none validated for this
// transaction yet): call it off the main loop then.
bool guestUpdatePayloadNeedsDigest(const GuestPayloadMemo& memo);
// The cold transaction's nonce, present only while a cold transaction waits for its boot.
std::optional<std::string> coldBootstrapToken(GuestPayloadMemo& memo);
bool legacyBootstrapNeeded();
// The identity of osDir()/disk.img, or "unknown".
std::string diskIdentity();

// A UUID in its standard 36-character textual form (hex digits of either case).
bool isUUID(const std::string& text);

}  // namespace TavrinShared
}  // namespace tavrin
