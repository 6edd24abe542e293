#include "platform/files/Trash.h"
#include "reset/TavrinReset.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class TrashTest : public test::HomeFixture {
 protected:
  // Now on the test's clock.
  Trash::DeletionDate now() const { return {loop->now(), loop->localUTCOffset(loop->now())}; }
};

TEST_F(TrashTest, MovesAppBundlesWithTheirRecord) {
  fs::path apps = home->path() / "My Apps";
  writeFile(apps / "Tavrin.app/Contents/Info.plist", "a");
  // 2026-03-01T21:07:45.75Z, in a zone two hours ahead of UTC.
  loop->setNow(1772399265.75);
  loop->setUTCOffset(2 * 3600);
  ASSERT_TRUE(TavrinReset::trashApp(apps / "Tavrin.app/", now()));
  fs::path trash = home->path() / ".local/share/Trash";
  EXPECT_FALSE(fs::exists(apps / "Tavrin.app"));
  EXPECT_EQ(readFile(trash / "files/Tavrin.app/Contents/Info.plist"), "a");
  // mkdtemp names need no escaping; the space does. The date is local time, whole seconds.
  EXPECT_EQ(readFile(trash / "info/Tavrin.app.trashinfo"),
            "[Trash Info]\nPath=" + home->path().string() +
                "/My%20Apps/Tavrin.app\nDeletionDate=2026-03-01T23:07:45\n");

  // A second bundle of the same name does not replace the first; its record has its own date,
  // across a day's end in a zone three hours ahead.
  writeFile(apps / "Tavrin.app/Contents/Info.plist", "b");
  loop->setUTCOffset(3 * 3600);
  ASSERT_TRUE(TavrinReset::trashApp(apps / "Tavrin.app", now()));
  EXPECT_NE(readFile(trash / "info/Tavrin.app.2.trashinfo").find("\nDeletionDate=2026-03-02T00:07:45\n"),
            std::string::npos);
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
    EXPECT_FALSE(TavrinReset::trashApp(p, now())) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(Trash::isInTrash(h / ".local/share/Trash/files/Tavrin.app"));
  EXPECT_FALSE(Trash::isInTrash(h / ".local/share/Trashy/Tavrin.app"));
  EXPECT_FALSE(TavrinReset::trashApp(h / "missing.app", now()));
}

}  // namespace
}  // namespace tavrin
