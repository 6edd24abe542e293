/*
 * Starts a host without blocking the tray's event loop. start() asks systemctl whether the host's
 * unit is loaded, and the first outcome, be it an exit, a failure to launch or the timeout, runs
 * `finish`. That either has systemctl start the unit or calls startDirectly(), which prefers the
 * remembered command in last_ to the bundled host. commandOfProcess() produces such a command and
 * has to be called while the host is still running. A non-null probe_ marks a question in
 * progress.
 */
#include "HostStarter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace tavrin::tray {

std::optional<HostCommand> commandOfProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  const QString proc = QStringLiteral("/proc/%1").arg(pid);
  QFile cmdline(proc + QStringLiteral("/cmdline"));
  if (!cmdline.open(QIODevice::ReadOnly)) return std::nullopt;
  QList<QByteArray> parts = cmdline.readAll().split('\0');
  // Each argument in cmdline ends with a zero byte, so "host\0-v\0" splits into "host", "-v" and
  // an empty tail. Only that tail is dropped, which keeps a real empty last argument.
  if (!parts.isEmpty() && parts.back().isEmpty()) parts.pop_back();
  HostCommand c;
  // The exe link gives the actual file, while the first argument can be a relative name or any
  // text the launcher chose; that is why the loop below starts at 1.
  c.program = QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget();
  if (c.program.isEmpty() || parts.isEmpty()) return std::nullopt;
  for (qsizetype i = 1; i < parts.size(); ++i) c.arguments << QString::fromLocal8Bit(parts[i]);
  c.workingDirectory = QFileInfo(proc + QStringLiteral("/cwd")).symLinkTarget();
  return c;
}

// The first executable candidate wins. For a tray at /opt/t/bin/tray the first one tried is
// /opt/t/bin/../Tavrin.app, and cleanPath() turns its path into one under /opt/t/Tavrin.app.
std::optional<HostCommand> bundledHost(const QString& trayExecutable) {
  const QString bin = QFileInfo(trayExecutable).absolutePath();
  const QString inBundle =
      QStringLiteral("/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host");
  for (const QString& app :
       {bin + QStringLiteral("/../Tavrin.app"), bin + QStringLiteral("/../lib/tavrin/Tavrin.app")}) {
    QFileInfo host(app + inBundle);
    if (host.isExecutable())
      return HostCommand{QDir::cleanPath(host.absoluteFilePath()), {}, QDir::homePath()};
  }
  return std::nullopt;
}

void HostStarter::start(const QString& trayExecutable, std::function<void(const QString&)> done) {
  if (probe_) return;
  probe_ = std::make_unique<QProcess>();
  QProcess* probe = probe_.get();
  auto finish = [this, probe, trayExecutable, done](bool unitLoaded) {
    // Several events can lead here, and once the first has released the probe the later ones stop
    // at this test.
    if (probe_.get() != probe) return;
    // Disconnected before the kill, so that ending the process does not call back into this
    // lambda.
    QObject::disconnect(probe, nullptr, nullptr, nullptr);
    if (probe->state() != QProcess::NotRunning) probe->kill();
    // Deletion is deferred because this may be running inside the probe's own signal. Releasing it
    // also lets `done` or a later click call start() again.
    probe_.release()->deleteLater();
    if (unitLoaded &&
        QProcess::startDetached(systemctl_, {QStringLiteral("--user"), QStringLiteral("start"), hostUnit})) {
      done(QStringLiteral("started %1").arg(hostUnit));
      return;
    }
    done(startDirectly(trayExecutable));
  };
  QObject::connect(probe, &QProcess::finished, probe, [probe, finish](int code, QProcess::ExitStatus status) {
    // systemctl show can exit with 0 for a unit it does not know, so the printed state decides.
    // trimmed() removes the newline after it.
    finish(status == QProcess::NormalExit && code == 0 &&
           probe->readAllStandardOutput().trimmed() == "loaded");
  });
  QObject::connect(probe, &QProcess::errorOccurred, probe, [finish](QProcess::ProcessError error) {
    // QProcess emits no finished signal when it fails to start; a crash does emit one and is
    // handled above.
    if (error == QProcess::FailedToStart) finish(false);
  });
  // A service manager that does not answer is as good as none.
  QTimer::singleShot(answerWithinMs_, probe, [finish] { finish(false); });
  // Started only after the handlers are connected, so an immediate failure is not missed.
  probe->start(systemctl_, {QStringLiteral("--user"), QStringLiteral("show"),
                            QStringLiteral("--property=LoadState"), QStringLiteral("--value"), hostUnit});
}

QString HostStarter::startDirectly(const QString& trayExecutable) {
  std::optional<HostCommand> command = last_ ? last_ : bundledHost(trayExecutable);
  if (!command) return QStringLiteral("found no Tavrin Host to start");
  // This object only carries the settings: a detached process lives on after it goes out of scope.
  QProcess host;
  host.setProgram(command->program);
  host.setArguments(command->arguments);
  host.setWorkingDirectory(command->workingDirectory);
  // Its log is in its data home: nothing of it belongs in the tray's output.
  host.setStandardOutputFile(QProcess::nullDevice());
  host.setStandardErrorFile(QProcess::nullDevice());
  if (!host.startDetached()) return QStringLiteral("could not start %1").arg(command->program);
  return QStringLiteral("started %1").arg(command->program);
}

}  // namespace tavrin::tray
