#include "platform/JsonFile.h"

#include "platform/Files.h"

namespace tavrin::JsonFile {

nlohmann::json read(const std::filesystem::path& url) {
  auto data = Files::read(url);
  if (!data) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

void write(const nlohmann::json& dictionary, const std::filesystem::path& url) {
  // nlohmann's object is a sorted map: keys come out in sorted order.
  Files::writeAtomically(url, dictionary.dump(2), 0600);
}

}  // namespace tavrin::JsonFile
