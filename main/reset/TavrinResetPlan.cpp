#include "reset/TavrinResetPlan.h"

#include <algorithm>

namespace tavrin::TavrinResetPlan {

namespace fs = std::filesystem;

std::optional<fs::path> XdgLibrary::folder(const std::string& name) const {
  if (name == "Caches") return caches;
  if (name == "Preferences") return preferences;
  if (name == "Application Support") return applicationSupport;
  if (name == "State") return state;
  return std::nullopt;
}

bool confirms(const std::string& text) {
  return ResetConfirmationText::confirms(text);
}

bool ownsEntry(const std::string& name) {
  return name == appBundleID || name.rfind(appBundleID + ".", 0) == 0;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool isInside(const fs::path& a, const fs::path& b) {
  auto ca = components(a), cb = components(b);
  return ca.size() >= cb.size() && std::equal(cb.begin(), cb.end(), ca.begin());
}

namespace {

// The standardised form: absolute, no "." or "..", never a trailing separator, so that
// rm never follows a symbolic link at the end of a path.
fs::path standard(const fs::path& p) {
  fs::path out("/");
  for (auto& c : components(p)) out /= c;
  return out;
}

// A name as a directory listing gives it; anything else could climb out of its folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct Classifier {
  const Facts& facts;
  fs::path library;  // home/Library (macOS layout)
  std::vector<fs::path> documents;
  std::vector<fs::path> xdgRoots;

  explicit Classifier(const Facts& f) : facts(f) {
    fs::path home = standard(f.home);
    library = home / "Library";
    documents.push_back(home / "Documents");
    if (f.xdg) {
      // A Documents folder at or above the home would keep everything: it counts as none.
      for (const auto& d : f.xdg->documents)
        if (!isInside(home, d)) documents.push_back(standard(d));
      for (const auto& name : xdgLibraryFolders) {
        fs::path root = standard(*f.xdg->folder(name));
        // A base folder set to the home or above it would make the whole home erasable.
        if (!isInside(home, root)) xdgRoots.push_back(root);
      }
    }
  }

  bool inLibrary(const fs::path& u) const {
    if (!facts.xdg) return isInside(u, library) && components(u).size() >= components(library).size() + 2;
    for (const auto& root : xdgRoots)
      if (isInside(u, root) && components(u).size() > components(root).size()) return true;
    return false;
  }

  // Absent: delete.
  std::optional<std::string> keepReason(const fs::path& u) const {
    if (facts.filesFolder) {
      fs::path f = standard(*facts.filesFolder);
      if (isInside(u, f) || isInside(f, u)) return keepFilesFolder;
    }
    for (const auto& d : documents)
      if (isInside(u, d) || isInside(d, u)) return keepDocuments;
    if (inLibrary(u)) return std::nullopt;
    return keepOutside;
  }

  void classify(const fs::path& u, Plan& plan) const {
    if (auto reason = keepReason(u))
      plan.keep.push_back({u, *reason});
    else
      plan.toDelete.push_back(u);
  }
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Plan plan(const Facts& facts) {
  Classifier c(facts);
  Plan out;
  fs::path s = standard(facts.supportDir);

  // 1. The support directory, entry by entry when it holds the files folder.
  std::optional<std::string> first;
  if (facts.filesFolder) {
    fs::path f = standard(*facts.filesFolder);
    auto cs = components(s), cf = components(f);
    if (isInside(f, s) && cf.size() > cs.size()) first = cf[cs.size()];
  }
  if (first) {
    for (const auto& name : sorted(facts.supportEntries)) {
      if (!plainName(name)) continue;
      if (name == *first)
        out.keep.push_back({s / name, keepFilesFolder});
      else
        c.classify(s / name, out);
    }
  } else {
    c.classify(s, out);
  }

  // 2. The product's own entries in the Library folders.
  const auto& folders = facts.xdg ? xdgLibraryFolders : libraryFolders;
  for (const auto& folder : folders) {
    auto it = facts.libraryEntries.find(folder);
    if (it == facts.libraryEntries.end()) continue;
    fs::path base = facts.xdg ? standard(*facts.xdg->folder(folder)) : c.library / folder;
    for (const auto& name : sorted(it->second)) {
      if (!plainName(name) || !ownsEntry(name)) continue;
      c.classify(base / name, out);
    }
  }

  // The eraser removes the defaults domains again in each pass, in case the app wrote
  // them after this plan; only where each domain's folder is erasable by the rules above.
  if (facts.xdg) {
    fs::path prefs = standard(facts.xdg->preferences);
    bool erasable = true;
    for (const auto& d : domains) erasable = erasable && !c.keepReason(prefs / d);
    if (erasable) out.preferences = prefs;
  }
  return out;
}

Status mayReset(const Activity& a, const std::string& name) {
  if (a.backup)
    return Status::error("A backup, restore or switch-over is running. Reset " + name +
                         " after it finishes.");
  if (a.appUpdate || a.hostUpdate)
    return Status::error(name + " is updating. Reset it after the update finishes.");
  if (a.installing)
    return Status::error(name + " is being installed on this Mac. Reset it after the install finishes.");
  if (a.recording) return Status::error("A recording is running. Stop it first, then reset " + name + ".");
  if (a.foreignHost)
    return Status::error(
        "Another copy of " + name +
        " is running its Tavrin Host on this Mac. Quit it from its menu-bar icon, then try again.");
  if (a.appRunning)
    return Status::error(name + " is open. Reset it from the " + name +
                         " menu in the app, or quit the app first.");
  return Status::OK();
}

std::string warning(bool localTavrin, const std::optional<std::string>& filesFolder,
                    const std::string& name) {
  return ResetConfirmationText::warning(localTavrin, filesFolder, name);
}

const std::string& helperScript() {
  static const std::string script = [] {
    std::string joined;
    for (const auto& d : domains) joined += (joined.empty() ? "" : " ") + d;
    // Each waited-for process is "PID:STARTTIME" (a bare PID is accepted): an exited
    // process that nobody has reaped yet (state Z) counts as gone, and so does a pid
    // now held by a process that started at another time. $20 is field 22 of the stat
    // line once the command name, which may hold spaces, is cut off.
    // The defaults domains are folders in $XDG_CONFIG_HOME; the host sets that variable
    // only when the plan found each domain's folder erasable.
    return std::string(
               "pids=$1; shift\n"
               "gone() {\n"
               "  { read -r s < \"/proc/$1/stat\"; } 2>/dev/null || return 0\n"
               "  w=$2; s=${s##*\") \"}\n"
               "  set -f; set -- $s; set +f\n"
               "  case $1 in Z|X|x) return 0;; esac\n"
               "  [ -n \"$w\" ] && [ \"${20}\" != \"$w\" ]\n"
               "}\n"
               "for p in $pids; do\n"
               "  q=${p%%:*}; w=${p#\"$q\"}; w=${w#:}\n"
               "  n=0\n"
               "  while ! gone \"$q\" \"$w\"; do\n"
               "    n=$((n+1))\n"
               "    if [ $n -gt 900 ]; then logger -t tavrin-reset \"process $q did not exit; nothing "
               "erased\"; "
               "exit 3; fi\n"
               "    sleep 0.2\n"
               "  done\n"
               "done\n"
               "for round in 1 2 3 4; do\n"
               "  for t in \"$@\"; do rm -rf -- \"$t\"; done\n"
               "  for d in ") +
           joined +
           "; do\n"
           "    case $XDG_CONFIG_HOME in /?*) rm -rf -- \"$XDG_CONFIG_HOME/$d\" >/dev/null 2>&1;; esac\n"
           "  done\n"
           "  sleep 2\n"
           "  left=0\n"
           "  for t in \"$@\"; do if [ -e \"$t\" ] || [ -L \"$t\" ]; then left=1; fi; done\n"
           "  if [ $left = 0 ] && [ $round -ge 3 ]; then logger -t tavrin-reset \"erased\"; exit 0; fi\n"
           "done\n"
           "logger -t tavrin-reset \"some TavrinOS data could not be erased\"\n"
           "exit 4";
  }();
  return script;
}

}  // namespace tavrin::TavrinResetPlan
