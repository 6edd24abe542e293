/*
 * Judges from three raw guest answers whether anything is running, and words the result for the
 * user. decide() gathers names from the work list, the waiting list and the chat queue into one
 * Names; an empty list lets the update proceed, otherwise busyText() builds the sentence. A
 * missing or unusable status or health answer throws Unknown, which admit() turns into
 * unknownText. Both failure texts begin with phrases listed in TavrinLeaseRetry's
 * standardSettling, so rewording them here alone would turn a retry into a final refusal.
 */
#include "maintenance/TavrinStandardAdmission.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "basics/Text.h"

namespace tavrin::TavrinStandardAdmission {

namespace {

using Json = nlohmann::json;

const std::string defaultName = "something";
const std::string chatItem = "A chat reply";

// Thrown from any depth of decide() and caught in admit(), so one undecidable item overrides the
// names already gathered.
struct Unknown {};

bool beginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isText(const Json& object, const char* key, const char* value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

bool allObjects(const Json& array) {
  return std::all_of(array.begin(), array.end(), [](const Json& e) { return e.is_object(); });
}

class Names {
 public:
  void add(const std::string& name) {
    std::string t = trimmed(name);
    if (t.empty()) return;
    // Names that differ only in case count once and the first spelling stays: "Mail" followed by
    // "mail" holds just "Mail".
    for (const auto& held : list)
      if (equalIgnoringCase(held, t)) return;
    list.push_back(t);
  }
  // An item of a work or waiting list; "unknown" work makes the whole answer unknown.
  void addItem(const Json& item) {
    if (isText(item, "kind", "unknown")) throw Unknown();
    auto it = item.find("name");
    // An item without a text name still counts as work.
    add(it != item.end() && it->is_string() ? it->get<std::string>() : defaultName);
  }
  std::vector<std::string> list;
};

std::optional<long long> integer(const Json& object, const char* key) {
  auto it = object.find(key);
  // A number written as 1.0 is not an integer here, and decide() then treats the queue as unknown.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Counts beyond the signed range are as busy as can be.
  if (it->is_number_unsigned())
    return static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return it->get<long long>();
}

std::optional<std::string> decide(const std::optional<std::string>& work,
                                  const std::optional<std::string>& status,
                                  const std::optional<std::string>& health) {
  Names names;
  // This list is optional: when missing or unreadable it adds nothing, while an object with
  // "error" makes the result unknown. Status and health below are required.
  if (work) {
    Json w = Json::parse(*work, nullptr, false);
    if (w.is_array() && allObjects(w)) {
      for (const auto& item : w) names.addItem(item);
    } else if (w.is_object() && w.contains("error")) {
      throw Unknown();
    }
  }

  if (!status) throw Unknown();
  Json s = Json::parse(*status, nullptr, false);
  if (!s.is_object() || s.contains("error")) throw Unknown();
  if (auto it = s.find("waiting_for"); it != s.end() && it->is_array() && allObjects(*it))
    for (const auto& item : *it) names.addItem(item);

  if (!health) throw Unknown();
  Json h = Json::parse(*health, nullptr, false);
  if (!h.is_object()) throw Unknown();
  auto queue = h.find("queue");
  if (queue == h.end() || !queue->is_object()) throw Unknown();
  auto live = queue->find("liveness_available");
  // Without this flag set to true the counts are not used, since a zero would not show that the
  // queue is idle.
  if (live == queue->end() || !live->is_boolean() || !live->get<bool>()) throw Unknown();
  auto active = integer(*queue, "active");
  auto queued = integer(*queue, "queued");
  if (!active || !queued) throw Unknown();
  // Each count can be as large as INT64_MAX after clamping, so the sum needs a type wider than 64
  // bits.
  if (static_cast<__int128>(*active) + *queued > 0) names.add(chatItem);

  if (names.list.empty()) return std::nullopt;
  return busyText(names.list);
}

}  // namespace

Status admit(const Result<std::string>& work, const Result<std::string>& status,
             const Result<std::string>& health) {
  auto text = [](const Result<std::string>& answer) {
    return answer ? std::optional<std::string>(*answer) : std::nullopt;
  };
  std::optional<std::string> busy;
  try {
    busy = decide(text(work), text(status), text(health));
  } catch (const Unknown&) {
    busy = unknownText;
  }
  return busy ? Status::error(*busy) : Status::OK();
}

std::string spoken(const std::string& name) {
  if (name == "Hermes is working") return "an agent task";
  // Tested before the "Replying in " prefix, which would give "a reply in a chat". The result
  // equals the spoken form of chatItem, so busyText() lists the two once.
  if (name == "Replying in a chat") return "a chat reply";
  const std::string replying = "Replying in ";
  if (beginsWith(name, replying)) return "a reply in " + name.substr(replying.size());
  // Only the lead is lowered and the rest keeps its case: "Scheduled job Backup" becomes
  // "scheduled job Backup".
  for (const std::string lead : {"A ", "Scheduled job ", "Task "}) {
    if (!beginsWith(name, lead)) continue;
    std::string lower = lead;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower + name.substr(lead.size());
  }
  return name;
}

std::string busyText(const std::vector<std::string>& names) {
  std::vector<std::string> items;
  for (const auto& name : names) {
    std::string s = spoken(name);
    if (std::find(items.begin(), items.end(), s) == items.end()) items.push_back(s);
  }
  std::string list;
  const size_t n = items.size();
  // Counts the names joined by commas. Two names give "a and b" (joined 1), three give "a, b and
  // c" (joined 2), and five give "a, b, c and 2 more" (joined 3).
  const size_t joined = n >= 4 ? 3 : (n == 0 ? 0 : n - 1);
  for (size_t i = 0; i < joined; ++i) list += (i ? ", " : "") + items[i];
  if (n == 1)
    list = items[0];
  else if (n >= 4)
    list += " and " + std::to_string(n - 3) + " more";
  else if (n > 1)
    list += " and " + items[n - 1];
  return "Tavrin is working on " + list + " \u2014 updates when it finishes";
}

}  // namespace tavrin::TavrinStandardAdmission
