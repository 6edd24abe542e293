#pragma once
// JSON files shared with other programs: read tolerantly and within a size limit, written whole.
// Every JSON file any program reads or writes goes through here (the host's StateFiles adds the
// log line); only messages on a wire (QMP lines, HTTP bodies, command-channel lines, guest
// answers) are parsed where they arrive.
// Any thread.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/Status.h"

namespace tavrin::JsonFile {

// State, request and settings files hold a few hundred bytes; one past this is not read at all.
// A file of this size costs a few milliseconds and under a megabyte to parse, whatever its shape
// (1 MiB of small keys would cost 30 ms and 13 MB).
inline constexpr size_t smallFileLimit = 64 << 10;

// What a file gave the tolerant reader.
struct Reading {
  // The file's JSON object; the empty object when there is none.
  nlohmann::json object = nlohmann::json::object();
  // Why a file that is there gave no object, as the end of a sentence that names the file
  // ("it is larger than 1 MiB", "it is not JSON"); empty when it read, or is missing.
  std::string problem;
  // The kind of problem, for a caller that words it its own way. notJson: empty, not UTF-8 or
  // not JSON; unread: missing or not read at all.
  enum class Flaw { none, unread, notJson, notObject, tooDeep };
  Flaw flaw = Flaw::none;
};

// Any problem (missing, over limit, not a regular file, unreadable, not UTF-8, not JSON, not an
// object) yields the empty object. The size is checked before anything is read. Any thread.
Reading read(const std::filesystem::path& url, size_t limit = smallFileLimit);
// The same for bytes already read.
Reading parse(std::string_view bytes);
// The phrase for a failed Files::readSmall, as Reading::problem words it; empty for a missing file.
std::string problemOf(const Status& failedRead, size_t limit);
// How a file's bytes are laid out. Each file keeps the layout its readers have always seen.
enum class Layout {
  pretty,      // indented by two spaces, no line feed at the end
  prettyLine,  // the same, ended by a line feed
  compact,     // one line, no line feed
};
// A text that is not UTF-8 (a Linux path may hold any byte): replaced by U+FFFD, so the file
// keeps following the state, or the write fails, so a path is never stored other than it is.
enum class BadText { replace, fail };
// atomic: a reader sees the old file or the new one whole. durable: also the folder is synced,
// so that after a power loss the path holds the new file, never the old one.
enum class Durability { atomic, durable };

struct Form {
  mode_t mode = 0600;
  Layout layout = Layout::pretty;
  BadText badText = BadText::replace;
  Durability durability = Durability::atomic;
};

// The bytes write puts in a file for this object in this form (its layout and bad text), or
// why there are none.
Result<std::string> text(const nlohmann::json& dictionary, const Form& form = {});
// Keys in sorted order, the file replaced whole (Files::writeAtomically or writeDurably), in
// the given form. The folder must exist.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url, const Form& form = {});

}  // namespace tavrin::JsonFile
