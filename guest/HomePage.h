#pragma once
// TavrinOS's home page, the "/" of the user interface that the main window shows: the
// installed release, how long the guest has been up, its update, the files brought from the
// Mac into the shared folder's Inbox, and the way to the setup service. One self-contained
// page (its style inline, a light and a dark scheme), built from a State so that the page
// is a pure function of what the guest knows.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::guest::HomePage {

// The Inbox lists this many files at most; a line counts the rest.
inline constexpr size_t inboxLimit = 200;

struct InboxFile {
  std::string name;  // the file name's bytes, as the folder holds them
  uintmax_t size = 0;
};

// Past this many entries a folder is not read further: the page answers in bounded time.
inline constexpr uintmax_t inboxScanLimit = 100000;

struct Inbox {
  std::vector<InboxFile> files;  // in byte order of their names
  uintmax_t more = 0;            // regular files past the limit
  bool moreUncounted = false;    // the folder holds entries past the scan limit too
};

// The regular files of folder (symbolic links followed): the first limit of them in byte
// order of their names, and a count of the rest, from its first scanLimit entries. Memory
// stays bounded by limit whatever the folder holds; a folder that is missing or unreadable
// lists nothing.
Inbox listInbox(const std::filesystem::path& folder, size_t limit = inboxLimit,
                uintmax_t scanLimit = inboxScanLimit);

struct State {
  std::string release;
  double uptimeSeconds = 0;
  bool installing = false;
  std::optional<std::string> offered;  // a newer release on offer
  std::optional<Inbox> inbox;          // absent: no folder is shared with the Mac
  std::string setupURL;
};

std::string render(const State& state);

// Text made safe inside HTML, in an element or a quoted attribute: the markup characters
// as references, and every byte that is not part of valid UTF-8 as U+FFFD.
std::string escaped(std::string_view text);
// "Up 2 hours, 5 minutes".
std::string uptimeText(double seconds);
// A file's size as a person reads it: "512 bytes", "1.2 MB" (decimal units).
std::string sizeText(uintmax_t bytes);

}  // namespace tavrin::guest::HomePage
