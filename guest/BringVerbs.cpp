/*
 * Carries one-line requests to the host link and brings back one-line answers, on a new connection
 * for each request. The control port's "bring" command and the command-line verb share that
 * exchange; the first uses the machine's own vsock, the second a folder named by its arguments.
 * The "inbox" command asks the host nothing and lists the share's Inbox as JSON.
 */
#include "BringVerbs.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "ControlPort.h"
#include "Guest.h"
#include "HomePage.h"
#include "VsockServer.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"

namespace tavrin::guest::BringVerbs {

namespace fs = std::filesystem;

namespace {

std::string inbox() {
  auto share = filesShare();
  if (!share) return R"({"error":"no share","ok":false})";
  auto listing = HomePage::listInbox(*share / "Inbox");
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : listing.files) files.push_back({{"name", f.name}, {"size", f.size}});
  // File names are bytes: one that is not UTF-8 is shown with U+FFFD rather than failing the list.
  return nlohmann::json{{"files", files}, {"more", listing.more}, {"ok", true}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A reply that is not JSON parses to a discarded value instead of throwing, and so counts as not
// packing, which ends the polling in verb.
bool packing(const std::string& reply) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  return j.is_object() && j.value("state", "") == "packing";
}

}  // namespace

std::optional<std::string> ask(const fs::path& vsockDir, const std::string& request) {
  // Inside a boot the machine's own vsock (hybrid or real); from outside, the folder given.
  int fd = -1;
  if (vsockDir.empty()) {
    fd = Vsock::connectToHost(GuestServices::hostLink.port);
  } else if (auto connected =
                 HybridVsock::connectUnix(HybridVsock::hostSocket(vsockDir, GuestServices::hostLink.port))) {
    fd = connected->release();
  }
  if (fd < 0) return std::nullopt;
  Vsock::writeAll(fd, request + "\n");
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    // One line is the whole answer. Past 1 MiB without a newline the reading stops, and the reply
    // then counts as none, like one cut off early.
    if (reply.find('\n') != std::string::npos || reply.size() > (1 << 20)) break;
  }
  ::close(fd);
  auto nl = reply.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  // Drops the newline and whatever came after it, so callers add their own.
  reply.resize(nl);
  return reply;
}

void install() {
  ControlPort::registerCommand("bring", [](const std::string& request) -> std::optional<std::string> {
    auto reply = ask({}, request);
    return (reply ? *reply : std::string("unavailable")) + "\n";
  });
  ControlPort::registerCommand(
      "inbox", [](const std::string&) -> std::optional<std::string> { return inbox() + "\n"; });
}

// Returns 2 for bad usage and 1 when a request got no answer or was still packing after ten
// minutes. A missing answer does not stop the requests after it; the time limit does.
int verb(const std::vector<std::string>& args) {
  fs::path dir;
  bool untilDone = false;
  std::vector<std::string> requests;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--vsock" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--until-done") {
      untilDone = true;
    } else {
      requests.push_back(args[i]);
    }
  }
  if (dir.empty() || requests.empty()) {
    std::fprintf(stderr, "usage: tavrin-guest bring --vsock DIR [--until-done] REQUEST...\n");
    return 2;
  }
  int status = 0;
  for (const auto& request : requests) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
      auto reply = ask(dir, request);
      std::printf("%s\n", reply ? reply->c_str() : "unavailable");
      std::fflush(stdout);
      if (!reply) status = 1;
      // Only the status request is repeated, and only while the host reports packing; other
      // requests are sent once even with --until-done.
      if (!reply || !untilDone || request != GuestServices::HostRequest::bringStatus || !packing(*reply))
        break;
      if (std::chrono::steady_clock::now() > deadline) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return status;
}

}  // namespace tavrin::guest::BringVerbs
