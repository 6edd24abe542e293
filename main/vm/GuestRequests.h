#pragma once
// Requests the guest opens towards the host on the host link port: one request per
// connection, one reply line, then the host closes.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/RunLoop.h"

namespace tavrin::GuestRequests {

inline constexpr size_t maxRequest = 2100;
// A guest that connects and stays silent gets "unavailable" after this, so it holds no
// worker for longer.
inline constexpr int readTimeoutSeconds = 10;
// How long a worker waits for the main loop to open a link before answering "unavailable"
// (a loop that has stopped never will).
inline constexpr double openWaitSeconds = 10;
inline const std::string opened = "opened\n";
inline const std::string unavailable = "unavailable\n";

// Decodes the bytes as UTF-8 and trims white space and line ends at both ends;
// absent when the bytes are not UTF-8.
std::optional<std::string> decodeAndTrim(const std::string& bytes);
// The host of a link the guest may have opened: the scheme is exactly "https" and
// the link parses with a host. Absent otherwise.
std::optional<std::string> openableHost(const std::string& url);
// The first n characters (not bytes) of a UTF-8 text.
std::string prefixCharacters(const std::string& text, size_t n);

// Opens a link and returns once it is opened: true, or false when it was never handed to
// the handler.
using Opener = std::function<bool(const std::string& url)>;
// From a worker thread: opens on loop through open, and waits for that, at most openWaitSeconds.
Opener openOnLoop(std::shared_ptr<RunLoop> loop,
                  std::function<bool(const std::string&, std::function<void()>)> open,
                  double waitSeconds = openWaitSeconds);

// Answers one trimmed request line with its reply line (without the line feed). Any thread.
using Handler = std::function<std::string(const std::string& line)>;

// The requests other subsystems answer, by the start of the line ("bring-" goes to the
// bring job); the app fills it at launch, before the first boot, and it is read-only after.
class Handlers {
 public:
  void add(std::string prefix, Handler handler) {
    entries_.emplace_back(std::move(prefix), std::move(handler));
  }
  // The first handler whose prefix starts the line, else null.
  const Handler* find(const std::string& line) const;

 private:
  std::vector<std::pair<std::string, Handler>> entries_;
};

// The reply to one request's raw bytes. "open-url" links are opened through open,
// which this calls synchronously; other lines go to their handler. Logs opened links.
std::string reply(const std::string& bytes, const Opener& open, const Handlers& handlers);

// Serves one accepted connection on the calling (worker) thread: reads once (at most
// readTimeoutSeconds), replies
// with every byte it can write; links go to open. Does not close fd.
void serve(int fd, const Handlers& handlers, const Opener& open);

}  // namespace tavrin::GuestRequests
