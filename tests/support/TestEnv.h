#pragma once
// Test scaffolding: a private temporary HOME with XDG folders, and the virtual loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Context.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/dispatch/VirtualRunLoop.h"

namespace tavrin::test {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG variables into a temporary folder for the test's life,
// and builds the test's own context around a virtual-time loop: the real HTTP client,
// opener and host facts, and no machine backend (a FakeMachineFactory provides one).
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // This computer as the test wants it; a null capacity keeps the real answer.
  void hostFacts(int processors, uint64_t memory,
                 std::function<std::optional<int64_t>(const std::filesystem::path&)> capacity);
  std::unique_ptr<TempDir> home;
  std::shared_ptr<VirtualRunLoop> loop;
  std::shared_ptr<Context> ctx;
  // What a command socket of this context runs on.
  CommandSocket::Services socketServices() const {
    return {ctx->log, ctx->loop, ctx->alerts, ctx->statusBar};
  }
};

void writeFile(const std::filesystem::path& p, const std::string& data);
std::string readFile(const std::filesystem::path& p);
// An Info.plist of string keys, written by libplist as XML or binary.
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& keys, bool binary = false);

std::filesystem::path buildDir();
std::filesystem::path hostAppDir();  // .../Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app
std::filesystem::path hostExecutable();
std::filesystem::path binDir();  // tavrinctl, tavrin-guest
// The bundle of a tree installed under prefix (cmake --install, the package), and its host.
std::filesystem::path installedApp(const std::filesystem::path& prefix);
std::filesystem::path installedHost(const std::filesystem::path& prefix);

}  // namespace tavrin::test
