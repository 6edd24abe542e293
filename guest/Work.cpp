/*
 * Answers the work command from the scenario's "work" entry: install registers a handler that
 * calls answer and adds the line feed ending the reply.
 */
#include "Work.h"

#include <nlohmann/json.hpp>

#include "ControlPort.h"
#include "Scenario.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::Work {

namespace {

std::string answer() {
  using Json = nlohmann::json;
  auto scenario = Scenario::read();
  auto it = scenario.find("work");
  if (it == scenario.end()) return "[]";
  if (it->is_array() || it->is_object()) return it->dump();
  // A value that is neither of these two words, such as a number or another string, falls through
  // to the empty list.
  if (*it == "unknown")
    return Json::array({{{"kind", "unknown"}, {"name", "a process it cannot inspect"}}}).dump();
  if (*it == "error") return Json({{"error", "the agents' work list is unavailable"}}).dump();
  return "[]";
}

}  // namespace

void install() {
  ControlPort::registerCommand(
      std::string(GuestServices::Command::work),
      [](const std::string&) -> std::optional<std::string> { return answer() + "\n"; });
}

}  // namespace tavrin::guest::Work
