#include "HomePage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tavrin::guest::HomePage {

namespace fs = std::filesystem;

namespace {

// The mark of the desktop icon, drawn inline: the page loads nothing from anywhere.
constexpr std::string_view kMark =
    R"(<svg class="mark" viewBox="0 0 36 36" width="40" height="40" aria-hidden="true">)"
    R"(<circle cx="18" cy="18" r="13" fill="none" stroke="currentColor" stroke-width="6"/>)"
    R"(<rect x="15" y="9" width="6" height="18" fill="currentColor"/></svg>)";

constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --bg: #f6f5fa; --card: #ffffff; --text: #1d1b26; --muted: #5f5b70;
  --line: #e2dff0; --accent: #6d4ad9; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #15131c; --card: #211e2b; --text: #ece9f5; --muted: #a9a3bd; --line: #353044;
    --accent: #a58cff; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Cantarell, "Noto Sans", sans-serif; }
main { max-width: 44rem; margin: 0 auto; padding: 2rem 1.25rem 3rem; }
header { display: flex; align-items: center; gap: .9rem; margin-bottom: 1.5rem; }
.mark { color: var(--accent); flex: none; }
h1 { font-size: 1.6rem; margin: 0; }
header p { margin: 0; color: var(--muted); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 12px;
  padding: 1rem 1.25rem; margin-bottom: 1rem; }
h2 { font-size: .8rem; text-transform: uppercase; letter-spacing: .06em; color: var(--muted);
  margin: 0 0 .5rem; }
section p { margin: 0; }
.muted { color: var(--muted); }
ul { list-style: none; margin: 0; padding: 0; }
li { display: flex; justify-content: space-between; gap: 1rem; padding: .35rem 0;
  border-top: 1px solid var(--line); }
li:first-child { border-top: none; }
.name { overflow-wrap: anywhere; }
.size { color: var(--muted); white-space: nowrap; font-variant-numeric: tabular-nums; }
a { color: var(--accent); }
)";

// Adds an entry to a max-heap of the limit smallest names; false when it was one too many.
bool keep(std::vector<InboxFile>& heap, size_t limit, InboxFile file) {
  auto byName = [](const InboxFile& a, const InboxFile& b) { return a.name < b.name; };
  if (limit == 0) return false;
  if (heap.size() < limit) {
    heap.push_back(std::move(file));
    std::push_heap(heap.begin(), heap.end(), byName);
    return true;
  }
  if (!(file.name < heap.front().name)) return false;
  std::pop_heap(heap.begin(), heap.end(), byName);
  heap.back() = std::move(file);
  std::push_heap(heap.begin(), heap.end(), byName);
  return false;  // one fell out either way
}

std::string plural(uintmax_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Inbox listInbox(const fs::path& folder, size_t limit, uintmax_t scanLimit) {
  Inbox inbox;
  std::error_code ec;
  uintmax_t scanned = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (scanned++ == scanLimit) {
      inbox.moreUncounted = true;
      break;
    }
    std::error_code statError;
    if (!it->is_regular_file(statError)) continue;
    uintmax_t size = it->file_size(statError);
    if (!keep(inbox.files, limit, {it->path().filename().string(), statError ? 0 : size})) ++inbox.more;
  }
  std::sort_heap(inbox.files.begin(), inbox.files.end(),
                 [](const InboxFile& a, const InboxFile& b) { return a.name < b.name; });
  return inbox;
}

std::string escaped(std::string_view text) {
  // The library's serializer is the UTF-8 check: with "replace" it writes each bad byte as
  // U+FFFD, and its output parsed back is the text with nothing else changed.
  std::string valid =
      nlohmann::json::parse(
          nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          .get<std::string>();
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string uptimeText(double seconds) {
  if (!(seconds >= 60)) return "Up less than a minute";
  const auto minutes = static_cast<uintmax_t>(std::min(seconds, 1e15) / 60);
  const uintmax_t days = minutes / 1440, hours = minutes / 60 % 24, mins = minutes % 60;
  std::string out = "Up ";
  if (days > 0) return out + plural(days, "day", "days") + ", " + plural(hours, "hour", "hours");
  if (hours > 0) return out + plural(hours, "hour", "hours") + ", " + plural(mins, "minute", "minutes");
  return out + plural(mins, "minute", "minutes");
}

std::string sizeText(uintmax_t bytes) {
  if (bytes < 1000) return plural(bytes, "byte", "bytes");
  const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Each unit holds what rounds below 1000 of it; one decimal below 10.
  for (value /= 1000; value >= 999.5 && unit + 1 < std::size(units); ++unit) value /= 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return buf;
}

std::string render(const State& state) {
  const std::string release = escaped(state.release);
  std::string update;
  if (state.installing)
    update = state.offered ? "Installing TavrinOS " + escaped(*state.offered) + "…" : "Installing an update…";
  else if (state.offered)
    update = "TavrinOS " + escaped(*state.offered) + " is available.";
  else
    update = "TavrinOS is up to date.";

  std::string files;
  if (!state.inbox) {
    files = R"(<p class="muted">No folder is shared with your Mac.</p>)";
  } else if (state.inbox->files.empty() && state.inbox->more == 0 && !state.inbox->moreUncounted) {
    files = R"(<p class="muted">Nothing has been brought from your Mac yet.</p>)";
  } else {
    files = "<ul>\n";
    for (const auto& f : state.inbox->files)
      files += R"(<li><span class="name">)" + escaped(f.name) + R"(</span><span class="size">)" +
               sizeText(f.size) + "</span></li>\n";
    files += "</ul>\n";
    if (state.inbox->moreUncounted)
      files += R"(<p class="muted">and more than )" + std::to_string(state.inbox->more) + " more</p>\n";
    else if (state.inbox->more > 0)
      files += R"(<p class="muted">and )" + std::to_string(state.inbox->more) + " more</p>\n";
  }

  std::string page;
  page.reserve(4096 + files.size());
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  page += "<title>TavrinOS</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<main>\n<header>";
  page += kMark;
  page += "<div><h1>TavrinOS</h1><p>TavrinOS " + release + " · " + uptimeText(state.uptimeSeconds) +
          "</p></div></header>\n";
  page += "<section id=\"update\"><h2>Updates</h2><p>" + update + "</p></section>\n";
  page += "<section id=\"inbox\"><h2>Brought from your Mac</h2>\n" + files + "</section>\n";
  page += "<section id=\"setup\"><h2>Setup</h2><p><a href=\"" + escaped(state.setupURL) +
          "\">Open the setup service</a></p></section>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace tavrin::guest::HomePage
