// The dependency direction of main/: app -> subsystems -> basics -> platform, and inside
// platform/ its groups by rank (the context above them all). A file may include its own folder
// and any folder ranked below it; subsystems reach each other only through what app wires at
// launch. base/ (beside main/) is below everything and includes nothing of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A folder of main/ (platform's groups by their own path); -1 for a folder it does not know.
int rank(const std::string& folder) {
  static const std::map<std::string, int> ranks = {
      {"platform/dispatch", 10},
      {"platform/files", 10},
      {"platform/foundation", 20},
      {"platform/power", 20},
      {"platform/virtualization/vhostvsock", 25},
      {"platform/desktop", 30},
      {"platform/virtualization", 30},
      {"platform/virtualization/qemu", 35},
      {"platform/virtualization/simulated", 35},
      {"platform", 40},
      {"basics", 50},
      {"app", 70},
  };
  if (auto it = ranks.find(folder); it != ranks.end()) return it->second;
  if (folder.rfind("platform", 0) == 0) return -1;
  return 60;  // a subsystem
}

// The folder (under main/) whose rank a file or include takes: platform's by their full path,
// every other by its first part.
std::string unitOf(const fs::path& relative) {
  const fs::path folder = relative.parent_path();
  if (folder.empty()) return "";
  if (*folder.begin() == "platform") return folder.string();
  return folder.begin()->string();
}

std::vector<std::string> includes(const fs::path& file) {
  std::vector<std::string> found;
  std::ifstream in(file);
  const std::string directive = "#include \"";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(directive, 0) != 0) continue;
    auto end = line.find('"', directive.size());
    if (end != std::string::npos) found.push_back(line.substr(directive.size(), end - directive.size()));
  }
  return found;
}

TEST(Layering, NoIncludeGoesUpOrSideways) {
  const fs::path root = fs::path(TAVRIN_SOURCE_DIR) / "main";
  std::vector<std::string> violations;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const fs::path relative = fs::relative(entry.path(), root);
    const std::string own = unitOf(relative);
    if (own.empty()) continue;
    ++files;
    if (rank(own) < 0)
      violations.push_back(relative.string() + " is in a folder of platform/ without a rank");
    for (const auto& target : includes(entry.path())) {
      const std::string folder = unitOf(target);
      if (folder.empty() || !fs::is_directory(root / fs::path(target).begin()->string()))
        continue;  // not main/'s
      if (folder == own || rank(folder) < rank(own)) continue;
      violations.push_back(relative.string() + " includes " + target);
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
  EXPECT_TRUE(violations.empty()) << [&] {
    std::string all;
    for (const auto& v : violations) all += v + "\n";
    return all;
  }();
}

// base/ is the bottom of every program: it includes nothing of the tree but itself.
TEST(Layering, BaseIncludesOnlyItself) {
  const fs::path source(TAVRIN_SOURCE_DIR);
  std::vector<std::string> violations;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(source / "base")) {
    ++files;
    for (const auto& target : includes(entry.path())) {
      if (target.rfind("base/", 0) != 0)
        violations.push_back(entry.path().filename().string() + " includes " + target);
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(violations.empty()) << [&] {
    std::string all;
    for (const auto& v : violations) all += v + "\n";
    return all;
  }();
}

// At most a handful of files sit at platform/'s top: the rest live in the group of the service
// they stand in for.
TEST(Layering, PlatformTopHoldsFewFiles) {
  size_t top = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TAVRIN_SOURCE_DIR) / "main" / "platform"))
    if (entry.is_regular_file()) ++top;
  EXPECT_LE(top, 8u);
}

// tavrinctl, tavrin-tray and the app's backup speak to the host through protocol/ alone:
// nothing of main/, and their tests nothing of the host's test support either.
TEST(Layering, ClientsIncludeOnlyTheProtocol) {
  const fs::path source(TAVRIN_SOURCE_DIR);
  std::vector<std::string> violations;
  size_t files = 0;
  for (const char* client : {"cli", "tray", "tests/tray", "app-window/backup", "tests/appwindow/backup"}) {
    for (const auto& entry : fs::directory_iterator(source / client)) {
      if (entry.path().extension() != ".h" && entry.path().extension() != ".cpp") continue;
      ++files;
      for (const auto& target : includes(entry.path())) {
        const std::string folder = target.substr(0, target.find('/'));
        if (folder != target && (fs::is_directory(source / "main" / folder) || folder == "support"))
          violations.push_back(std::string(client) + "/" + entry.path().filename().string() + " includes " +
                               target);
      }
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(violations.empty()) << [&] {
    std::string all;
    for (const auto& v : violations) all += v + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace tavrin
