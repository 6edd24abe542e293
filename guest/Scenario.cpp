/*
 * Looks up each knob by opening and parsing the file anew, so nothing is cached and two lookups in
 * a row may see two versions of it.
 */
#include "Scenario.h"

#include <cstdlib>
#include <fstream>

#include "Guest.h"

namespace tavrin::guest::Scenario {

std::filesystem::path file() {
  // A variable set to the empty text counts as unset.
  if (const char* env = std::getenv("TAVRIN_GUEST_SCENARIO"); env && *env) return env;
  return bootOptions().disk.parent_path() / "guest-scenario.json";
}

nlohmann::json read() {
  std::ifstream in(file(), std::ios::binary);
  if (!in) return nlohmann::json::object();
  // With exceptions off, a syntax error yields a discarded value, which is no object either.
  auto j = nlohmann::json::parse(in, nullptr, false);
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

std::string text(const char* key) {
  auto j = read();
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tavrin::guest::Scenario
