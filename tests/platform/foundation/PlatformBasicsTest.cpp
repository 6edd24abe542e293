#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The suite's name is shared with the running-applications test in tests/platform/desktop/.
using PlatformBasics = test::HomeFixture;

TEST_F(PlatformBasics, BundleInfoReadsXmlAndBinaryPlists) {
  fs::path b = home->path() / "Bin.app";
  test::writeFile(
      b / "Contents/Info.plist",
      test::infoPlist({{"CFBundleIdentifier", "org.example.bin"}, {"CFBundleVersion", "7"}}, true));
  EXPECT_EQ(Bundle::bundleOfExecutable(b / "Contents/MacOS/Bin"), b);
  EXPECT_EQ(Bundle::infoValueOf(b, "CFBundleIdentifier"), "org.example.bin");
  EXPECT_EQ(Bundle::versionOf(b), "7");

  // The build's own host bundle, in XML.
  EXPECT_EQ(Bundle::infoValueOf(test::hostAppDir(), "CFBundleIdentifier"),
            "org.quorvantheon.tavrin.mvp.host");
  auto version = Bundle::infoValueOf(test::hostAppDir(), "CFBundleVersion");
  ASSERT_TRUE(version);
  EXPECT_TRUE(!version->empty() && (*version)[0] != '0' &&
              version->find_first_not_of("0123456789") == std::string::npos);

  // Outside a bundle tree (as this test program is), or with a broken plist: no identifier.
  EXPECT_FALSE(Bundle::bundleOfExecutable(home->path() / "bin/tool"));
  EXPECT_FALSE(Bundle::bundleOfExecutable(Bundle::executablePath()));
  EXPECT_FALSE(Bundle::identifier());
  test::writeFile(b / "Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier");
  EXPECT_FALSE(Bundle::infoValueOf(b, "CFBundleIdentifier"));
}

TEST_F(PlatformBasics, DefaultsReadAfreshAndBrokenFilesReadEmpty) {
  EXPECT_TRUE(UserDefaults::set("org.example.d", "DataHome", "/x").ok());
  EXPECT_EQ(UserDefaults::string("org.example.d", "DataHome"), "/x");
  test::writeFile(UserDefaults::file("org.example.d"), R"({"DataHome": "/y", "flag": true})");
  EXPECT_EQ(UserDefaults::string("org.example.d", "DataHome"), "/y");
  EXPECT_TRUE(UserDefaults::boolean("org.example.d", "flag"));
  for (std::string broken : {"", "[1]", "{", "\"s\""}) {
    test::writeFile(UserDefaults::file("org.example.d"), broken);
    EXPECT_EQ(UserDefaults::domain("org.example.d"), nlohmann::json::object()) << broken;
  }
  EXPECT_EQ(UserDefaults::domain("../escape"), nlohmann::json::object());
}

}  // namespace
}  // namespace tavrin
