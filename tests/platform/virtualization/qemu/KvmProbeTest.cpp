// Which accelerator QEMU gets: the rule over the probe's answers, and the probe on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/virtualization/qemu/KvmProbe.h"

namespace tavrin::test {
namespace {

using Qemu::Accelerator;
using Qemu::KvmFacts;

// Tests the choice between KVM and software emulation in layers: the decision over a set of facts,
// the parsing of cpuinfo text that supplies some of them, and the real probe. The decision tests
// start from this function's facts, in which everything holds, and spoil one or two at a time. The
// probe test gathers the same facts on its own and requires the probe to agree, so it passes on
// machines with and without KVM. The log line is built from the choice and its reason.
KvmFacts usable() {
  KvmFacts f;
  f.apiVersion = 12;
  f.processorVirtualization = true;
  return f;
}

TEST(KvmProbe, KvmOnlyWhenEveryFactHolds) {
  struct Case {
    const char* name;
    // Spoils the facts that usable() returns; the case that changes nothing shows that the
    // untouched defaults for open and createVm count as success.
    std::function<void(KvmFacts&)> change;
    Accelerator expected;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"all hold", [](KvmFacts&) {}, Accelerator::kvm, ""},
      {"no device", [](KvmFacts& f) { f.open = Status::error("No such file or directory"); },
       Accelerator::tcg, "/dev/kvm does not open read-write: No such file or directory"},
      {"read-only device", [](KvmFacts& f) { f.open = Status::error("Permission denied"); }, Accelerator::tcg,
       "/dev/kvm does not open read-write: Permission denied"},
      {"old API", [](KvmFacts& f) { f.apiVersion = 11; }, Accelerator::tcg,
       "KVM_GET_API_VERSION is 11, not 12"},
      {"API refused", [](KvmFacts& f) { f.apiVersion = -1; }, Accelerator::tcg,
       "KVM_GET_API_VERSION is -1, not 12"},
      {"no VM", [](KvmFacts& f) { f.createVm = Status::error("Cannot allocate memory"); }, Accelerator::tcg,
       "KVM_CREATE_VM fails: Cannot allocate memory"},
      // The machines the tests run on: the device works, the processor cannot run a guest.
      {"no vmx or svm", [](KvmFacts& f) { f.processorVirtualization = false; }, Accelerator::tcg,
       "the processor reports neither vmx nor svm"},
      {"the first failure is named",
       [](KvmFacts& f) {
         // Two facts fail here and the reason names only the open, so the device is judged before
         // the processor.
         f.open = Status::error("Permission denied");
         f.processorVirtualization = false;
       },
       Accelerator::tcg, "/dev/kvm does not open read-write: Permission denied"},
  };
  for (const auto& c : cases) {
    KvmFacts f = usable();
    c.change(f);
    auto choice = Qemu::decideAccelerator(f);
    EXPECT_EQ(choice.accelerator, c.expected) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
  }
}

// A match needs the whole word on a line whose key is exactly flags. Neither vmxe nor svm_lock
// counts, and a line keyed "vmx flags" is a different line although its key contains both words.
TEST(KvmProbe, ProcessorFlagsAsWholeWords) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"processor\t: 0\nflags\t\t: fpu vme de pse vmx sse\n", true},
      {"flags\t\t: fpu svm\n", true},
      {"flags\t\t: fpu vme de pse tsc msr\n", false},
      // Near misses: a longer flag, or the word outside the flags line.
      {"flags\t\t: vmxe svm_lock\n", false},
      {"model name\t: vmx svm\nflags\t\t: fpu\n", false},
      {"vmx flags\t: vnmi preemption_timer\nflags\t: fpu\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Qemu::cpuInfoReportsVirtualization(c.text), c.expected) << c.text;
}

// Both constant_tsc and nonstop_tsc must stand on each flags line, in either order. One processor
// that lacks nonstop_tsc makes the answer false, and so does text with no flags line at all.
TEST(KvmProbe, SteadyTscOnlyWhenEveryProcessorSaysSo) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"processor\t: 0\nflags\t\t: fpu tsc constant_tsc nonstop_tsc\n"
       "processor\t: 1\nflags\t\t: nonstop_tsc fpu constant_tsc\n",
       true},
      {"flags\t\t: fpu tsc constant_tsc\n", false},
      {"flags\t\t: fpu tsc nonstop_tsc\n", false},
      {"flags\t\t: constant_tsc nonstop_tsc\nflags\t\t: constant_tsc\n", false},
      {"flags\t\t: constant_tsc_x nonstop_tsc\n", false},
      {"model name\t: constant_tsc nonstop_tsc\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Qemu::cpuInfoReportsSteadyTsc(c.text), c.expected) << c.text;
  // A file that cannot be read counts as not steady, the answer that leaves the guest to time its
  // own delay loop.
  EXPECT_FALSE(Qemu::hostTscIsSteady("/nonexistent/cpuinfo"));
}

TEST(KvmProbe, TheProbeOnThisMachine) {
  std::ifstream in("/proc/cpuinfo");
  std::ostringstream text;
  text << in.rdbuf();
  const bool processor = Qemu::cpuInfoReportsVirtualization(text.str());
  // Opened with the access the probe needs, read and write, so a device the user may only read
  // counts as not opening here too.
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  const bool opens = fd >= 0;
  if (opens) ::close(fd);

  auto facts = Qemu::probeKvm();
  EXPECT_EQ(facts.processorVirtualization, processor);
  EXPECT_EQ(facts.open.ok(), opens);
  auto choice = Qemu::decideAccelerator(facts);
  // Either failure alone rules out KVM. What the reason says depends on the machine, so it is only
  // required to be present and to appear in the log line.
  if (!opens || !processor) {
    EXPECT_EQ(choice.accelerator, Accelerator::tcg);
    EXPECT_FALSE(choice.reason.empty());
    EXPECT_EQ(Qemu::acceleratorLogLine(choice),
              "machine: qemu with software emulation (no usable KVM: " + choice.reason + ")");
  } else {
    EXPECT_EQ(facts.apiVersion, 12);
    // With the open, the processor and the version settled, creating a VM is the one fact left, so
    // it alone decides the accelerator.
    EXPECT_EQ(choice.accelerator == Accelerator::kvm, facts.createVm.ok());
  }
  // A device path that is not KVM fails at the first question.
  auto none = Qemu::probeKvm("/nonexistent/kvm");
  // The reason's text names /dev/kvm whatever path was probed; the system's error after the colon
  // comes from the path given.
  EXPECT_EQ(Qemu::decideAccelerator(none).reason,
            "/dev/kvm does not open read-write: No such file or directory");
}

TEST(KvmProbe, LogLines) {
  // With KVM there is no failure to explain, so the line ends without a reason.
  EXPECT_EQ(Qemu::acceleratorLogLine({Accelerator::kvm, ""}), "machine: qemu with kvm");
  EXPECT_EQ(
      Qemu::acceleratorLogLine({Accelerator::tcg, "the processor reports neither vmx nor svm"}),
      "machine: qemu with software emulation (no usable KVM: the processor reports neither vmx nor svm)");
}

}  // namespace
}  // namespace tavrin::test
