#pragma once
// What a reset erases and what it keeps, decided from a snapshot of the disk. Pure:
// nothing here touches a file, so every rule can be tried on made-up facts.
// Any thread.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "basics/TavrinShared.h"
#include "protocol/ResetConfirmationText.h"

namespace tavrin::TavrinResetPlan {

inline const std::string hostBundleID = "org.quorvantheon.tavrin.mvp.host";
inline const std::string appBundleID = "org.quorvantheon.tavrin.mvp";
inline const std::vector<std::string> domains = {"org.quorvantheon.tavrin.mvp",
                                                 "org.quorvantheon.tavrin.mvp.host"};
// The Library folders of the macOS layout, in order.
inline const std::vector<std::string> libraryFolders = {"Caches", "WebKit", "HTTPStorages",
                                                        "Saved Application State"};
// Their stand-ins on Linux, in order: the freedesktop base folders.
inline const std::vector<std::string> xdgLibraryFolders = {"Caches", "Preferences", "Application Support",
                                                           "State"};
inline const std::string word = ResetConfirmationText::word;

inline const std::string keepFilesFolder = "holds your files folder";
inline const std::string keepDocuments = "is in Documents";
inline const std::string keepOutside = "is outside your Library folder";

// Where the Library folders lie on Linux. Each one is a folder strictly inside which the
// product's data may be erased.
struct XdgLibrary {
  std::filesystem::path caches;              // $XDG_CACHE_HOME
  std::filesystem::path preferences;         // $XDG_CONFIG_HOME, where the defaults domains live
  std::filesystem::path applicationSupport;  // $XDG_DATA_HOME
  std::filesystem::path state;               // $XDG_STATE_HOME
  // Other spellings of the user's documents folder: home/Documents with links resolved,
  // and the XDG_DOCUMENTS_DIR of user-dirs.dirs.
  std::vector<std::filesystem::path> documents;

  std::optional<std::filesystem::path> folder(const std::string& name) const;
};

struct Facts {
  std::filesystem::path home;
  std::filesystem::path supportDir;
  std::optional<std::filesystem::path> filesFolder;
  std::vector<std::string> supportEntries;
  // Library folder name -> names directly inside it.
  std::map<std::string, std::vector<std::string>> libraryEntries;
  // Absent: the macOS layout, with the Library folders in home/Library.
  std::optional<XdgLibrary> xdg;
};

struct Kept {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const Kept&) const = default;
};

struct Plan {
  std::vector<std::filesystem::path> toDelete;  // erased, in the order decided
  std::vector<Kept> keep;
  // The folder in which the eraser may remove the defaults domains' folders, when every
  // one of them would be erased as a plan entry too; absent otherwise.
  std::optional<std::filesystem::path> preferences;
};

struct Activity {
  bool backup = false;
  bool appUpdate = false;
  bool hostUpdate = false;
  bool installing = false;
  bool recording = false;
  bool foreignHost = false;
  bool appRunning = false;
};

bool confirms(const std::string& text);
bool ownsEntry(const std::string& name);
Plan plan(const Facts& facts);
// Ok when nothing under way stops a reset, else failed with why, for the user.
Status mayReset(const Activity& activity, const std::string& name = TavrinOSName::text);
std::string warning(bool localTavrin, const std::optional<std::string>& filesFolder,
                    const std::string& name = TavrinOSName::text);
// The eraser run as: sh -c <script> tavrin-reset "<pid>:<start time> ..." <path>...
const std::string& helperScript();

// Path rules, exposed for the eraser's own checks.
std::vector<std::string> components(const std::filesystem::path& p);
bool isInside(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavrin::TavrinResetPlan
