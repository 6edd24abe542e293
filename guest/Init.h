#pragma once
// tavrin-guest as the first process of a real Linux guest (the qemu machine): it mounts
// the usual file systems, loads the kernel modules its initrd lists, takes hvc0 as its
// console, finds its disk (/dev/vda) and its 9p shares, watches the ACPI power button and
// then boots as the simulated guest does. The first process must never exit: every way
// out is a power-off or a reset of the machine.
// The first process's main thread, before any other thread starts.
namespace tavrin::guest::Init {

// True when this process is the machine's first process.
bool isFirstProcess();
// Never returns.
[[noreturn]] void run();

// A clean power-off of the machine: file systems synced first.
[[noreturn]] void powerOff();
// The machine resets, which its host sees as a failure (QEMU runs with -no-reboot).
[[noreturn]] void fail();

}  // namespace tavrin::guest::Init
