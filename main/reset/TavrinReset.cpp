/*
 * Does the reset's work on the file system and with processes. currentFacts gathers resolved paths
 * and folder listings, and currentPlan hands them to the planner. launchEraser turns the resulting
 * plan into a shell command line and starts it detached, so that it can go on after the host has
 * quit. The response file, the move to the Trash and the menu item stand apart from that path.
 * Failures come back as false, none or an empty list, or are dropped, rather than thrown on
 * purpose.
 */
#include "reset/TavrinReset.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Files.h"
#include "base/JsonFile.h"
#include "basics/FilesFolder.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/desktop/Menu.h"
#include "platform/files/Xdg.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "protocol/FilesFolderSetting.h"

namespace tavrin::TavrinReset {

namespace fs = std::filesystem;
using TavrinResetPlan::Plan;

namespace {

const char* kLogTag = "Tavrin Host";

// weakly_canonical follows links in the part of the path that exists and keeps the rest, so a
// folder that isn't there yet still gets a usable path. On an error the path is only tidied as
// text.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

// A missing folder gives an empty list, the same as an empty one.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    out.push_back(it->path().filename().string());
    it.increment(ec);
  }
  // A listing that broke off counts as unreadable: nothing in it is erased one by one.
  if (ec) out.clear();
  return out;
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs: "$HOME/…" or an absolute path. Only a folder
// inside the home counts: "$HOME/" is how user-dirs says there is none.
std::optional<fs::path> userDocumentsDir(const fs::path& home) {
  // The user's own settings file: a few lines; one that is far larger is not read.
  auto text = Files::readSmall(Xdg::configHome() / "user-dirs.dirs", 1 << 20);
  std::istringstream in(text ? *text : std::string());
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    // Matches at the start of the line only, so a line commented out with # is passed over. The
    // first match decides, even when its value is then refused.
    if (line.rfind(key, 0) != 0) continue;
    auto end = line.rfind('"');
    // The key is 19 characters long with its opening quote at index 18. A last quote at 18 means
    // the closing one is missing, and at 19 that the value is empty.
    if (end <= key.size()) return std::nullopt;
    std::string v = line.substr(key.size(), end - key.size());
    fs::path docs;
    // "$HOME/" is 6 characters, so "$HOME/Papers" with the home /home/u gives /home/u/Papers.
    if (v.rfind("$HOME/", 0) == 0)
      docs = home / v.substr(6);
    else if (!v.empty() && v[0] == '/')
      docs = v;
    else
      return std::nullopt;
    using TavrinResetPlan::components;
    // The component count must exceed the home's, which rules out the home folder itself.
    if (!TavrinResetPlan::isInside(docs, home) || components(docs).size() <= components(home).size())
      return std::nullopt;
    return docs;
  }
  return std::nullopt;
}

}  // namespace

fs::path responseFile() {
  return TavrinShared::supportDir() / "reset-response.json";
}

void writeResponse(const std::string& state, const std::optional<std::string>& error, double at) {
  nlohmann::json j = {{"state", state}, {"pid", ProcessInfo::pid()}, {"at", at}};
  // Without an error the key is left out, not written as null.
  if (error) j["error"] = *error;
  // create_directories throws on failure. The reset must go on even when the answer can't be
  // written, so the exception ends here.
  try {
    fs::create_directories(responseFile().parent_path());
    (void)JsonFile::write(j, responseFile());
  } catch (const std::exception&) {
  }
}

TavrinResetPlan::Facts currentFacts() {
  TavrinResetPlan::Facts f;
  // Kept unresolved as well, because the documents below are listed both as spelled and with links
  // followed.
  fs::path home = Xdg::home();
  f.home = resolved(home);
  f.supportDir = resolved(TavrinShared::supportDir());
  if (auto ff = TavrinShared::filesFolder()) f.filesFolder = resolved(*ff);
  TavrinResetPlan::XdgLibrary lib{resolved(Xdg::cacheHome()),
                                  resolved(Xdg::configHome()),
                                  resolved(Xdg::dataHome()),
                                  resolved(Xdg::stateHome()),
                                  {}};
  // Documents under every name it may go by, so no spelling of it is erased.
  lib.documents.push_back(home / "Documents");
  lib.documents.push_back(resolved(home / "Documents"));
  if (auto docs = userDocumentsDir(home)) {
    lib.documents.push_back(*docs);
    lib.documents.push_back(resolved(*docs));
  }
  // Each name in xdgLibraryFolders must be one that folder() knows, since its result is
  // dereferenced directly.
  for (const auto& name : TavrinResetPlan::xdgLibraryFolders)
    f.libraryEntries[name] = namesIn(*lib.folder(name));
  // This is a copy, so it has to come after the documents were added.
  f.xdg = lib;
  f.supportEntries = namesIn(f.supportDir);
  return f;
}

Plan currentPlan() {
  return TavrinResetPlan::plan(currentFacts());
}

EraserLaunch eraserLaunch(const Plan& plan, const std::vector<int32_t>& waitFor) {
  EraserLaunch l;
  l.executable = "/bin/sh";
  std::string pids;
  for (int32_t p : waitFor) {
    if (p <= 0) continue;  // 0 and negatives name process groups, never one process
    // Its start time tells the eraser that a later process with the same pid is another one.
    // A process that is gone already is not waited for.
    auto started = ProcessInfo::startTime(p);
    if (!started) continue;
    // Builds a space-separated list of pid:start. For {0, 512, 700} with 700 already gone, it
    // holds the single entry for 512.
    pids += (pids.empty() ? "" : " ") + std::to_string(p) + ":" + std::to_string(*started);
  }
  // After -c and the script, sh takes "tavrin-reset" as $0, the pid list as $1 and the paths from
  // $2 on. The list is passed even when empty, so the paths don't shift, and each path is its own
  // argument, so spaces in it need no quoting.
  l.arguments = {"/bin/sh", "-c", TavrinResetPlan::helperScript(), "tavrin-reset", pids};
  for (const auto& p : plan.toDelete) l.arguments.push_back(p.string());
  // The complete environment of the eraser: nothing else of the host's is inherited, and the
  // commands are looked up in the system folders only.
  l.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + Xdg::home().string()};
  if (plan.preferences) l.environment.push_back("XDG_CONFIG_HOME=" + plan.preferences->string());
  return l;
}

bool launchEraser(const Plan& plan, const std::vector<int32_t>& waitFor) {
  for (const auto& k : plan.keep)
    SystemLog::write(kLogTag, "Tavrin reset: keeping " + k.path.string() + " (" + k.reason + ")");
  return launchEraser(eraserLaunch(plan, waitFor));
}

bool launchEraser(const EraserLaunch& launch) {
  Process::Options options;
  options.executable = launch.executable;
  options.argv = launch.arguments;
  options.environment = Process::Environment::exactly(launch.environment);
  // Keeps the eraser's working folder out of the folders it removes.
  options.folder = "/";
  options.input = options.output = options.error = Process::Stream::null();
  options.detach = Process::Detach::doubleFork;
  auto launched = Process::launch(options);
  if (launched) return true;
  SystemLog::write(kLogTag, std::string("Tavrin reset: couldn't start the eraser: ") +
                                std::strerror(launched.status().code()));
  return false;
}

bool trashApp(const fs::path& bundle, const Trash::DeletionDate& date) {
  // Trailing slashes go first, since "/A/T.app/" has an empty filename and so no extension. A lone
  // "/" is left as it is.
  std::string path = bundle.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  fs::path p(path);
  if (p.extension() != ".app" || path.find("/.Trash/") != std::string::npos || Trash::isInTrash(p))
    return false;
  auto moved = Trash::moveToTrash(p, date);
  if (moved) return true;
  SystemLog::write(kLogTag, "Tavrin reset: couldn't move " + path + " to the Trash: " + moved.message());
  return false;
}

std::optional<std::string> activeSharedFolderDisplay() {
  auto folder = TavrinShared::activeSharedFolder();
  // resetTavrinOS passes this result straight to the confirmation.
  if (!folder) return std::nullopt;
  return FilesFolderSetting::abbreviated(folder->string(), Xdg::home().string());
}

void addMenuItem(Menu& menu, std::function<void()> action) {
  menu.addItem(MenuItem::separator());
  menu.addItem(std::make_shared<MenuItem>("Reset TavrinOS…", "resetTavrinOS", "", std::move(action)));
}

}  // namespace tavrin::TavrinReset
