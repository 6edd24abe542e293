// Which machine boots: the rule over the setting and this computer's facts, the kernel test,
// and the choice on this machine.
#include <gtest/gtest.h>

#include <fstream>

#include "app/MachineBackend.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

using MachineBackend::Facts;
using MachineBackend::Kind;
using Qemu::Accelerator;

// Feeds hand-made facts to the decision and compares the chosen kind, reason and warning, checks
// the kernel test against small files, then probes the real computer and decides from what it
// found. The first two tests build their own inputs, while the last derives its expectations from
// the machine it runs on. The baseline built here has every fact in favour of QEMU, so a table row
// only has to spoil the facts it is about.
Facts everything(std::optional<std::string> setting) {
  Facts f;
  f.setting = std::move(setting);
  f.qemuInstalled = true;
  f.kernelBootable = true;
  f.accelerator = {Accelerator::kvm, ""};
  return f;
}

TEST(MachineBackend, ChoiceFromTheSettingAndTheFacts) {
  // The explanation stored here comes back in the expected reason behind the prefix "no usable
  // KVM: ", so the two texts must change together.
  const Qemu::AcceleratorChoice noKvm{Accelerator::tcg, "the processor reports neither vmx nor svm"};
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    // Runs on a fresh set of facts for its row, so no row sees another's changes.
    std::function<void(Facts&)> change;
    Kind expected;
    std::string reason;
    bool settingProblem = false;
  };
  const std::vector<Case> cases = {
      {"unset, all there", std::nullopt, [](Facts&) {}, Kind::qemu, ""},
      {"auto, all there", "auto", [](Facts&) {}, Kind::qemu, ""},
      {"empty is unset", "", [](Facts&) {}, Kind::qemu, ""},
      {"auto without KVM", "auto", [&](Facts& f) { f.accelerator = noKvm; }, Kind::simulated,
       "no usable KVM: the processor reports neither vmx nor svm"},
      {"auto without QEMU", std::nullopt, [](Facts& f) { f.qemuInstalled = false; }, Kind::simulated,
       "qemu-system-x86_64 is not installed"},
      {"auto without a real kernel", std::nullopt, [](Facts& f) { f.kernelBootable = false; },
       Kind::simulated, "the image has no kernel that QEMU can boot"},
      {"auto with nothing", "auto",
       [&](Facts& f) {
         // With all three facts against QEMU, only the missing program is named: this row fixes
         // which obstacle is reported first.
         f.qemuInstalled = false;
         f.kernelBootable = false;
         f.accelerator = noKvm;
       },
       Kind::simulated, "qemu-system-x86_64 is not installed"},
      {"simulated forced where qemu could run", "simulated", [](Facts&) {}, Kind::simulated,
       "MachineBackend is \"simulated\""},
      {"qemu forced without KVM", "qemu", [&](Facts& f) { f.accelerator = noKvm; }, Kind::qemu, ""},
      {"qemu forced with nothing", "qemu",
       [](Facts& f) {
         // A forced "qemu" is kept even where it cannot start, and the reason stays empty because
         // nothing fell back to the simulated machine.
         f.qemuInstalled = false;
         f.kernelBootable = false;
       },
       Kind::qemu, ""},
      {"unknown value as auto, all there", "kvm", [](Facts&) {}, Kind::qemu, "", true},
      {"unknown value as auto, no KVM", "Qemu", [&](Facts& f) { f.accelerator = noKvm; }, Kind::simulated,
       "no usable KVM: the processor reports neither vmx nor svm", true},
  };
  for (const auto& c : cases) {
    Facts f = everything(c.setting);
    c.change(f);
    const auto choice = MachineBackend::decide(f);
    EXPECT_EQ(choice.kind, c.expected) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
    // The accelerator must come through the decision unchanged, also when the simulated machine is
    // chosen.
    EXPECT_EQ(choice.accelerator.accelerator, f.accelerator.accelerator) << c.name;
    // The setting is dereferenced only under this flag, so a row that sets it must give a value.
    // The match is exact: "Qemu" with a capital counts as unknown and is treated as "auto".
    if (c.settingProblem)
      EXPECT_EQ(choice.settingProblem, "MachineBackend \"" + *c.setting +
                                           "\" is not \"auto\", \"qemu\" or \"simulated\", so the machine is "
                                           "chosen as for \"auto\".")
          << c.name;
    else
      EXPECT_EQ(choice.settingProblem, "") << c.name;
  }
  auto choice = MachineBackend::decide(everything("simulated"));
  EXPECT_EQ(MachineBackend::simulatedLogLine(choice), "machine: simulated (MachineBackend is \"simulated\")");
}

TEST(MachineBackend, KernelBootableOnlyForAKernelImage) {
  TempDir dir;
  std::string bzImage(0x400, '\0');
  // The marker fills bytes 0x202 to 0x205 of a 1024-byte file. Cutting it at 0x204 below leaves
  // just "Hd", so a short read must count as no kernel.
  bzImage.replace(0x202, 4, "HdrS");
  std::string notQuite = bzImage;
  notQuite.replace(0x202, 4, "HdrX");
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // absent: no file
    bool expected;
  };
  // In the ELF row "\x7f" is a literal of its own because E is a hex digit and would otherwise
  // join the escape.
  const std::vector<Case> cases = {
      {"ELF",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(100, '\0'),
       true},
      {"bzImage", bzImage, true},
      {"bzImage cut before its header", bzImage.substr(0, 0x204), false},
      {"other header", notQuite, false},
      {"stand-in kernel", "TAVRIN-GUEST-KERNEL 1\n", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    // An empty string makes a zero-byte file, while an absent value makes none. The temporary
    // stream closes at the end of the statement, so the bytes are on disk before the check reads
    // them.
    if (c.bytes) std::ofstream(path, std::ios::binary) << *c.bytes;
    EXPECT_EQ(MachineBackend::kernelBootable(path), c.expected) << c.name;
  }
}

// This computer's own answer: with a real kernel in the image, auto takes qemu exactly when
// QEMU is installed and the accelerator would be KVM.
TEST(MachineBackend, TheChoiceOnThisMachine) {
  TempDir dir;
  std::ofstream(dir / "vmlinux", std::ios::binary) << std::string(
                                                          "\x7f"
                                                          "ELF",
                                                          4)
                                                   << std::string(600, '\0');
  const auto facts = MachineBackend::probe(std::nullopt, dir / "vmlinux");
  EXPECT_TRUE(facts.kernelBootable);
  EXPECT_EQ(facts.qemuInstalled, std::filesystem::exists("/usr/bin/qemu-system-x86_64") ||
                                     std::filesystem::exists("/usr/local/bin/qemu-system-x86_64"));
  const auto choice = MachineBackend::decide(facts);
  const bool kvm = facts.accelerator.accelerator == Accelerator::kvm;
  // Comparing two booleans tests both directions: QEMU without KVM must not choose qemu, and
  // having both must.
  EXPECT_EQ(choice.kind == Kind::qemu, facts.qemuInstalled && kvm);
  // These machines expose /dev/kvm without vmx or svm: the simulated machine, saying why.
  if (!Qemu::probeKvm().processorVirtualization) {
    EXPECT_EQ(choice.kind, Kind::simulated);
    EXPECT_NE(MachineBackend::simulatedLogLine(choice).find("machine: simulated ("), std::string::npos);
  }
  // A stand-in kernel never boots in QEMU.
  EXPECT_EQ(MachineBackend::decide(MachineBackend::probe("auto", dir / "missing")).kind, Kind::simulated);
}

}  // namespace
}  // namespace tavrin::test
