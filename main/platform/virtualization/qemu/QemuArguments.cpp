#include "platform/virtualization/qemu/QemuArguments.h"

namespace tavrin::Qemu {

std::string optionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string emulationKernelParameters(bool steadyHostTsc, uint64_t loopsPerJiffy) {
  // Every virtio device reaches all of memory, so the bounce buffer is hardly used, while filling
  // its default 64 MiB takes most of a second under emulation; so does testing the kernel's
  // cryptographic algorithms against their known answers at each boot.
  std::string parameters = " swiotlb=2048 cryptomgr.notests";
  // The delay loop runs on the guest's time-stamp counter, which emulated is the host's: when
  // that one is steady, the calibration every processor would time at boot against an emulated
  // timer is known beforehand. The counter is not made the guest's clock (tsc=reliable): the
  // kernel then switches clocks and flips static keys at boot, patching hot code through int3
  // breakpoints while every processor runs it, and under QEMU's multi-threaded emulation a
  // processor now and then keeps trapping on a patch site for good (about one boot in a hundred
  // never reached its console).
  if (steadyHostTsc && loopsPerJiffy > 0) parameters += " lpj=" + std::to_string(loopsPerJiffy);
  return parameters;
}

namespace {

using Arguments = std::vector<std::string>;

// The accelerator, the machine and its memory and processors, and the firmware.
void addMachine(Arguments& a, const VirtualMachineConfiguration& c, const Launch& launch) {
  const std::string memory = std::to_string(c.memorySize / 1048576) + "M";
  if (launch.accelerator == Accelerator::kvm)
    a.insert(a.end(), {"-accel", "kvm", "-cpu", "host"});
  else
    // One host thread runs every emulated processor in turn. With a thread each, the kernel's
    // patching of hot code now and then left all of them trapping on the patch site for good; in
    // turns it never did, and neither the boot nor an idle guest costs more; a busy guest gets one core.
    a.insert(a.end(), {"-accel", "tcg,thread=single"});
  // Guest memory is a shared memfd, which a vhost-user backend maps.
  // The controllers the guest never uses (SATA, SMBus, the PS/2 keyboard) would still be probed
  // at each boot, which costs seconds under emulation.
  std::string machine = "q35,memory-backend=mem,sata=off,smbus=off,i8042=off";
  // The kernel sets up every page below 4 GiB before it runs anything, but those above later and
  // on every processor at once. A whole gigabyte, or QEMU warns about huge-page alignment.
  if (launch.accelerator == Accelerator::tcg) machine += ",max-ram-below-4g=1G";
  a.insert(a.end(), {"-object", "memory-backend-memfd,id=mem,size=" + memory + ",share=on", "-machine",
                     machine, "-m", memory, "-smp", std::to_string(c.cpuCount)});
  if (!launch.firmware.empty()) a.insert(a.end(), {"-bios", launch.firmware.string()});
}

void addKernel(Arguments& a, const VirtualMachineConfiguration& c, const Launch& launch) {
  a.insert(a.end(), {"-kernel", c.bootLoader.kernelURL.string()});
  if (!c.bootLoader.initialRamdiskURL.empty())
    a.insert(a.end(), {"-initrd", c.bootLoader.initialRamdiskURL.string()});
  std::string commandLine = c.bootLoader.commandLine;
  if (launch.accelerator == Accelerator::tcg)
    commandLine += emulationKernelParameters(launch.steadyHostTsc, launch.loopsPerJiffy);
  a.insert(a.end(), {"-append", commandLine});
}

// The disk QEMU is given is the one the configuration opened, not whatever the path names now.
void addDisk(Arguments& a, const VirtualMachineConfiguration& c, const Launch& launch) {
  if (c.storageDevices.empty()) return;
  const auto& disk = c.storageDevices.front().attachment;
  if (!disk.readOnly)
    a.insert(a.end(), {"-add-fd", "fd=" + std::to_string(launch.diskDescriptor) + ",set=1,opaque=disk"});
  a.insert(a.end(), {"-add-fd",
                     "fd=" + std::to_string(launch.diskReadOnlyDescriptor) + ",set=1,opaque=disk-read-only"});
  std::string drive = "file=/dev/fdset/1,format=raw,if=none,id=disk0";
  if (disk.readOnly) drive += ",readonly=on";
  if (disk.cachingMode == VirtualMachineConfiguration::CachingMode::uncached) drive += ",cache.direct=on";
  if (disk.synchronizationMode == VirtualMachineConfiguration::SynchronizationMode::none)
    drive += ",cache.no-flush=on";
  a.insert(a.end(), {"-drive", drive, "-device", "virtio-blk-pci,drive=disk0"});
}

// The network, the shared folders, the entropy source, the console and vsock.
void addDevices(Arguments& a, const VirtualMachineConfiguration& c, const Launch& launch) {
  int netIndex = 0;
  for (auto& net : c.networkDevices) {
    std::string id = "net" + std::to_string(netIndex++);
    a.insert(a.end(), {"-netdev", "user,id=" + id, "-device",
                       "virtio-net-pci,netdev=" + id + ",mac=" + net.macAddress.string()});
  }
  int shareIndex = 0;
  for (auto& share : c.directorySharingDevices) {
    std::string id = "fs" + std::to_string(shareIndex++);
    a.insert(a.end(), {"-fsdev",
                       "local,id=" + id + ",path=" + optionValue(share.directory.string()) +
                           ",security_model=none" + (share.readOnly ? ",readonly=on" : ""),
                       "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + optionValue(share.tag)});
  }
  if (!c.entropyDevices.empty())
    a.insert(a.end(),
             {"-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", "virtio-rng-pci,rng=rng0"});
  // The console is hvc0 on QEMU's standard input and output, which are the serial handles.
  if (!c.serialPorts.empty())
    a.insert(a.end(), {"-device", "virtio-serial-pci", "-chardev", "stdio,id=console,signal=off", "-device",
                       "virtconsole,chardev=console"});
  if (!c.socketDevices.empty() && !launch.vsockSocket.empty())
    a.insert(a.end(), {"-chardev", "socket,id=vsock,path=" + optionValue(launch.vsockSocket.string()),
                       "-device", "vhost-user-vsock-pci,chardev=vsock"});
}

}  // namespace

std::vector<std::string> arguments(const VirtualMachineConfiguration& c, const Launch& launch) {
  Arguments a = {"-nodefaults", "-no-user-config", "-display", "none", "-no-reboot"};
  addMachine(a, c, launch);
  addKernel(a, c, launch);
  addDisk(a, c, launch);
  addDevices(a, c, launch);
  a.insert(a.end(),
           {"-chardev", "socket,id=qmp,path=" + optionValue(launch.qmpSocket.string()) + ",server=on,wait=on",
            "-mon", "chardev=qmp,mode=control"});
  return a;
}

}  // namespace tavrin::Qemu
