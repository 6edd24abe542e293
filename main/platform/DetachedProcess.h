#pragma once
// Starting a program that outlives us: a session of its own, adopted by init, with
// none of our descriptors, signal mask or ignored signals.
#include <optional>
#include <string>
#include <vector>

namespace tavrin::DetachedProcess {

struct Spec {
  std::string executable;
  std::vector<std::string> arguments;  // argv[0] first
  // Exactly this environment; absent: ours.
  std::optional<std::vector<std::string>> environment;
  // Standard input, output and error on the null device (else ours).
  bool nullStreams = true;
};

// 0 when the program was started, else the errno of what failed (exec included).
int spawn(const Spec& spec);

}  // namespace tavrin::DetachedProcess
