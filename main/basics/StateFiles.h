#pragma once
// The tolerant reader through which the host reads every small JSON file that it, the app or
// the user may write: state and request files, journals, the image's manifest, the user
// defaults. A file that is there but does not read counts as the empty object and is logged
// in one sentence that names it and says why; it is said once, and again only after the same
// file has read well in between. Any thread.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/JsonFile.h"

namespace tavrin::StateFiles {

nlohmann::json read(const std::filesystem::path& file, size_t limit = JsonFile::smallFileLimit);
// A user-defaults domain, read the same way (UserDefaults::file).
nlohmann::json defaults(const std::string& domain);
// Logs problem (Reading::problem) for file unless it was said last time; an empty problem
// records that the file read well or is missing.
void note(const std::filesystem::path& file, const std::string& problem);

}  // namespace tavrin::StateFiles
