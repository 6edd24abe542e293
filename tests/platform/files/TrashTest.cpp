#include "platform/files/Trash.h"
#include "reset/TavrinReset.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class TrashTest : public test::HomeFixture {};

TEST_F(TrashTest, MovesAppBundlesWithTheirRecord) {
  fs::path apps = home->path() / "My Apps";
  writeFile(apps / "Tavrin.app/Contents/Info.plist", "a");
  ASSERT_TRUE(TavrinReset::trashApp(apps / "Tavrin.app/"));
  fs::path trash = home->path() / ".local/share/Trash";
  EXPECT_FALSE(fs::exists(apps / "Tavrin.app"));
  EXPECT_EQ(readFile(trash / "files/Tavrin.app/Contents/Info.plist"), "a");
  std::string info = readFile(trash / "info/Tavrin.app.trashinfo");
  // mkdtemp names need no escaping; the space does.
  std::string expected =
      "[Trash Info]\nPath=" + home->path().string() + "/My%20Apps/Tavrin.app\nDeletionDate=";
  EXPECT_EQ(info.rfind(expected, 0), 0u) << info;

  // A second bundle of the same name does not replace the first.
  writeFile(apps / "Tavrin.app/Contents/Info.plist", "b");
  ASSERT_TRUE(TavrinReset::trashApp(apps / "Tavrin.app"));
  EXPECT_EQ(readFile(trash / "files/Tavrin.app/Contents/Info.plist"), "a");
  EXPECT_EQ(readFile(trash / "files/Tavrin.app.2/Contents/Info.plist"), "b");
  EXPECT_TRUE(fs::exists(trash / "info/Tavrin.app.2.trashinfo"));
}

TEST_F(TrashTest, RefusesWhatIsNoAppOrAlreadyTrashed) {
  fs::path h = home->path();
  writeFile(h / "Tavrin/notes", "mine");
  writeFile(h / ".local/share/Trash/files/Tavrin.app/x", "t");
  writeFile(h / "vol/.Trash/Tavrin.app/x", "t");
  for (const fs::path& p :
       {h / "Tavrin", h / ".local/share/Trash/files/Tavrin.app", h / "vol/.Trash/Tavrin.app"}) {
    EXPECT_FALSE(TavrinReset::trashApp(p)) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(Trash::isInTrash(h / ".local/share/Trash/files/Tavrin.app"));
  EXPECT_FALSE(Trash::isInTrash(h / ".local/share/Trashy/Tavrin.app"));
  EXPECT_FALSE(TavrinReset::trashApp(h / "missing.app"));
}

}  // namespace
}  // namespace tavrin
