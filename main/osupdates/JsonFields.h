#pragma once
// Reading the guest's answers and the updater's files: a field counts only with the right type.
// Any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin::JsonFields {

inline bool isTrue(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

inline std::optional<std::string> text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace tavrin::JsonFields
