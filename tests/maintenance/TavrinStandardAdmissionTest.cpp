// The standard guest's admission: the decision from its three reports, and its wording.
#include <gtest/gtest.h>

#include "maintenance/TavrinStandardAdmission.h"
#include "support/StatusText.h"

namespace tavrin::test {
namespace {

namespace A = TavrinStandardAdmission;

// A status report is quiet when it is an object with neither an error nor a list of waiting items;
// the field it does carry is of no interest to the admission.
const std::string quietStatus = R"({"update_available":false})";
// All three fields are needed for a quiet report. If the liveness flag is missing its true value,
// or the active count is left out, the counts can't be relied on and the answer is the unknown
// text, not an admission.
const std::string quietHealth = R"({"queue":{"liveness_available":true,"active":0,"queued":0}})";
// This text and the start of the busy text below also appear in the retry rule, which recognises
// both by how they begin and waits. Rewording either one means changing that rule as well.
const std::string unknown = "Tavrin couldn't check what is running on this Mac \u2014 it updates when it can";

std::string busy(const std::string& list) {
  return "Tavrin is working on " + list + " \u2014 updates when it finishes";
}

TEST(StandardAdmission, ReasonFromWorkStatusAndHealth) {
  using O = std::optional<std::string>;
  // Absent means two things here: for a report, that it didn't arrive; for the expected text, that
  // the update is admitted.
  struct Case {
    const char* name;
    O work, status, health, expected;
  };
  // The reports are not held to the same standard. A work report that is absent, unreadable or of
  // another shape is passed over, while an absent or unreadable status or health report gives the
  // unknown text. An explicit error in the work report does too, even when the status report lists
  // something to wait for. One bad element discards a whole list: with
  // [{"kind":"agent","name":"X"},3] X isn't mentioned either.
  const Case cases[] = {
      {"quiet", "[]", quietStatus, quietHealth, std::nullopt},
      {"work absent is not a failure", std::nullopt, quietStatus, quietHealth, std::nullopt},
      {"work not JSON is skipped", "not json", quietStatus, quietHealth, std::nullopt},
      {"work of another shape is ignored", R"({"items":[]})", quietStatus, quietHealth, std::nullopt},
      {"work array with a non-object is ignored", R"([{"kind":"agent","name":"X"},3])", quietStatus,
       quietHealth, std::nullopt},
      {"work error", R"({"error":"no"})", quietStatus, quietHealth, unknown},
      {"work error wins over busy reports", R"({"error":"no"})",
       R"({"waiting_for":[{"kind":"job","name":"Y"}]})", quietHealth, unknown},
      {"work item of kind unknown", R"([{"kind":"agent","name":"X"},{"kind":"unknown","name":"Y"}])",
       quietStatus, quietHealth, unknown},
      {"one work item", R"([{"kind":"agent","name":"Hermes is working"}])", quietStatus, quietHealth,
       busy("an agent task")},
      {"a nameless item", R"([{"kind":"agent"}])", quietStatus, quietHealth, busy("something")},
      {"a name that is not text", R"([{"kind":"agent","name":4}])", quietStatus, quietHealth,
       busy("something")},
      {"blank names are dropped", R"([{"kind":"agent","name":" \n\t"}])", quietStatus, quietHealth,
       std::nullopt},
      {"repeats with other case and spaces count once",
       R"([{"kind":"job","name":"Backup"},{"kind":"job","name":"  backup \n"}])", quietStatus, quietHealth,
       busy("Backup")},
      {"status absent", "[]", std::nullopt, quietHealth, unknown},
      {"status not an object", "[]", "[]", quietHealth, unknown},
      {"status not JSON", "[]", "oops", quietHealth, unknown},
      {"status error", "[]", R"({"error":"offline"})", quietHealth, unknown},
      {"waiting items", "[]", R"({"waiting_for":[{"kind":"job","name":"Scheduled job Sync"}]})", quietHealth,
       busy("scheduled job Sync")},
      {"waiting item of kind unknown", "[]", R"({"waiting_for":[{"kind":"unknown"}]})", quietHealth, unknown},
      {"waiting list with a non-object is none", "[]", R"({"waiting_for":[{"kind":"job","name":"Y"},"Z"]})",
       quietHealth, std::nullopt},
      {"health absent", "[]", quietStatus, std::nullopt, unknown},
      {"health without queue", "[]", quietStatus, "{}", unknown},
      {"liveness unavailable", "[]", quietStatus,
       R"({"queue":{"liveness_available":false,"active":0,"queued":0}})", unknown},
      {"liveness not boolean", "[]", quietStatus,
       R"({"queue":{"liveness_available":1,"active":0,"queued":0}})", unknown},
      {"active missing", "[]", quietStatus, R"({"queue":{"liveness_available":true,"queued":0}})", unknown},
      {"queued not an integer", "[]", quietStatus,
       R"({"queue":{"liveness_available":true,"active":0,"queued":1.5})", unknown},
      {"a chat queued", "[]", quietStatus, R"({"queue":{"liveness_available":true,"active":0,"queued":1}})",
       busy("a chat reply")},
      {"counts summed", "[]", quietStatus, R"({"queue":{"liveness_available":true,"active":-1,"queued":1}})",
       std::nullopt},
      {"chat work and an active reply coincide", R"([{"kind":"chat","name":"Replying in a chat"}])",
       quietStatus, R"({"queue":{"liveness_available":true,"active":1,"queued":0}})", busy("a chat reply")},
      {"work, waiting and chat in order", R"([{"kind":"agent","name":"Hermes is working"}])",
       R"({"waiting_for":[{"kind":"job","name":"Task backup"}]})",
       R"({"queue":{"liveness_available":true,"active":2,"queued":3}})",
       busy("an agent task, task backup and a chat reply")},
  };
  // The names from work, status and health are merged in that order and repeats are dropped after
  // rewording. "Replying in a chat" and an active reply both become "a chat reply" and are listed
  // once. The two counts are added before the test, so -1 and 1 make 0 and the guest counts as
  // idle, and 2 and 3 still give a single "a chat reply".
  for (const auto& c : cases)
    EXPECT_EQ(failureText(A::admit(answerOf(c.work), answerOf(c.status), answerOf(c.health))), c.expected)
        << c.name;
}

TEST(StandardAdmission, SpokenForms) {
  // The whole phrases must be tried before the general starts, or "Replying in a chat" would come
  // out as "a reply in a chat". A start includes its trailing space, which is why "Tasks" and "An
  // agent" stay as they are. Only the start is changed: "Task Export" keeps its capital E. Other
  // case, as in "hermes is working", doesn't match.
  const std::pair<const char*, const char*> cases[] = {
      {"Hermes is working", "an agent task"},
      {"Replying in a chat", "a chat reply"},
      {"Replying in Family group", "a reply in Family group"},
      {"A chat reply", "a chat reply"},
      {"A Backup", "a Backup"},
      {"Scheduled job Nightly", "scheduled job Nightly"},
      {"Task Export", "task Export"},
      {"Tasks", "Tasks"},
      {"hermes is working", "hermes is working"},
      {"An agent", "An agent"},
      {"", ""},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(A::spoken(name), expected) << name;
}

// Above three names the rest is counted even when it is a single one, so four names end in "and 1
// more". Repeats are removed after rewording and before counting: "Replying in a chat", "A chat
// reply" and "Task x" are two entries, not three.
TEST(StandardAdmission, BusyTextListsUpToThreeThenCountsTheRest) {
  struct Case {
    std::vector<std::string> names;
    std::string list;
  };
  const Case cases[] = {
      {{"Task backup"}, "task backup"},
      {{"Hermes is working", "Task backup"}, "an agent task and task backup"},
      {{"Hermes is working", "Replying in a chat", "Task backup"},
       "an agent task, a chat reply and task backup"},
      {{"One", "Two", "Three", "Four", "Five"}, "One, Two, Three and 2 more"},
      {{"One", "Two", "Three", "Four"}, "One, Two, Three and 1 more"},
      {{"Replying in a chat", "A chat reply", "Task x"}, "a chat reply and task x"},
  };
  for (const auto& c : cases) EXPECT_EQ(A::busyText(c.names), busy(c.list)) << c.list;
  // The dash is an em dash with a space on each side.
  EXPECT_NE(A::busyText({"x"}).find(" \xE2\x80\x94 "), std::string::npos);
  // Ties the constant to the literal the admission rows expect, so those rows can't drift from the
  // text that callers see.
  EXPECT_EQ(A::unknownText, unknown);
}

}  // namespace
}  // namespace tavrin::test
