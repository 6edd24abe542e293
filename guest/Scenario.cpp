#include "Scenario.h"

#include <cstdlib>

#include "Guest.h"
#include "platform/Files.h"

namespace tavrin::guest::Scenario {

std::filesystem::path file() {
  if (const char* env = std::getenv("TAVRIN_GUEST_SCENARIO"); env && *env) return env;
  return bootOptions().disk.parent_path() / "guest-scenario.json";
}

nlohmann::json read() {
  auto data = Files::read(file());
  if (!data) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*data, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

double number(const char* key, double fallback) {
  auto j = read();
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

bool flag(const char* key) {
  auto j = read();
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavrin::guest::Scenario
