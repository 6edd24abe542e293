// TavrinOS's home page from a known state: what it says of the release, the uptime, the update
// and the Inbox, that a file name can never become markup, and that the Inbox stays bounded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "guest/HomePage.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::guest;

// A name with every markup character, and one whose bytes are not UTF-8.
const std::string kMarkupName = "<b>Tom & \"Jerry\"'s<b>.zip";
// Three bytes are invalid: 0xE9 opens a sequence that the dash breaks off, and 0xFF and 0xFE never
// occur in UTF-8. The page has to show three replacement marks for them.
const std::string kBadBytes = std::string("caf\xe9-\xff\xfe.zip");
// U+FFFD, the replacement character, in its UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Uses the strictness of dump(), which by default throws on a string that is not valid UTF-8.
bool validUTF8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

TEST(HomePage, ShowsTheGuestsStateAndNothingItWasNotGiven) {
  // Each case names texts the page must hold and texts it must not, since a wrong state could
  // appear beside the right one.
  struct Case {
    const char* what;
    HomePage::State state;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const std::string setup = "http://127.0.0.1:48030/";
  // Three files are listed and 7 more only counted, so the page has to say "and 7 more" without
  // having their names.
  HomePage::Inbox brought{{{kMarkupName, 1234567}, {kBadBytes, 12}, {"notes.txt", 1}}, 7};
  // Uptimes are cut, not rounded: 3 * 60 + 59 seconds still read "Up 3 minutes". The "<" after "1
  // byte" is the start of the next tag and rules out "1 bytes".
  const std::vector<Case> cases = {
      {"up to date, no shared folder",
       {"1.0.0", 30, false, std::nullopt, std::nullopt, setup},
       {"TavrinOS 1.0.0", "Up less than a minute", "TavrinOS is up to date.",
        "No folder is shared with your Mac."},
       {"available", "Installing", "<ul>"}},
      {"an offer, an empty Inbox",
       {"1.0.0", 3 * 60 + 59, false, "1.1.0", HomePage::Inbox{}, setup},
       {"TavrinOS 1.1.0 is available.", "Up 3 minutes", "Nothing has been brought from your Mac yet."},
       {"up to date", "Installing", "No folder is shared"}},
      {"installing the offer",
       {"1.0.0", 3 * 3600 + 5 * 60, true, "1.1.0", HomePage::Inbox{}, setup},
       {"Installing TavrinOS 1.1.0…", "Up 3 hours, 5 minutes"},
       {"is available", "up to date"}},
      {"files brought from the Mac, more than the list holds",
       {"1.0.0", 2 * 86400 + 3600, false, std::nullopt, brought, setup},
       {"&lt;b&gt;Tom &amp; &quot;Jerry&quot;&#39;s&lt;b&gt;.zip", "1.2 MB",
        "caf" + kReplacement + "-" + kReplacement + kReplacement + ".zip", "12 bytes", "notes.txt", "1 byte<",
        "and 7 more", "Up 2 days, 1 hour"},
       {"<b>", "Nothing has been brought", "No folder is shared"}},
      {"a release that is outside text too",
       {"1.0.0<script>", 0, false, std::nullopt, std::nullopt, setup},
       {"TavrinOS 1.0.0&lt;script&gt;"},
       {"<script"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = HomePage::render(c.state);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<title>TavrinOS</title>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"" + setup + "\">"), std::string::npos);
    EXPECT_NE(page.find("@media (prefers-color-scheme: dark)"), std::string::npos);
    // Matters most for the case with kBadBytes: a single byte copied through unchanged would fail
    // here.
    EXPECT_TRUE(validUTF8(page));
    // Nothing is loaded from anywhere: no scripts, style sheets, images or fonts by address.
    for (const char* outside : {"<script", "<link", "<img", " src=", "@import", "url("})
      EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    for (const auto& s : c.shown) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    for (const auto& s : c.notShown) EXPECT_EQ(page.find(s), std::string::npos) << s;
  }
}

TEST(HomePage, TextsForUptimeAndSizes) {
  // Two units at most: minutes are dropped from one day on, so 86400 + 120 seconds give "1 day, 0
  // hours". A negative uptime reads as under a minute. The text for 1e300 is that of 1e15 seconds:
  // 11574074074 days and 6400 seconds over, which is 1 hour, so a huge value must be capped before
  // it becomes an integer.
  const std::vector<std::pair<double, std::string>> uptimes = {{-1, "Up less than a minute"},
                                                               {59.9, "Up less than a minute"},
                                                               {60, "Up 1 minute"},
                                                               {3599, "Up 59 minutes"},
                                                               {3600, "Up 1 hour, 0 minutes"},
                                                               {86400 + 120, "Up 1 day, 0 hours"},
                                                               {1e300, "Up 11574074074 days, 1 hour"}};
  for (const auto& [seconds, text] : uptimes) EXPECT_EQ(HomePage::uptimeText(seconds), text) << seconds;
  // Units are powers of 1000, with one decimal below 10. The edges are where rounding changes the
  // form: 9949 is 9.9 KB but 9950 is 10 KB, not 10.0; 999499 is 999 KB, while 999500 would round
  // to 1000 KB and so moves on to 1.0 MB.
  const std::vector<std::pair<uintmax_t, std::string>> sizes = {
      {0, "0 bytes"},        {1, "1 byte"},
      {999, "999 bytes"},    {1000, "1.0 KB"},
      {1234567, "1.2 MB"},   {9949, "9.9 KB"},
      {9950, "10 KB"},       {999499, "999 KB"},
      {999500, "1.0 MB"},    {45'000'000'000, "45 GB"},
      {UINTMAX_MAX, "18 EB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(HomePage::sizeText(bytes), text) << bytes;
}

TEST(HomePage, TheInboxListsItsFirstFilesByNameAndCountsTheRest) {
  TempDir dir;
  const fs::path inbox = dir / "Inbox";
  const std::vector<std::string> names = {"e.zip", kMarkupName, "a.zip", kBadBytes, "c.zip", "b.zip"};
  // Each file is as long as its name, so the sizes in the listing can be checked without a table.
  // The markup name has no slash, so it can be a real file name.
  for (const auto& name : names) writeFile(inbox / name, std::string(name.size(), 'x'));
  fs::create_directories(inbox / "a folder");                     // not a file
  fs::create_symlink(inbox / "a.zip", inbox / "d link.zip");      // a link to a file is one
  fs::create_symlink(dir / "nowhere", inbox / "0 dangling.zip");  // a link to nothing is not

  struct Case {
    size_t limit;
    std::vector<std::string> listed;
    uintmax_t more;
  };
  // The order is by bytes: "<" comes before the letters, and "c.zip" before the name starting with
  // "caf" because a dot is less than "a". Listed and counted files add up to 7 in each case: six
  // files and the link to one. A limit of 0 still counts.
  const std::vector<Case> cases = {
      {100, {kMarkupName, "a.zip", "b.zip", "c.zip", kBadBytes, "d link.zip", "e.zip"}, 0},
      {3, {kMarkupName, "a.zip", "b.zip"}, 4},
      {1, {kMarkupName}, 6},
      {0, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto listing = HomePage::listInbox(inbox, c.limit);
    std::vector<std::string> listed;
    for (const auto& f : listing.files) listed.push_back(f.name);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(listing.more, c.more);
    EXPECT_FALSE(listing.moreUncounted);
    // The link reports the size of its target, 5 bytes for "a.zip", not a size of its own.
    for (const auto& f : listing.files)
      EXPECT_EQ(f.size, f.name == "d link.zip" ? std::string("a.zip").size() : f.name.size()) << f.name;
  }
  // A folder too large to read whole: what was read, and word that there is more.
  auto whole = HomePage::listInbox(inbox, 2, 9);  // the folder holds 9 entries
  // Six files, a folder and two links make 9 entries. Reading exactly as many as there are must
  // not claim that more remain.
  EXPECT_FALSE(whole.moreUncounted);
  EXPECT_EQ(whole.files.size() + whole.more, 7u);
  auto part = HomePage::listInbox(inbox, 2, 3);
  EXPECT_TRUE(part.moreUncounted);
  // The order in which a directory is read is not defined, so which 3 entries were seen is
  // unknown; the folder or the dangling link may be among them and count for nothing.
  EXPECT_LE(part.files.size() + part.more, 3u);
  HomePage::State state{"1.0.0", 0, false, std::nullopt, part, "http://127.0.0.1:48030/"};
  // With an incomplete count the page must say "more than", not give the number as exact.
  EXPECT_NE(HomePage::render(state).find("and more than " + std::to_string(part.more) + " more"),
            std::string::npos);
  // A missing folder gives an empty listing, not an error.
  EXPECT_EQ(HomePage::listInbox(dir / "missing").files.size(), 0u);
  EXPECT_EQ(HomePage::listInbox(dir / "missing").more, 0u);
}

}  // namespace
}  // namespace tavrin::test
