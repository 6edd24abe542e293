/*
 * Turns files into JSON objects and back, with a reason in words when reading fails. Reading
 * passes the bytes from Files::readSmall to parse, which checks them before the JSON library sees
 * them. Writing builds the whole text first and then replaces the file, so an object that cannot
 * be printed leaves the old file untouched.
 */
#include "base/JsonFile.h"

#include <cerrno>
#include <cstring>

#include "base/Files.h"
#include "base/Utf8.h"

namespace tavrin::JsonFile {

namespace {

// Deeper nesting than any state file has; the JSON library's copies, comparisons and
// printing recurse once per level, so a file nested a million deep would end the process.
constexpr size_t maxDepth = 512;

// A flat scan, so it needs no stack of its own however deep the input. Brackets inside strings do
// not count, and an escaped quote does not end a string. Mismatched brackets are left for the
// parser to reject.
bool nestsTooDeep(std::string_view bytes) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : bytes) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Level 512 still passes; the 513th open bracket is refused.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth is unsigned: a stray closing bracket at zero must not wrap it to a huge count.
      --depth;
    }
  }
  return false;
}

std::string limitText(size_t limit) {
  // The largest unit that divides evenly is used: 1048576 reads "1 MiB", 2048 "2 KiB", 1536 "1536
  // bytes".
  if (limit % (1 << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  if (limit % (1 << 10) == 0) return std::to_string(limit >> 10) + " KiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

std::string problemOf(const Status& failed, size_t limit) {
  switch (failed.code()) {
    case ENOENT:
      // A missing file has no problem text, yet read still marks it unread, so an empty problem
      // alone does not mean an object was read.
      return "";
    case EFBIG:
      return "it is larger than " + limitText(limit);
    case EINVAL:
      return "it is not a regular file";
    default:
      return std::string("it cannot be read (") + std::strerror(failed.code()) + ")";
  }
}

Reading parse(std::string_view bytes) {
  using Flaw = Reading::Flaw;
  Reading r;
  auto flawed = [&r](Flaw flaw, std::string problem) {
    r.flaw = flaw;
    r.problem = std::move(problem);
  };
  if (bytes.empty()) {
    flawed(Flaw::notJson, "it is empty");
  } else if (!Utf8::valid(bytes)) {
    flawed(Flaw::notJson, "it is not UTF-8");
  } else if (nestsTooDeep(bytes)) {
    flawed(Flaw::tooDeep, "it nests deeper than " + std::to_string(maxDepth) + " levels");
  } else {
    // With exceptions turned off, a syntax error comes back as a discarded value.
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded())
      flawed(Flaw::notJson, "it is not JSON");
    else if (!j.is_object())
      flawed(Flaw::notObject, "it holds no JSON object");
    else
      r.object = std::move(j);
  }
  return r;
}

Reading read(const std::filesystem::path& url, size_t limit) {
  auto data = Files::readSmall(url, limit);
  if (!data) {
    Reading r;
    r.problem = problemOf(data.status(), limit);
    r.flaw = Reading::Flaw::unread;
    return r;
  }
  return parse(*data);
}

Result<std::string> text(const nlohmann::json& dictionary, const Form& form) {
  // nlohmann's object is a sorted map: keys come out in sorted order.
  const auto handler = form.badText == BadText::replace ? nlohmann::json::error_handler_t::replace
                                                        : nlohmann::json::error_handler_t::strict;
  std::string text;
  try {
    // An indent of -1 prints everything on one line; 2 spreads it over indented lines.
    text = dictionary.dump(form.layout == Layout::compact ? -1 : 2, ' ', false, handler);
  } catch (const std::exception& e) {
    return statusFrom(e);  // a text that is not UTF-8, with BadText::fail
  }
  if (form.layout == Layout::prettyLine) text += '\n';
  return text;
}

Status write(const nlohmann::json& dictionary, const std::filesystem::path& url, const Form& form) {
  auto bytes = text(dictionary, form);
  if (!bytes) return bytes.status();
  return form.durability == Durability::durable ? Files::writeDurably(url, *bytes, form.mode)
                                                : Files::writeAtomically(url, *bytes, form.mode);
}

}  // namespace tavrin::JsonFile
