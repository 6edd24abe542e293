#pragma once
// What the tray's tests need around the tray: a private home, child processes, and the
// bundled host started as a person would start it. Built on Qt alone, as the tray is: the
// tray's tests link the tray and its protocol, never the host.
#include <QJsonObject>
#include <QProcess>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::tray::test {

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);
// Polls cond in real time, serving Qt's events, for up to timeoutSeconds.
bool eventually(const std::function<bool()>& cond, double timeoutSeconds = 10);

std::filesystem::path buildDir();
std::filesystem::path binDir();  // tavrin-tray, tavrinctl, tavrin-guest
std::filesystem::path hostExecutable();

// A fresh HOME with its XDG folders, removed at the end. Children get it through env();
// this process's own environment is left alone.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path runtime() const { return path_ / "runtime"; }
  std::vector<std::string> env() const;

 private:
  std::filesystem::path path_;
};

// A program run with this process's environment plus env ("NAME=value" replacing a variable
// of that name), its output appended to a file. Dropping it kills and reaps it.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running();
  // The exit status when it ends within timeoutSeconds; -1 when a signal ended it.
  std::optional<int> waitExit(double timeoutSeconds);
  void signal(int sig);
  qint64 pid() const { return process_.processId(); }

 private:
  QProcess process_;
};

// The bundled host on a data home in a private home, on the simulated machine.
class BundledHost {
 public:
  BundledHost(const TempHome& home, std::filesystem::path dataHome);
  // tavrin-guest make-image for the simulated machine; true when it succeeds.
  bool makeImage(const std::string& version = "1.0.0");
  // extraEnv: "NAME=value" beside the private home's, e.g. the display the app it opens uses.
  void launch(const std::vector<std::string>& extraEnv = {});
  bool launchAndWaitRunning() {
    launch();
    return waitForState("running");
  }
  // Waits until the status file's state is one of states ("|"-separated).
  bool waitForState(const std::string& states, double timeoutSeconds = 30);
  bool running() { return host_ && host_->running(); }
  std::optional<int> waitExit(double timeoutSeconds) { return host_->waitExit(timeoutSeconds); }

  QJsonObject status() const;  // host-status.json; empty when unreadable
  std::string state() const { return status().value("state").toString().toStdString(); }
  std::string log() const;  // logs/host.log and the host's own output
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // tavrinctl with args; its exit status, -100 when it did not end in time.
  int ctl(const std::vector<std::string>& args);
  // Where the host listens for its clients.
  std::filesystem::path commandSocket() const;

 private:
  const TempHome& home_;
  std::filesystem::path dataHome_;
  std::unique_ptr<Child> host_;
};

}  // namespace tavrin::tray::test
