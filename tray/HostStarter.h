#pragma once
// Starting Tavrin Host from the tray: the user's service manager when it has the host's
// unit, else the host the tray last saw (same program, arguments and folder), else the
// host bundled beside the tray.
#include <QString>
#include <QStringList>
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
  void remember(std::optional<HostCommand> command) {
    if (command) last_ = std::move(command);
  }
  // Starts a host in the background; the way it chose, or why it could not.
  QString start(const QString& trayExecutable);

 private:
  std::optional<HostCommand> last_;
};

inline const QString hostUnit = QStringLiteral("tavrin-host.service");

}  // namespace tavrin::tray
