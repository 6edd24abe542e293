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

Status write(const nlohmann::json& dictionary, const std::filesystem::path& url) {
  // nlohmann's object is a sorted map: keys come out in sorted order.
  // A byte that is not UTF-8 (a Linux path may hold any) is replaced rather than failing the write.
  return Files::writeAtomically(url, dictionary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                0600);
}

}  // namespace tavrin::JsonFile
