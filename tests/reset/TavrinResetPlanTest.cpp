/*
 * Checks the rules that decide what a reset may erase, when it is refused and what it tells the
 * user, with the facts given as literals instead of being gathered from a disk. A table feeds
 * Facts to plan and compares the paths to delete and the paths to keep. Facts without an
 * XdgLibrary follow the Library folders of a Mac home, and facts with one follow the freedesktop
 * folders, so several cases appear in both forms. The later tests take the smaller rules one at a
 * time.
 */
#include <gtest/gtest.h>

#include "reset/TavrinResetPlan.h"
#include "support/StatusText.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace TavrinResetPlan;

const std::string kAppSupport = "/Users/u/Library/Application Support/Tavrin MVP";

// The fields are caches, preferences, data home, state and the documents folders. That last list
// is empty here, and the plan still protects /home/u/Documents without being told of it.
XdgLibrary xdgOf(const std::string& home) {
  return XdgLibrary{home + "/.cache", home + "/.config", home + "/.local/share", home + "/.local/state", {}};
}

struct PlanCase {
  std::string name;
  // Filled by position: home, support directory, files folder, the names found in the support
  // directory, the names found in each Library folder, and the XDG base folders. Without the last,
  // the Mac's Library layout applies.
  Facts facts;
  // Order counts. The support directory or its entries come first, then the Library folders'
  // entries. Names are sorted: from os, files and logs, with files kept, comes logs and then os.
  std::vector<std::string> toDelete;
  std::vector<Kept> keep;
};

std::vector<std::string> strings(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.string());
  return out;
}

// A support directory is kept whole if it lies in or above Documents, if it equals or lies inside
// the files folder, or if it is not far enough inside the folders meant for app data. If the files
// folder is deeper inside it, as /files/mine is, the one entry that leads there stays and the
// others go. With nothing to protect, the directory goes as a single path.
TEST(TavrinResetPlan, PlansAsTheRulesSay) {
  // Some inputs are there to be ignored. Preferences on the Mac and WebKit under XDG give neither
  // a deletion nor a kept path, and nor do entries named .. or with a slash in them, which could
  // lead out of their folder. In the localised case the caches base is itself /home/u/Dokumente,
  // and the documents rule still wins. A base folder equal to the home is not accepted, or
  // anything in the home could be erased.
  const std::vector<PlanCase> cases = {
      {"files folder inside the support directory keeps only its entry",
       {"/Users/u", kAppSupport, kAppSupport + "/files/mine", {"os", "files", "logs"}, {}, std::nullopt},
       {kAppSupport + "/logs", kAppSupport + "/os"},
       {{kAppSupport + "/files", keepFilesFolder}}},
      {"files folder equal to the support directory keeps it whole",
       {"/Users/u", kAppSupport, kAppSupport, {"os", "logs"}, {}, std::nullopt},
       {},
       {{kAppSupport, keepFilesFolder}}},
      {"files folder above the support directory keeps it",
       {"/Users/u", kAppSupport, "/Users/u/Library", {"os"}, {}, std::nullopt},
       {},
       {{kAppSupport, keepFilesFolder}}},
      {"support directory in Documents",
       {"/Users/u", "/Users/u/Documents/Tavrin", std::nullopt, {"os"}, {}, std::nullopt},
       {},
       {{"/Users/u/Documents/Tavrin", keepDocuments}}},
      {"support directory above Documents",
       {"/Users/u", "/Users/u", std::nullopt, {"Documents"}, {}, std::nullopt},
       {},
       {{"/Users/u", keepDocuments}}},
      {"support directory one level below Library",
       {"/Users/u", "/Users/u/Library/X", std::nullopt, {"os"}, {}, std::nullopt},
       {},
       {{"/Users/u/Library/X", keepOutside}}},
      {"support directory outside the home",
       {"/Users/u", "/Volumes/ext/Tavrin", std::nullopt, {}, {}, std::nullopt},
       {},
       {{"/Volumes/ext/Tavrin", keepOutside}}},
      {"support directory spelled with dots is standardised",
       {"/Users/u", "/Users/u/Library/Caches/../X/./", std::nullopt, {}, {}, std::nullopt},
       {},
       {{"/Users/u/Library/X", keepOutside}}},
      {"owned and foreign entries in the Library folders",
       {"/Users/u",
        kAppSupport,
        std::nullopt,
        {},
        {{"Caches", {"org.quorvantheon.tavrin.mvpx", "org.quorvantheon.tavrin.mvp.host", "com.other.app"}},
         {"WebKit", {"org.quorvantheon.tavrin.mvp"}},
         {"Preferences", {"org.quorvantheon.tavrin.mvp.plist"}}},
        std::nullopt},
       {kAppSupport, "/Users/u/Library/Caches/org.quorvantheon.tavrin.mvp.host",
        "/Users/u/Library/WebKit/org.quorvantheon.tavrin.mvp"},
       {}},
      {"Library entries holding the files folder or odd names",
       {"/Users/u",
        kAppSupport,
        "/Users/u/Library/Caches/org.quorvantheon.tavrin.mvp/share",
        {},
        {{"Caches", {"org.quorvantheon.tavrin.mvp", "..", "org.quorvantheon.tavrin.mvp./x"}}},
        std::nullopt},
       {kAppSupport},
       {{"/Users/u/Library/Caches/org.quorvantheon.tavrin.mvp", keepFilesFolder}}},
      // The same rules on the freedesktop folders.
      {"XDG: default support directory and owned entries",
       {"/home/u",
        "/home/u/.local/share/Tavrin MVP",
        "/home/u/Tavrin",
        {"os"},
        {{"Caches", {"org.quorvantheon.tavrin.mvp", "other"}},
         {"Preferences", {"org.quorvantheon.tavrin.mvp.host", "org.quorvantheon.tavrin.mvp"}},
         {"State", {"org.quorvantheon.tavrin.mvp"}},
         {"WebKit", {"org.quorvantheon.tavrin.mvp"}}},
        xdgOf("/home/u")},
       {"/home/u/.local/share/Tavrin MVP", "/home/u/.cache/org.quorvantheon.tavrin.mvp",
        "/home/u/.config/org.quorvantheon.tavrin.mvp", "/home/u/.config/org.quorvantheon.tavrin.mvp.host",
        "/home/u/.local/state/org.quorvantheon.tavrin.mvp"},
       {}},
      {"XDG: files folder inside the support directory",
       {"/home/u",
        "/home/u/.local/share/T",
        "/home/u/.local/share/T/files",
        {"files", "os", "disk"},
        {},
        xdgOf("/home/u")},
       {"/home/u/.local/share/T/disk", "/home/u/.local/share/T/os"},
       {{"/home/u/.local/share/T/files", keepFilesFolder}}},
      {"XDG: files folder is the data home itself",
       {"/home/u", "/home/u/.local/share/T", "/home/u/.local/share", {"os"}, {}, xdgOf("/home/u")},
       {},
       {{"/home/u/.local/share/T", keepFilesFolder}}},
      {"XDG: support directory equal to a base folder",
       {"/home/u", "/home/u/.local/share", std::nullopt, {}, {}, xdgOf("/home/u")},
       {},
       {{"/home/u/.local/share", keepOutside}}},
      {"XDG: support directory in the home but outside the base folders",
       {"/home/u", "/home/u/Library/Caches/T", std::nullopt, {}, {}, xdgOf("/home/u")},
       {},
       {{"/home/u/Library/Caches/T", keepOutside}}},
      {"XDG: support directory in Documents",
       {"/home/u", "/home/u/Documents/T", std::nullopt, {}, {}, xdgOf("/home/u")},
       {},
       {{"/home/u/Documents/T", keepDocuments}}},
      {"XDG: support directory in the localised documents folder",
       {"/home/u",
        "/home/u/Dokumente/T",
        std::nullopt,
        {},
        {},
        XdgLibrary{"/home/u/Dokumente",
                   "/home/u/.config",
                   "/home/u/.local/share",
                   "/home/u/.local/state",
                   {"/home/u/Dokumente"}}},
       {},
       {{"/home/u/Dokumente/T", keepDocuments}}},
      {"XDG: a base folder set to the home does not make the home erasable",
       {"/home/u",
        "/home/u/Tavrin MVP",
        std::nullopt,
        {},
        {{"Application Support", {"org.quorvantheon.tavrin.mvp"}}},
        XdgLibrary{"/home/u/.cache", "/home/u/.config", "/home/u", "/home/u/.local/state", {}}},
       {},
       {{"/home/u/Tavrin MVP", keepOutside}, {"/home/u/org.quorvantheon.tavrin.mvp", keepOutside}}},
      {"XDG: base folders outside the home still count",
       {"/home/u",
        "/srv/u-data/Tavrin MVP",
        std::nullopt,
        {},
        {{"Caches", {"org.quorvantheon.tavrin.mvp"}}},
        XdgLibrary{"/var/cache/u", "/home/u/.config", "/srv/u-data", "/home/u/.local/state", {}}},
       {"/srv/u-data/Tavrin MVP", "/var/cache/u/org.quorvantheon.tavrin.mvp"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = plan(c.facts);
    EXPECT_EQ(strings(p.toDelete), c.toDelete);
    std::vector<Kept> keep;
    for (auto& k : c.keep) keep.push_back(k);
    EXPECT_EQ(p.keep, keep);
  }
}

TEST(TavrinResetPlan, DomainsErasedByTheEraserOnlyWhereTheirFoldersMayGo) {
  Facts f{"/home/u", "/home/u/.local/share/T", std::nullopt, {}, {}, xdgOf("/home/u")};
  EXPECT_EQ(plan(f).preferences, fs::path("/home/u/.config"));

  // Inside one of the domain folders that the eraser would remove, so handing over the preferences
  // folder would cost the user these files. The next value, the folder itself, is the wider form
  // of the same case.
  f.filesFolder = "/home/u/.config/org.quorvantheon.tavrin.mvp.host/files";
  EXPECT_FALSE(plan(f).preferences);
  f.filesFolder = "/home/u/.config";
  EXPECT_FALSE(plan(f).preferences);
  // Cleared so that the refusals below come from the preferences folder alone: first as the home
  // itself, then inside Documents.
  f.filesFolder.reset();

  f.xdg->preferences = "/home/u";
  EXPECT_FALSE(plan(f).preferences);
  f.xdg->preferences = "/home/u/Documents/conf";
  EXPECT_FALSE(plan(f).preferences);

  // Without XDG folders the plan names no preferences folder, so the eraser is not given one to
  // clear.
  Facts mac{"/Users/u", kAppSupport, std::nullopt, {}, {}, std::nullopt};
  EXPECT_FALSE(plan(mac).preferences);
}

TEST(TavrinResetPlan, WordsAndEntries) {
  EXPECT_TRUE(confirms("RESET"));
  for (const char* no : {"reset", "Reset", " RESET", "RESET ", "RESET\n", "", "RESETX"})
    EXPECT_FALSE(confirms(no)) << no;

  // An entry is owned if it is this name itself or goes on from it with a dot. mvp.host passes
  // because a dot follows mvp; mvpx fails on the x.
  EXPECT_TRUE(ownsEntry("org.quorvantheon.tavrin.mvp"));
  EXPECT_TRUE(ownsEntry("org.quorvantheon.tavrin.mvp.host"));
  EXPECT_TRUE(ownsEntry("org.quorvantheon.tavrin.mvp.anything"));
  for (const char* no : {"org.quorvantheon.tavrin.mvpx", "org.quorvantheon.tavrin", "com.other", ""})
    EXPECT_FALSE(ownsEntry(no)) << no;
}

TEST(TavrinResetPlan, RefusalTakesTheFirstActivity) {
  struct Case {
    Activity a;
    std::optional<std::string> text;
  };
  // Where two activities are set, one text comes out, which fixes their order: backup goes before
  // an open app, a host update before a recording, and another copy's host before an open app.
  // Updates of the app and of the host share one text. With nothing set there is no refusal.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{.backup = true, .appRunning = true},
       "A backup, restore or switch-over is running. Reset TavrinOS after it finishes."},
      {{.appUpdate = true}, "TavrinOS is updating. Reset it after the update finishes."},
      {{.hostUpdate = true, .recording = true}, "TavrinOS is updating. Reset it after the update finishes."},
      {{.installing = true}, "TavrinOS is being installed on this Mac. Reset it after the install finishes."},
      {{.recording = true}, "A recording is running. Stop it first, then reset TavrinOS."},
      {{.foreignHost = true, .appRunning = true},
       "Another copy of TavrinOS is running its Tavrin Host on this Mac. Quit it from its menu-bar icon, "
       "then "
       "try again."},
      {{.appRunning = true},
       "TavrinOS is open. Reset it from the TavrinOS menu in the app, or quit the app first."},
  };
  for (const auto& c : cases) EXPECT_EQ(test::failureText(mayReset(c.a)), c.text);
  EXPECT_EQ(mayReset({.recording = true}, "X").message(),
            "A recording is running. Stop it first, then reset X.");
}

TEST(TavrinResetPlan, WarningTexts) {
  // With a Tavrin on this Mac the erased list gains the line about its disk, and the given folder
  // is named in parentheses. The step-one tests compare against this same function, so the full
  // wording is pinned here.
  EXPECT_EQ(warning(true, "~/Shared"),
            "Erased:\n"
            "• this Mac's TavrinOS app data, settings, sign-ins and caches\n"
            "• the Tavrin on this Mac: its whole disk, with its chats, apps and memory\n"
            "\n"
            "Not touched:\n"
            "• any Tavrin on another computer or server you connect to\n"
            "• your files folder (~/Shared)\n"
            "• your backups, and the backup key saved in Keychain\n"
            "• anything in your Documents folder\n"
            "\n"
            "TavrinOS then quits and opens next time like on a new Mac. This can't be undone.");
  // Without one, that line goes and the kept list opens with the note in parentheses. With no
  // folder given, ~/Tavrin is named as an example.
  EXPECT_EQ(warning(false, std::nullopt),
            "Erased:\n"
            "• this Mac's TavrinOS app data, settings, sign-ins and caches\n"
            "\n"
            "Not touched:\n"
            "• (there is no Tavrin on this Mac to erase)\n"
            "• any Tavrin on another computer or server you connect to\n"
            "• your files folder, such as ~/Tavrin\n"
            "• your backups, and the backup key saved in Keychain\n"
            "• anything in your Documents folder\n"
            "\n"
            "TavrinOS then quits and opens next time like on a new Mac. This can't be undone.");
}

}  // namespace
}  // namespace tavrin
