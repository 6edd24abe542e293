#pragma once
// One main app per user: the first holds a lock in the runtime folder and listens beside it;
// a second start asks the first to bring its window forward, then ends.
// Qt's main thread; claim() and askFirst() before the application object exists.
#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <memory>

namespace tavrin::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  ~SingleInstance() override;
  // The lock in runtime; null when another app holds it. Throws std::runtime_error when the
  // lock file cannot be made. Needs no application object, so a second start ends before
  // it has made one.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& runtime);
  // Listens for later starts (once the application object exists).
  bool listen();
  // Asks the app that holds the lock to come forward, trying for up to waitMs while it is
  // still starting; false when none answered.
  static bool askFirst(const std::filesystem::path& runtime, int waitMs);

 signals:
  void raiseRequested();

 private:
  SingleInstance(int lockFd, std::filesystem::path socket);
  void accept();
  int lockFd_;
  std::filesystem::path socket_;
  QLocalServer server_;
};

}  // namespace tavrin::app
