#pragma once
// Requests the guest opens towards the host on the host link port: one request per
// connection, one reply line, then the host closes.
// Requests are read on the main loop; answer() and the opener run on a guest link worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin::GuestRequests {

inline constexpr size_t maxRequest = 2100;
// A guest that connects and stays silent gets "unavailable" after this. It is waited for on
// the loop, so it holds no worker meanwhile.
inline constexpr int readTimeoutSeconds = 10;
// At most this many connections wait for their request at once; a newer one makes the oldest
// silent one get its "unavailable" at once, so a guest cannot run the host out of descriptors.
inline constexpr size_t maxWaiting = 256;
// A reply the guest does not read is given up after this.
inline constexpr int writeTimeoutSeconds = 10;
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
                  std::function<Status(const std::string&, std::function<void()>)> open,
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

// The wait for one connection's request, on the loop and without a thread: the one read of up
// to maxRequest bytes once the guest has sent something. done runs once, on the loop, with the
// bytes read (empty when the guest closed or the read failed), or with absent when the guest
// stayed silent for readTimeoutSeconds or giveUp() ended the wait. Main thread.
class Waiting : public std::enable_shared_from_this<Waiting> {
 public:
  using Done = std::function<void(std::optional<std::string> request)>;
  // owner is kept alive, and with it fd open, while the wait lasts.
  static std::shared_ptr<Waiting> start(RunLoop& loop, int fd, std::shared_ptr<void> owner, Done done);
  // A wait dropped unfinished ends without calling done: its watch would otherwise stay.
  ~Waiting();
  // Ends the wait as a silent guest's would end.
  void giveUp();
  bool finished() const { return !done_; }

 private:
  void readable();
  void finish(std::optional<std::string> request);
  int fd_ = -1;
  Done done_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Timer> timer_;
};

// Replies to a request already read (empty: the guest sent nothing), on the calling (worker)
// thread, with every byte the guest takes within writeTimeoutSeconds; links go to open. Does
// not close fd.
void answer(int fd, const std::string& request, const Handlers& handlers, const Opener& open);
// The reply to a guest that sent nothing, written without waiting (it is short, and the
// connection's buffer is empty). Does not close fd.
void answerSilence(int fd);

}  // namespace tavrin::GuestRequests
