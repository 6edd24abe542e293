// The dependency direction of main/: app -> subsystems -> basics -> platform. A file may
// include its own folder and anything below it; subsystems reach each other only through
// what app wires at launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// platform 0, basics 1, every other folder of main/ a subsystem 2, app 3.
int rank(const std::string& folder) {
  if (folder == "platform") return 0;
  if (folder == "basics") return 1;
  if (folder == "app") return 3;
  return 2;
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
    if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) continue;
    const std::string own = relative.begin()->string();
    ++files;
    for (const auto& target : includes(entry.path())) {
      const std::string folder = target.substr(0, target.find('/'));
      if (folder == target || !fs::is_directory(root / folder)) continue;  // not a folder of main/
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
