#pragma once
// Starting Tavrin Host from the tray: the user's service manager when it has the host's
// unit, else the host the tray last saw (same program, arguments and folder), else the
// host bundled beside the tray.
// Qt's main thread only; commandOfProcess and bundledHost from any thread.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin::tray {

struct HostCommand {
  QString program;
  QStringList arguments;
  QString workingDirectory;
};

// The command line of a running process, from /proc; absent when it cannot be read.
std::optional<HostCommand> commandOfProcess(int pid);
// The bundled host next to this tray: in a build tree (<bin>/../Tavrin.app/…) or an
// installed tree (<bin>/../lib/tavrin/Tavrin.app/…).
std::optional<HostCommand> bundledHost(const QString& trayExecutable);

class HostStarter {
 public:
  // systemctl: the service manager's client; it must answer within answerWithinMs.
  explicit HostStarter(QString systemctl = QStringLiteral("systemctl"), int answerWithinMs = 3000)
      : systemctl_(std::move(systemctl)), answerWithinMs_(answerWithinMs) {}
  void remember(std::optional<HostCommand> command) {
    if (command) last_ = std::move(command);
  }
  // Starts a host in the background, asking the service manager first without holding up the
  // tray; done gets the way it chose, or why it could not. A second call while the first still
  // asks is ignored.
  void start(const QString& trayExecutable, std::function<void(const QString&)> done);

 private:
  QString startDirectly(const QString& trayExecutable);
  QString systemctl_;
  int answerWithinMs_;
  std::optional<HostCommand> last_;
  std::unique_ptr<QProcess> probe_;  // systemctl, while it is asked about the unit
};

inline const QString hostUnit = QStringLiteral("tavrin-host.service");

}  // namespace tavrin::tray
