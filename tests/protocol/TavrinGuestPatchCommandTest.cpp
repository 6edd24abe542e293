// The patch script's exact bytes, its cold form, and the receipt line.
#include <gtest/gtest.h>

#include <algorithm>

#include "guestupdate/TavrinUpdate.h"
#include "protocol/TavrinGuestPatchCommand.h"

namespace tavrin::test {
namespace {

namespace Patch = TavrinGuestPatchCommand;

// The checks run from coarse to exact, so that a failure tells whether the length, the line count,
// the ending or just some byte has changed. The hash alone would only say that something did.
TEST(GuestPatchScript, BaseScriptIsExactToTheByte) {
  const std::string& s = Patch::baseScript;
  EXPECT_EQ(s.size(), 1060u);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 16) << "17 lines";
  // "\nexit" is 5 characters, so finding it at size - 5 means that nothing follows it. That also
  // explains 16 line feeds for 17 lines.
  EXPECT_EQ(s.rfind("\nexit"), s.size() - 5) << "ends with exit and no line feed";
  // The parameter has to be unsigned: where char is signed, a byte from 0x80 up would be negative
  // and pass the comparison.
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; }));
  EXPECT_EQ(TavrinUpdate::sha256Hex(s.data(), s.size()).value(),
            "419f9dd62594945b57b7cb1fd33a6b8b33d97d9f32ce9d908df806ebb16f867d");
  EXPECT_EQ(Patch::script(false), s);
}

TEST(GuestPatchScript, ColdFormAddsTheFlagToTheUpdaterLineOnly) {
  std::string cold = Patch::script(true);
  EXPECT_EQ(cold.size(), Patch::baseScript.size() + std::string("--cold-bootstrap ").size());
  EXPECT_NE(cold.find("upgrade-mvp-stack.py /run/tavrin-update --apply --cold-bootstrap "
                      ">/var/lib/tavrin/patches/mac-stack-v1/updater.log 2>&1\n"),
            std::string::npos);
  std::string back = cold;
  // The flag is 16 characters and its trailing space makes 17. Taking them out must give back the
  // base script, which proves that the cold form differs nowhere else.
  back.erase(back.find("--cold-bootstrap "), 17);
  EXPECT_EQ(back, Patch::baseScript);
}

// The first line that starts with the prefix and its space decides, even when a later one would be
// valid. What follows must be a JSON object.
TEST(GuestPatchScript, ReceiptLine) {
  const std::string ok = R"(TAVRIN_PATCH_OK {"patch":"mac-stack-v1"})";
  struct Case {
    const char* name;
    std::string output;
    std::optional<nlohmann::json> expected;
  };
  const nlohmann::json receipt = {{"patch", "mac-stack-v1"}};
  // In the UTF-8 rows, C3 opens a two-byte character. A line feed after it makes the output
  // invalid, and the good receipt further down is lost with it; followed by A9 it is complete and
  // does no harm.
  const Case cases[] = {
      {"the line alone", ok + "\n", receipt},
      {"without a final line feed", ok, receipt},
      {"after other lines and empty ones", "mounting\n\n\nrunning updater\n" + ok + "\n", receipt},
      {"the first of two counts even when invalid", "TAVRIN_PATCH_OK {broken\n" + ok + "\n", std::nullopt},
      {"the first of two valid ones", ok + "\nTAVRIN_PATCH_OK {\"patch\":\"other\"}\n", receipt},
      {"an array", "TAVRIN_PATCH_OK [1,2]\n", std::nullopt},
      {"a text", "TAVRIN_PATCH_OK \"ok\"\n", std::nullopt},
      {"the prefix without its space", "TAVRIN_PATCH_OK{\"patch\":\"x\"}\n", std::nullopt},
      {"the prefix not at the start", " " + ok + "\n", std::nullopt},
      {"no receipt line", "Traceback (most recent call last):\nAssertionError\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"invalid UTF-8 anywhere voids the output", "caf\xC3\n" + ok + "\n", std::nullopt},
      {"valid UTF-8 elsewhere", "caf\xC3\xA9\n" + ok + "\n", receipt},
  };
  for (const auto& c : cases) EXPECT_EQ(Patch::receipt(c.output), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin::test
