#pragma once
// The bundled host and its stand-in guest as real processes on one data home, as an
// integration test drives and reads them: the image, the host's status, log and console,
// tavrinctl, the guest's control port and the guest's own state in its disk.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {

// The state a guest keeps in the header region of a disk image (disk.img or a copy of it);
// null when the file is missing or holds no whole state.
nlohmann::json guestStateIn(const std::filesystem::path& image);

class HostUnderTest {
 public:
  // scratch holds the host's output file; the data home is dataHome.
  HostUnderTest(std::filesystem::path dataHome, std::filesystem::path scratch);
  ~HostUnderTest();

  // The machine the host boots and its image is made for, set as the host's "MachineBackend"
  // user default: "simulated" (the default) or "qemu" (emulation unless TAVRIN_QEMU_ACCEL says
  // otherwise); "auto" leaves the default unset, so the host chooses.
  void useMachine(const std::string& backend) { machine_ = backend; }
  // The host, tavrin-guest and tavrinctl of a tree installed under prefix, not the build's.
  void useInstalled(const std::filesystem::path& prefix);
  // tavrin-guest make-image <dataHome>/os --version V --memory-mib 256, plus extra.
  // True when it exits zero.
  bool makeImage(const std::string& version, const std::vector<std::string>& extra = {});
  // Starts the bundled host on the data home (args replace the --tavrin-data-home ones when
  // given); standard output and error are appended to output().
  void launch(const std::vector<std::string>& extraEnv = {},
              std::optional<std::vector<std::string>> args = {});
  // Waits until the status file's state is one of states (a "|"-separated list).
  bool waitForState(const std::string& states, double timeoutSeconds = 30);
  bool launchAndWaitRunning(const std::vector<std::string>& extraEnv = {});

  ChildProcess& process() { return *host_; }
  // The host's child: the stand-in guest or QEMU; 0 when it has none.
  pid_t machinePid();
  bool launched() const { return host_ != nullptr; }
  bool running() { return host_ && host_->running(); }
  std::optional<int> waitExit(double timeoutSeconds) { return host_->waitExit(timeoutSeconds); }
  // SIGKILL, then reaps it; what the host leaves behind stays as it was.
  void kill9();
  // Kills a host still running and forgets it.
  void drop();

  // tavrinctl with args; its exit status (-100 when it did not end in time). Output when asked.
  int ctl(const std::vector<std::string>& args, std::string* output = nullptr, double timeoutSeconds = 20);
  // One control-port command to the running guest, as the host sends it; its answer text,
  // empty when the guest could not be reached.
  std::string guestCommand(const std::string& line, double timeoutSeconds = 10);

  nlohmann::json status();  // host-status.json, an empty object when unreadable
  std::string state() { return status().value("state", ""); }
  std::string log();  // logs/host.log and the host's own output
  bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }
  std::string console();  // logs/console.log
  // The guest's record of its state in disk.img's header region; null when unreadable.
  nlohmann::json guestState() { return guestStateIn(disk()); }
  // The running guest's private vsock folder, empty when there is none.
  std::filesystem::path vsockDir();

  const std::filesystem::path dataHome;
  const std::filesystem::path scratch;
  std::filesystem::path output() const { return scratch / "host.out"; }
  std::filesystem::path disk() const { return dataHome / "os/disk.img"; }

 private:
  std::unique_ptr<ChildProcess> host_;
  std::string machine_ = "simulated";
  std::filesystem::path hostExecutable_ = hostExecutable();
  std::filesystem::path binDir_ = binDir();
};

// A private home with the bundled host on a data home in it, the start the integration
// suites share. The host goes (killed if still running) before the home does.
class HostFixture : public HomeFixture {
 protected:
  // From SetUp, under ASSERT_NO_FATAL_FAILURE: the host on home/<dataHomeName> and its image,
  // made by make-image with the version and extra arguments for the machine backend.
  void makeHost(const std::string& dataHomeName = "data", const std::string& version = "1.0.0",
                const std::vector<std::string>& extra = {}, const std::string& machine = "simulated");
  void TearDown() override;

  std::filesystem::path dataHome;
  std::unique_ptr<HostUnderTest> host;
};

}  // namespace tavrin::test
