/*
 * Gathers facts about KVM on this host and turns them into a choice between KVM and software
 * emulation. probeKvm() reads cpuinfo, then opens the device, asks its API version and creates a
 * trial VM, stopping at the first device step that fails; decideAccelerator() judges the resulting
 * KvmFacts without touching the host. chooseAccelerator() joins the two unless a forced value
 * makes the probe needless. The steady time-stamp counter check shares the cpuinfo parsing but
 * plays no part in the choice.
 */
#include "platform/virtualization/qemu/KvmProbe.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/UniqueFd.h"

namespace tavrin::Qemu {

namespace {
// The only API version KVM has ever reported; anything else is a device we do not understand.
constexpr int kKvmApiVersion = 12;
}  // namespace

// The order matters: when the device does not open, probeKvm() leaves apiVersion at -1 and
// createVm untouched, so the open failure has to be reported before either is looked at.
AcceleratorChoice decideAccelerator(const KvmFacts& f) {
  if (!f.open) return {Accelerator::tcg, "/dev/kvm does not open read-write: " + f.open.message()};
  if (f.apiVersion != kKvmApiVersion)
    return {Accelerator::tcg, "KVM_GET_API_VERSION is " + std::to_string(f.apiVersion) + ", not 12"};
  if (!f.createVm) return {Accelerator::tcg, "KVM_CREATE_VM fails: " + f.createVm.message()};
  if (!f.processorVirtualization) return {Accelerator::tcg, "the processor reports neither vmx nor svm"};
  return {Accelerator::kvm, ""};
}

namespace {
// Each processor's "flags" line of /proc/cpuinfo's text, as its words.
std::vector<std::set<std::string>> processorFlags(std::string_view text) {
  std::vector<std::set<std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // The whole key must match: a "vmx flags" line is skipped, while "flags" followed by tabs
    // matches once they are trimmed.
    if (key != "flags") continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    std::string word;
    while (words >> word) flags.insert(word);
    out.push_back(std::move(flags));
  }
  return out;
}
}  // namespace

bool cpuInfoReportsVirtualization(std::string_view text) {
  for (auto& flags : processorFlags(text))
    if (flags.count("vmx") || flags.count("svm")) return true;
  return false;
}

bool cpuInfoReportsSteadyTsc(std::string_view text) {
  auto processors = processorFlags(text);
  // Without this, text with no flags line, such as that of an unreadable file, would skip the loop
  // below and count as steady.
  if (processors.empty()) return false;
  for (auto& flags : processors)
    if (!flags.count("constant_tsc") || !flags.count("nonstop_tsc")) return false;
  return true;
}

bool hostTscIsSteady(const std::filesystem::path& cpuInfo) {
  std::ifstream in(cpuInfo, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return cpuInfoReportsSteadyTsc(text.str());
}

KvmFacts probeKvm(const std::filesystem::path& device, const std::filesystem::path& cpuInfo) {
  KvmFacts f;
  {
    std::ifstream in(cpuInfo, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    f.processorVirtualization = cpuInfoReportsVirtualization(text.str());
  }
  UniqueFd kvm(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!kvm) {
    f.open = Status::error(std::strerror(errno));
    return f;
  }
  f.apiVersion = ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0);
  if (f.apiVersion != kKvmApiVersion) {
    // decideAccelerator() reports the version first, so this text does not become its reason.
    f.createVm = Status::error("not tried");
    return f;
  }
  UniqueFd vm(::ioctl(kvm.get(), KVM_CREATE_VM, 0));
  if (!vm) f.createVm = Status::error(std::strerror(errno));
  return f;
}

AcceleratorChoice chooseAccelerator(const std::optional<std::string>& forced) {
  // A forced "kvm" is taken without probing; another non-empty value, say "tcg", gives emulation
  // and is quoted in the reason.
  if (forced && !forced->empty()) {
    if (*forced == "kvm") return {Accelerator::kvm, ""};
    return {Accelerator::tcg, "TAVRIN_QEMU_ACCEL is " + *forced};
  }
  return decideAccelerator(probeKvm());
}

std::string acceleratorLogLine(const AcceleratorChoice& choice) {
  if (choice.accelerator == Accelerator::kvm) return "machine: qemu with kvm";
  return "machine: qemu with software emulation (no usable KVM: " + choice.reason + ")";
}

}  // namespace tavrin::Qemu
