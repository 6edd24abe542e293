/*
 * Reads one request from a guest connection, works out its reply and writes it back. Waiting holds
 * a silent connection on the loop until bytes arrive, the timer fires or the wait is given up. The
 * bytes then go to answer(), which has reply() decode and trim them and either open a link or pass
 * the line to a matching handler. openOnLoop() lets a worker have a link opened on the main loop,
 * with an atomic claim settling the race between a late opening and a worker that has stopped
 * waiting.
 */
#include "vm/GuestRequests.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "base/Utf8.h"
#include "basics/Log.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin::GuestRequests {

namespace {

// The Unicode White_Space characters, line ends included, listed here so the result does not
// depend on the locale.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> decodeAndTrim(const std::string& bytes) {
  // Byte offsets of every code point, so trimming works on characters.
  std::vector<std::pair<size_t, char32_t>> points;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    char32_t cp;
    // One bad sequence anywhere rejects the whole text, even if it lies outside the part that
    // would be kept.
    if (!Utf8::next(bytes, i, cp)) return std::nullopt;
    points.emplace_back(start, cp);
  }
  size_t first = 0, last = points.size();
  while (first < last && isWhiteSpace(points[first].second)) ++first;
  while (last > first && isWhiteSpace(points[last - 1].second)) --last;
  if (first == last) return std::string();
  size_t from = points[first].first;
  // Maps the code point range back to bytes. For " ok\n" the points start at 0, 1, 2 and 3; first
  // is 1 and last is 3, so bytes 1 up to 3 give "ok". When nothing is trimmed at the end there is
  // no point at last, and the text's size stands in.
  size_t to = last < points.size() ? points[last].first : bytes.size();
  return bytes.substr(from, to - from);
}

std::string prefixCharacters(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  // Stops on a character boundary: for "né!" and n = 2, i ends at 3, as "é" takes two bytes. A
  // text shorter than n is returned whole.
  while (i < text.size() && count < n) {
    char32_t cp;
    if (!Utf8::next(text, i, cp)) break;
    ++count;
  }
  return text.substr(0, i);
}

std::optional<std::string> openableHost(const std::string& url) {
  // "exactly https": the scheme as written, not a case-folded one. The parser below
  // forgives "https:///x" and "https:x" by finding a host in the path; a link without
  // an authority has no host.
  static const std::string prefix = "https://";
  if (url.rfind(prefix, 0) != 0 || url.size() == prefix.size()) return std::nullopt;
  // Indexing is in range because the check above rejects a URL that is only the prefix.
  if (std::string_view("/?#").find(url[prefix.size()]) != std::string_view::npos) return std::nullopt;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> host;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    // The string is copied because curl owns part, which is freed just below.
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) host = std::string(part);
    curl_free(part);
  }
  curl_url_cleanup(h);
  return host;
}

const Handler* Handlers::find(const std::string& line) const {
  // Entries are tried in the order they were added, so a short prefix hides a longer one added
  // after it: with "a" before "ab", the line "abc" goes to "a".
  for (const auto& [prefix, handler] : entries_)
    if (line.rfind(prefix, 0) == 0) return &handler;
  return nullptr;
}

std::string reply(const std::string& bytes, const Opener& open, const Handlers& handlers) {
  auto text = decodeAndTrim(bytes);
  if (!text) return unavailable;
  static const std::string openPrefix = "open-url ";
  // The text is already trimmed, so "open-url " with no link after it has lost its space, does not
  // match here and is looked up among the handlers.
  if (text->rfind(openPrefix, 0) == 0) {
    std::string url = text->substr(openPrefix.size());
    auto host = openableHost(url);
    if (!host || !open(url)) return unavailable;
    // Only the host is logged, not the whole link, and with control characters escaped, as the
    // text comes from the guest.
    log("opened link from TavrinOS: " + escapeControls(*host));
    return opened;
  }
  if (auto handler = handlers.find(*text)) return (*handler)(*text) + "\n";
  return unavailable;
}

Opener openOnLoop(std::shared_ptr<RunLoop> loop,
                  std::function<Status(const std::string&, std::function<void()>)> open, double waitSeconds) {
  return [loop, open, waitSeconds](const std::string& url) {
    // The posted work owns all it touches, since it may run after this worker gave up; the
    // claim decides once who wins, so a link is either opened and reported, or neither.
    enum Claim { pending, opening, abandoned };
    struct Shared {
      std::atomic<int> claim{pending};
      std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    auto finished = shared->done.get_future();
    loop->post([url, shared, open] {
      int expected = pending;
      // The worker gave up first and has already answered "unavailable", so the link must not open
      // now.
      if (!shared->claim.compare_exchange_strong(expected, opening)) return;
      // The reply says only that the link went to the handler, not whether it started.
      if (open) (void)open(url, nullptr);
      shared->done.set_value();
    });
    if (finished.wait_for(std::chrono::duration<double>(waitSeconds)) == std::future_status::ready)
      return true;
    int expected = pending;
    // Winning the claim stops the posted work from opening the link later. Losing it means the
    // loop has begun, so the worker waits for the end without a limit and reports true.
    if (shared->claim.compare_exchange_strong(expected, abandoned)) return false;
    finished.wait();  // the loop is opening it now
    return true;
  };
}

std::shared_ptr<Waiting> Waiting::start(RunLoop& loop, int fd, std::shared_ptr<void> owner, Done done) {
  std::shared_ptr<Waiting> w(new Waiting());
  w->fd_ = fd;
  w->done_ = std::move(done);
  // Both callbacks hold the wait weakly, so the caller must keep the returned pointer; dropping it
  // ends the wait.
  std::weak_ptr<Waiting> weak = w;
  w->watch_ = loop.watch(
      fd, WatchMode::repeating,
      [weak] {
        if (auto self = weak.lock()) self->readable();
      },
      std::move(owner));
  w->timer_ = loop.after(readTimeoutSeconds, [weak] {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  });
  return w;
}

Waiting::~Waiting() {
  if (watch_) watch_->cancel();
  if (timer_) timer_->invalidate();
}

void Waiting::giveUp() {
  finish(std::nullopt);
}

void Waiting::readable() {
  std::string request(maxRequest, '\0');
  ssize_t n = ::recv(fd_, request.data(), request.size(), MSG_DONTWAIT);
  // A wakeup without data leaves the watch and the timer in place; the time limit is not extended.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  request.resize(n > 0 ? static_cast<size_t>(n) : 0);
  finish(std::move(request));
}

void Waiting::finish(std::optional<std::string> request) {
  // done_ is emptied before it is called, so a giveUp() after the end, or from within the
  // callback, does nothing.
  if (!done_) return;
  auto self = shared_from_this();  // done may drop the last other owner
  watch_->cancel();
  timer_->invalidate();
  Done done = std::move(done_);
  done_ = nullptr;
  done(std::move(request));
}

void answer(int fd, const std::string& request, const Handlers& handlers, const Opener& open) {
  timeval tv{};
  // The limit applies to each blocking send, so a guest that does not read cannot hold the worker
  // in one for longer.
  tv.tv_sec = writeTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  writeAll(fd, request.empty() ? unavailable : reply(request, open, handlers));
}

void answerSilence(int fd) {
  (void)::send(fd, unavailable.data(), unavailable.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace tavrin::GuestRequests
