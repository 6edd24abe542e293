#include "HostStarter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace tavrin::tray {

std::optional<HostCommand> commandOfProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  const QString proc = QStringLiteral("/proc/%1").arg(pid);
  QFile cmdline(proc + QStringLiteral("/cmdline"));
  if (!cmdline.open(QIODevice::ReadOnly)) return std::nullopt;
  QList<QByteArray> parts = cmdline.readAll().split('\0');
  if (!parts.isEmpty() && parts.back().isEmpty()) parts.pop_back();
  HostCommand c;
  c.program = QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget();
  if (c.program.isEmpty() || parts.isEmpty()) return std::nullopt;
  for (qsizetype i = 1; i < parts.size(); ++i) c.arguments << QString::fromLocal8Bit(parts[i]);
  c.workingDirectory = QFileInfo(proc + QStringLiteral("/cwd")).symLinkTarget();
  return c;
}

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

namespace {

bool unitKnown() {
  QProcess systemctl;
  systemctl.start(QStringLiteral("systemctl"),
                  {QStringLiteral("--user"), QStringLiteral("show"), QStringLiteral("--property=LoadState"),
                   QStringLiteral("--value"), hostUnit});
  if (!systemctl.waitForFinished(3000) || systemctl.exitStatus() != QProcess::NormalExit ||
      systemctl.exitCode() != 0)
    return false;
  return systemctl.readAllStandardOutput().trimmed() == "loaded";
}

}  // namespace

QString HostStarter::start(const QString& trayExecutable) {
  if (unitKnown() && QProcess::startDetached(QStringLiteral("systemctl"),
                                             {QStringLiteral("--user"), QStringLiteral("start"), hostUnit}))
    return QStringLiteral("started %1").arg(hostUnit);
  std::optional<HostCommand> command = last_ ? last_ : bundledHost(trayExecutable);
  if (!command) return QStringLiteral("found no Tavrin Host to start");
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
