/*
 * Gives tests a throwaway home directory and runs real programs inside it, with files as the main
 * way to see what they did. TempHome makes the folders and the environment that points at them,
 * Child starts one process with that environment, and BundledHost uses both for the host and its
 * command line tools. Outcomes come back through the status file, the logs and exit codes, which
 * callers poll with eventually(). The home has to exist before the children and outlive them,
 * since they write into it.
 */
#include "TrayTestHome.h"

#include <signal.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QThread>
#include <fstream>
#include <iterator>

#include "protocol/CommandChannel.h"

namespace tavrin::tray::test {

namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, so pollers can call this
// before the program has written anything.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

bool eventually(const std::function<bool()>& cond, double timeoutSeconds) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0,
    // and once more after the last sleep.
    if (cond()) return true;
    if (timer.elapsed() >= static_cast<qint64>(timeoutSeconds * 1000)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(20);
  }
}

fs::path buildDir() {
  return fs::path(TAVRIN_BUILD_DIR);
}
fs::path binDir() {
  return buildDir() / "bin";
}
fs::path hostExecutable() {
  return buildDir() / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host";
}

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-tray-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so path_ is taken from tmpl only after the
  // call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all);
}

TempHome::~TempHome() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempHome::env() const {
  const std::string home = path_.string();
  return {"HOME=" + home,
          "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_CACHE_HOME=" + home + "/.cache",
          "XDG_STATE_HOME=" + home + "/.local/state",
          "XDG_RUNTIME_DIR=" + runtime().string()};
}

Child::Child(const fs::path& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const fs::path& output) {
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& kv : env) {
    // Splits at the first '=' only, so "A=b=c" sets A to "b=c".
    const auto eq = kv.find('=');
    e.insert(QString::fromStdString(kv.substr(0, eq)), QString::fromStdString(kv.substr(eq + 1)));
  }
  QStringList a;
  for (const auto& s : args) a << QString::fromStdString(s);
  process_.setProcessEnvironment(e);
  process_.setProcessChannelMode(QProcess::MergedChannels);
  // Append keeps the output of earlier runs, so log() still shows a host that has since been
  // launched again.
  process_.setStandardOutputFile(QString::fromStdString(output.string()), QIODevice::Append);
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.start(QString::fromStdString(program.string()), a);
  process_.waitForStarted(10000);
}

Child::~Child() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(20000);
  }
}

bool Child::running() {
  // Qt learns of the child's end from its event loop; ask now rather than trust a stale state.
  if (process_.state() != QProcess::NotRunning) process_.waitForFinished(0);
  return process_.state() != QProcess::NotRunning;
}

std::optional<int> Child::waitExit(double timeoutSeconds) {
  // waitForFinished also returns false for a process that has already ended, so running() is asked
  // first; otherwise an early exit would look like a timeout. A timeout leaves the child running.
  if (running() && !process_.waitForFinished(static_cast<int>(timeoutSeconds * 1000))) return std::nullopt;
  if (process_.exitStatus() == QProcess::CrashExit) return -1;
  return process_.exitCode();
}

void Child::signal(int sig) {
  // Once the child has ended its process id is 0, and kill(0, sig) would signal the test's own
  // process group.
  if (running()) ::kill(static_cast<pid_t>(process_.processId()), sig);
}

BundledHost::BundledHost(const TempHome& home, fs::path dataHome)
    : home_(home), dataHome_(std::move(dataHome)) {
  // Named, not left to the host's default: these tests are about the tray, on any machine.
  writeFile(home_.path() / ".config/org.quorvantheon.tavrin.mvp.host/defaults.json",
            "{\"MachineBackend\": \"simulated\"}\n");
}

bool BundledHost::makeImage(const std::string& version) {
  Child make(binDir() / "tavrin-guest",
             {"make-image", (dataHome_ / "os").string(), "--version", version, "--memory-mib", "256",
              "--machine", "simulated"},
             home_.env(), home_.path() / "make-image.out");
  return make.waitExit(60) == 0;
}

void BundledHost::launch(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = home_.env();
  // Child inserts these in order, so an extraEnv entry replaces the home's variable of the same
  // name.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The new process starts before the old Child is dropped, so wait for an earlier host to exit
  // before launching again.
  host_ = std::make_unique<Child>(hostExecutable(),
                                  std::vector<std::string>{"--tavrin-data-home", dataHome_.string()}, env,
                                  home_.path() / "host.out");
}

bool BundledHost::waitForState(const std::string& states, double timeoutSeconds) {
  // The bars make whole names match: "running" is found in "|starting|running|", but "run" is not.
  const std::string wanted = "|" + states + "|";
  return eventually(
      [&] {
        const std::string now = state();
        return !now.empty() && wanted.find("|" + now + "|") != std::string::npos;
      },
      timeoutSeconds);
}

QJsonObject BundledHost::status() const {
  // Missing or half-written JSON parses to a null document, whose object is empty; state() is then
  // "" and waitForState() polls on.
  return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(dataHome_ / "host-status.json")))
      .object();
}

std::string BundledHost::log() const {
  return readFile(dataHome_ / "logs/host.log") + readFile(home_.path() / "host.out");
}

int BundledHost::ctl(const std::vector<std::string>& args) {
  Child c(binDir() / "tavrinctl", args, home_.env(), home_.path() / "tavrinctl.out");
  return c.waitExit(20).value_or(-100);
}

fs::path BundledHost::commandSocket() const {
  return CommandChannel::socketPathIn(home_.runtime());
}

}  // namespace tavrin::tray::test
