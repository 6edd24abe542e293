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

// A running Tavrin with its OS folder, a folder to copy into, and a host that records each
// posted word before it answers as the test says.
class AppBackupDialogs : public ::testing::Test {
 protected:
  using Answer = std::function<void(const std::string& word, std::function<void(bool)> done)>;
  void SetUp() override {
    closeAll();
    makeOsFolder(home / "os");
    writeStatus(home.path(), "running");
  }
  void start(Answer answer) {
    run(nullptr,
        Context{home.path(), [this, answer](const std::string& word, std::function<void(bool)> done) {
                  posted.push_back(word);
                  answer(word, std::move(done));
                }});
  }
  // The folder chooser, answered with the folder to copy into.
  void chooseInto() {
    auto* chooser = waitFor<QFileDialog>();
    ASSERT_TRUE(chooser);
    chooser->setDirectory(QString::fromStdString(into.path().string()));
    QMetaObject::invokeMethod(chooser, "accept");
  }
  TempDir home, into;
  std::vector<std::string> posted;
};

TEST_F(AppBackupDialogs, ABackupOfARunningTavrinStopsCopiesStartsAndSaysWhere) {
  // The host: a stop is taken and done at once; so is a start.
  start([&](const std::string& word, std::function<void(bool)> done) {
    writeStatus(home.path(), word == "stop" ? "stopped" : "starting");
    done(true);
  });
  ASSERT_NO_FATAL_FAILURE(chooseInto());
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

TEST_F(AppBackupDialogs, AFolderThatCannotTakeTheCopyIsToldBeforeAnythingStops) {
  writeFile(into / "not-a-folder", "x");
  start([](const std::string&, std::function<void(bool)> done) { done(true); });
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
TEST_F(AppBackupDialogs, AStopTheHostNeverAcknowledgedIsToldAndNothingStays) {
  start([](const std::string&, std::function<void(bool)> done) { done(false); });
  ASSERT_NO_FATAL_FAILURE(chooseInto());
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
