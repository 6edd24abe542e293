#pragma once
// Test scaffolding: a private temporary HOME with XDG folders, and the virtual loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/VirtualRunLoop.h"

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
// and installs a virtual-time main loop.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<TempDir> home;
  std::shared_ptr<VirtualRunLoop> loop;
};

void writeFile(const std::filesystem::path& p, const std::string& data);
std::string readFile(const std::filesystem::path& p);

std::filesystem::path buildDir();
std::filesystem::path hostAppDir();     // .../Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app
std::filesystem::path hostExecutable();
std::filesystem::path binDir();          // tavrinctl, tavrin-guest

}  // namespace tavrin::test
