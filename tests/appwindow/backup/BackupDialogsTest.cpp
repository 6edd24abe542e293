// The dialogs over the flow, on Qt's offscreen platform with a host of the test's own: the
// folder is chosen, the copy runs on its thread, and the answer is shown.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>

#include "Backup.h"
#include "BackupTestSupport.h"

namespace tavrin::backup::test {
namespace {

// Each test begins with no window left by another.
void closeAll() {
  for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  QApplication::processEvents();
}

template <typename T>
T* waitFor(int milliseconds = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) return found;
  }
  return nullptr;
}

void writeStatus(const fs::path& home, const std::string& state) {
  writeFile(home / "host-status.json", "{\"state\":\"" + state + "\",\"pid\":" + std::to_string(::getpid()) +
                                           ",\"bootStartedAt\":1798900000}");
}

TEST(AppBackupDialogs, ABackupOfARunningTavrinStopsCopiesStartsAndSaysWhere) {
  closeAll();
  TempDir home, into;
  makeOsFolder(home / "os");
  writeStatus(home.path(), "running");
  std::vector<std::string> posted;
  // The host: a stop is taken and done at once; so is a start.
  run(nullptr, Context{home.path(), [&](const std::string& word, std::function<void(bool)> done) {
                         posted.push_back(word);
                         writeStatus(home.path(), word == "stop" ? "stopped" : "starting");
                         done(true);
                       }});
  auto* chooser = waitFor<QFileDialog>();
  ASSERT_TRUE(chooser);
  chooser->setDirectory(QString::fromStdString(into.path().string()));
  QMetaObject::invokeMethod(chooser, "accept");
  auto* answer = waitFor<QMessageBox>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text().toStdString().rfind(
                "The backup is in " + into.path().string() + "/TavrinOS Backup 20", 0),
            0u)
      << answer->text().toStdString();
  EXPECT_EQ(posted, (std::vector<std::string>{"stop", "start"}));
  ASSERT_EQ(entries(into.path()), 1u);
  const fs::path made = fs::directory_iterator(into.path())->path();
  EXPECT_EQ(readFile(made / "disk.img"), readFile(home / "os/disk.img"));
  answer->close();
  EXPECT_FALSE(waitFor<QProgressDialog>(200)) << "the progress window stayed";
}

TEST(AppBackupDialogs, AFolderThatCannotTakeTheCopyIsToldBeforeAnythingStops) {
  closeAll();
  TempDir home, into;
  makeOsFolder(home / "os");
  writeStatus(home.path(), "running");
  writeFile(into / "not-a-folder", "x");
  std::vector<std::string> posted;
  run(nullptr, Context{home.path(), [&](const std::string& word, std::function<void(bool)> done) {
                         posted.push_back(word);
                         done(true);
                       }});
  auto* chooser = waitFor<QFileDialog>();
  ASSERT_TRUE(chooser);
  // What the dialog hands over: a path that stopped being a folder after it was chosen.
  emit chooser->fileSelected(QString::fromStdString((into / "not-a-folder").string()));
  chooser->close();
  auto* answer = waitFor<QMessageBox>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text().toStdString(),
            "Tavrin couldn't write the copy in " + (into / "not-a-folder").string() + " (Not a directory).");
  EXPECT_EQ(answer->informativeText().toStdString(), "Nothing was copied.");
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(entries(into.path()), 1u);
  answer->close();
}

// The host never acknowledges "stop" (the app's wait ran out): nothing is copied and the
// person is told the host did not take the word.
TEST(AppBackupDialogs, AStopTheHostNeverAcknowledgedIsToldAndNothingStays) {
  closeAll();
  TempDir home, into;
  makeOsFolder(home / "os");
  writeStatus(home.path(), "running");
  std::vector<std::string> posted;
  run(nullptr, Context{home.path(), [&](const std::string& word, std::function<void(bool)> done) {
                         posted.push_back(word);
                         done(false);
                       }});
  auto* chooser = waitFor<QFileDialog>();
  ASSERT_TRUE(chooser);
  chooser->setDirectory(QString::fromStdString(into.path().string()));
  QMetaObject::invokeMethod(chooser, "accept");
  auto* answer = waitFor<QMessageBox>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text().toStdString(), "Tavrin Host didn't take the word to stop TavrinOS.");
  EXPECT_EQ(answer->informativeText().toStdString(),
            "The partial copy was removed; Tavrin Host didn't take the word to start TavrinOS again.");
  EXPECT_EQ(posted, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(entries(into.path()), 0u);
  answer->close();
}

}  // namespace
}  // namespace tavrin::backup::test
