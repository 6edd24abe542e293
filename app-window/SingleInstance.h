#pragma once
// One main app per user: the first holds a lock in the runtime folder and listens beside it;
// a second start asks the first to bring its window forward, then ends.
#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <memory>

namespace tavrin::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  ~SingleInstance() override;
  // The lock and the listening socket in runtime; null when another app holds the lock.
  // Throws std::runtime_error when the lock file cannot be made.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& runtime);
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
