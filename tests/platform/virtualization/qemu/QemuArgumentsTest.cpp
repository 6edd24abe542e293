// The qemu backend's pure parts: QEMU's command line from a configuration, QMP's messages,
// and how the end of a boot is reported.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/virtualization/qemu/QemuArguments.h"
#include "platform/virtualization/qemu/QemuMachine.h"
#include "platform/virtualization/qemu/QmpClient.h"
#include "support/StatusText.h"

namespace tavrin::test {
namespace {

using Config = VirtualMachineConfiguration;
using Args = std::vector<std::string>;

// Checks three pure mappings without starting QEMU: configuration and launch settings to
// arguments, a line of QMP to a message, and a shutdown reason with an exit status to an error.
// Each argument case changes this small base configuration, then looks for runs of arguments that
// must or must not appear. The message and ending cases compare error texts, where an empty
// optional means success. The shutdown reason links the last two: it is read from an event's data
// and takes the same form as the reasons in the ending cases.
Config baseConfiguration() {
  Config c;
  c.bootLoader = {"/os/boot/vmlinux", "/os/boot/initrd", "console=hvc0 root=/dev/vda rw quiet"};
  c.cpuCount = 2;
  c.memorySize = 256ull << 20;
  return c;
}

// The handle holds -1 because the arguments are only text and nothing is opened. The descriptor
// numbers expected on the command line come from the launch settings, not from this handle.
Config::DiskImageAttachment diskAttachment(bool readOnly) {
  Config::DiskImageAttachment a;
  a.url = "/os/disk.img";
  a.readOnly = readOnly;
  a.handle = std::make_shared<FileHandle>(-1);
  return a;
}

// True when `part` appears in `all` as consecutive arguments.
bool contains(const Args& all, const Args& part) {
  // Elements are compared as whole arguments, in order and without gaps. A part such as
  // {"-append", "...", "-chardev"} therefore also proves that nothing follows the command line
  // before the next option.
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

std::string joined(const Args& a) {
  std::string out;
  // The brackets show where each argument ends, which matters for the kernel command line with its
  // spaces.
  for (auto& s : a) out += "[" + s + "] ";
  return out;
}

TEST(QemuArguments, FromTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(Config&, Qemu::Launch&)> change;
    std::vector<Args> present;
    std::vector<Args> absent;
  };
  // The order matters: virtconsole plugs into the bus that virtio-serial-pci creates, so that
  // device comes first. With signal=off, control characters such as Ctrl-C reach the guest instead
  // of raising a signal in QEMU.
  const Args console = {"-device", "virtio-serial-pci",          "-chardev", "stdio,id=console,signal=off",
                        "-device", "virtconsole,chardev=console"};
  // In the bare machine 256 << 20 bytes is written as 256M both for the memory backend and for -m,
  // which QEMU requires to agree. The backend is shared so that a vhost-user process can map the
  // guest's memory. With wait=on, QEMU holds the guest back until someone connects to the control
  // socket.
  const std::vector<Case> cases = {
      {"the bare machine",
       [](Config&, Qemu::Launch&) {},
       {{"-nodefaults", "-no-user-config", "-display", "none", "-no-reboot"},
        {"-accel", "tcg,thread=single"},
        {"-object", "memory-backend-memfd,id=mem,size=256M,share=on", "-machine",
         "q35,memory-backend=mem,sata=off,smbus=off,i8042=off,max-ram-below-4g=1G", "-m", "256M", "-smp",
         "2"},
        {"-kernel", "/os/boot/vmlinux", "-initrd", "/os/boot/initrd", "-append",
         "console=hvc0 root=/dev/vda rw quiet swiotlb=2048 cryptomgr.notests"},
        {"-chardev", "socket,id=qmp,path=/run/b/qmp.sock,server=on,wait=on", "-mon",
         "chardev=qmp,mode=control"}},
       {{"-drive"},
        {"-netdev"},
        {"-fsdev"},
        {"virtconsole,chardev=console"},
        {"vhost-user-vsock-pci,chardev=vsock"},
        {"-nographic"},
        {"-bios"},
        {"virtio-rng-pci,rng=rng0"}}},
      {"the firmware, when one is given",
       [](Config&, Qemu::Launch& l) { l.firmware = "/usr/share/qemu/qboot.rom"; },
       {{"-bios", "/usr/share/qemu/qboot.rom", "-kernel", "/os/boot/vmlinux"}},
       {}},
      {"the entropy source is virtio-rng fed by the host's /dev/urandom",
       [](Config& c, Qemu::Launch&) { c.entropyDevices.push_back({}); },
       {{"-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", "virtio-rng-pci,rng=rng0"}},
       {}},
      {"emulated with a steady counter, the delay loop's calibration is given, and the counter is not "
       "made the guest's clock",
       [](Config&, Qemu::Launch& l) {
         // This case and the next two show that lpj= needs both settings. A steady counter without
         // a rate, or a rate without a steady counter, leaves the command line as it was.
         l.steadyHostTsc = true;
         l.loopsPerJiffy = 9781716;
       },
       {{"-append", "console=hvc0 root=/dev/vda rw quiet swiotlb=2048 cryptomgr.notests lpj=9781716"}},
       {}},
      {"emulated with a steady counter of unknown rate, nothing more",
       [](Config&, Qemu::Launch& l) { l.steadyHostTsc = true; },
       {{"-append", "console=hvc0 root=/dev/vda rw quiet swiotlb=2048 cryptomgr.notests"}},
       {}},
      {"a counter that is not steady times the delay loop in the guest",
       [](Config&, Qemu::Launch& l) { l.loopsPerJiffy = 9781716; },
       {{"-append", "console=hvc0 root=/dev/vda rw quiet swiotlb=2048 cryptomgr.notests"}},
       {}},
      {"KVM uses the host's processor, with the machine and command line as configured",
       [](Config&, Qemu::Launch& l) {
         // Sets the same steady counter and rate that give lpj= under emulation, to show that KVM
         // ignores them. The swiotlb and cryptomgr words and the max-ram-below-4g option belong to
         // emulation too, and the neighbouring "-chardev" and "-m" prove their absence.
         l.accelerator = Qemu::Accelerator::kvm;
         l.steadyHostTsc = true;
         l.loopsPerJiffy = 9781716;
       },
       {{"-accel", "kvm", "-cpu", "host"},
        {"-machine", "q35,memory-backend=mem,sata=off,smbus=off,i8042=off", "-m"},
        {"-append", "console=hvc0 root=/dev/vda rw quiet", "-chardev"}},
       {{"-accel", "tcg,thread=single"}}},
      {"the disk is the descriptor the configuration opened, read-write",
       [](Config& c, Qemu::Launch&) { c.storageDevices.push_back({diskAttachment(false)}); },
       {{"-add-fd", "fd=3,set=1,opaque=disk", "-add-fd", "fd=4,set=1,opaque=disk-read-only", "-drive",
         "file=/dev/fdset/1,format=raw,if=none,id=disk0", "-device", "virtio-blk-pci,drive=disk0"}},
       {{"/os/disk.img"}}},
      {"a read-only disk",
       [](Config& c, Qemu::Launch& l) {
         // QEMU opens /dev/fdset/1 by picking a descriptor from the set whose access mode fits the
         // open. That is why a writable disk passes two descriptors and this one passes only the
         // read-only one. The number 5 replaces the default 4 to show that it is taken from the
         // launch settings.
         c.storageDevices.push_back({diskAttachment(true)});
         l.diskReadOnlyDescriptor = 5;
       },
       {{"-add-fd", "fd=5,set=1,opaque=disk-read-only", "-drive",
         "file=/dev/fdset/1,format=raw,if=none,id=disk0,readonly=on"}},
       {{"fd=3,set=1,opaque=disk"}}},
      {"the network card keeps its MAC",
       [](Config& c, Qemu::Launch&) {
         c.networkDevices.push_back({true, *MACAddress::parse("5a:00:00:12:34:56")});
       },
       {{"-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0,mac=5a:00:00:12:34:56"}},
       {}},
      {"shares keep their tags and read-only flags; commas in a path are doubled",
       [](Config& c, Qemu::Launch&) {
         // QEMU splits an option at its commas and reads two in a row as one literal comma, so an
         // undoubled path would be cut after "Saved". The ids fs0 and fs1 follow the order in the
         // list, and each -device must name the id of its own -fsdev.
         c.directorySharingDevices.push_back({"tavrin-files", "/home/u/Saved, files", false});
         c.directorySharingDevices.push_back({"tavrin-update", "/home/u/payload", true});
       },
       {{"-fsdev", "local,id=fs0,path=/home/u/Saved,, files,security_model=none", "-device",
         "virtio-9p-pci,fsdev=fs0,mount_tag=tavrin-files"},
        {"-fsdev", "local,id=fs1,path=/home/u/payload,security_model=none,readonly=on", "-device",
         "virtio-9p-pci,fsdev=fs1,mount_tag=tavrin-update"}},
       {}},
      {"the console is hvc0 on QEMU's standard streams",
       [](Config& c, Qemu::Launch&) {
         // The port has no reading handle, yet the console is still added in full; the handles do
         // not show in the arguments.
         c.serialPorts.push_back({nullptr, std::make_shared<FileHandle>(-1)});
       },
       {console},
       {}},
      {"vsock through the host's vhost-user backend",
       [](Config& c, Qemu::Launch& l) {
         // Both are needed, the device in the configuration and the socket path at launch. The
         // next case leaves the path empty and expects no device.
         c.socketDevices.push_back({});
         l.vsockSocket = "/run/b/vhost.sock";
       },
       {{"-chardev", "socket,id=vsock,path=/run/b/vhost.sock", "-device",
         "vhost-user-vsock-pci,chardev=vsock"}},
       {}},
      {"no vsock device until a backend serves it",
       [](Config& c, Qemu::Launch&) { c.socketDevices.push_back({}); },
       {},
       {{"vhost-user-vsock-pci,chardev=vsock"}}},
  };
  for (const auto& test : cases) {
    Config c = baseConfiguration();
    // Fresh for each case, so no change carries over. Its defaults are software emulation, no
    // firmware and a counter that is not steady, which the first case relies on.
    Qemu::Launch launch;
    launch.qmpSocket = "/run/b/qmp.sock";
    test.change(c, launch);
    Args args = Qemu::arguments(c, launch);
    for (auto& part : test.present) EXPECT_TRUE(contains(args, part)) << test.name << ": " << joined(args);
    for (auto& part : test.absent) EXPECT_FALSE(contains(args, part)) << test.name << ": " << joined(args);
  }
}

TEST(QmpMessage, Parses) {
  struct Case {
    std::string line;
    QmpMessage::Kind kind;
    // Empty when the status is a success, which also holds for lines of unknown kind: they are
    // told apart by kind, not by an error.
    std::optional<std::string> error;
    std::string event;
  };
  using K = QmpMessage::Kind;
  const std::vector<Case> cases = {
      {R"({"QMP": {"version": {}, "capabilities": ["oob"]}})", K::greeting, std::nullopt, ""},
      {R"({"return": {}})", K::reply, std::nullopt, ""},
      {R"({"error": {"class": "GenericError", "desc": "No such device"}})", K::reply, "No such device", ""},
      {R"({"error": 7})", K::reply, "The machine refused the command.", ""},
      {R"({"timestamp": {"seconds": 1}, "event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})",
       K::event, std::nullopt, "SHUTDOWN"},
      {R"({"event": "STOP"})", K::event, std::nullopt, "STOP"},
      {R"({"event": 3})", K::unknown, std::nullopt, ""},
      {"not json", K::unknown, std::nullopt, ""},
      {"[1,2]", K::unknown, std::nullopt, ""},
  };
  // An error reply takes its text from desc; when the error is not an object, as with 7, a fixed
  // sentence stands in. An event whose name is not a string is unknown, and so is valid JSON that
  // is not an object.
  for (const auto& c : cases) {
    auto m = QmpMessage::parse(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    EXPECT_EQ(failureText(m.status), c.error) << c.line;
    EXPECT_EQ(m.event, c.event) << c.line;
  }
  // Index 4 is the SHUTDOWN line, so a case inserted before it would shift what is tested here.
  EXPECT_EQ(QmpMessage::parse(cases[4].line).data.value("reason", ""), "guest-shutdown");
}

// The same mapping as the simulated machine: only the guest's own power-off is a clean stop.
TEST(QemuMachine, HowTheEndOfABootIsReported) {
  struct Case {
    // Empty when QEMU ended without giving a reason; the exit status is then all there is to
    // report, and even status 0 is an error.
    std::optional<std::string> reason;
    // The exit code, then the signal. A code of -1 with a signal means that the signal ended QEMU;
    // -1 with 0 means that the status could not be read.
    Process::ExitStatus status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"guest-shutdown", {0, 0}, std::nullopt},
      {"guest-shutdown", {1, 0}, "QEMU exited with status 1."},
      {"guest-reset", {0, 0}, "The guest reset the machine."},
      {"guest-panic", {0, 0}, "The guest's kernel panicked."},
      {"host-qmp-quit", {0, 0}, "QEMU was told to quit by someone else."},
      {"host-signal", {0, 0}, "QEMU was stopped by a signal from another process."},
      {"host-ui", {0, 0}, "The machine shut down (host-ui)."},
      {std::nullopt, {0, 0}, "QEMU exited with status 0."},
      {std::nullopt, {-1, SIGKILL}, "QEMU was ended by signal 9 (Killed)."},
      {std::nullopt, {1, 0}, "QEMU exited with status 1."},
      {std::nullopt, {-1, 0}, "QEMU ended and its status could not be read."},
  };
  // A clean stop needs both guest-shutdown and status 0: the same reason with status 1 reports the
  // status instead. A reason without a sentence of its own, such as host-ui, is quoted in a
  // general one.
  for (const auto& c : cases)
    EXPECT_EQ(failureText(QemuMachine::endingError(c.reason, c.status)), c.error)
        << c.reason.value_or("(none)");
}

}  // namespace
}  // namespace tavrin::test
