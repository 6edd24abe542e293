#include "ColdShell.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Console.h"
#include "DiskState.h"
#include "Scenario.h"
#include "Threads.h"
#include "VsockServer.h"
#include "protocol/ColdBootstrap.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::ColdShell {

namespace fs = std::filesystem;

namespace {

const std::string bootstrapScript = "source/next/guest/cold-bootstrap.py";

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string lineEnd() {
  return Scenario::flag("coldShellCarriageReturns") ? "\r\n" : "\n";
}

void showPrompt() {
  std::string_view prompt = ColdBootstrap::prompt;
  std::string text = std::string(prompt.substr(0, prompt.size() - 3)) + lineEnd() + "# ";
  if (Scenario::flag("coldShellSplitPrompt")) {
    Console::write(text.substr(0, 20));
    pause(0.5);
    Console::write(text.substr(20));
  } else {
    Console::write(text);
  }
  auto stray = Scenario::text("coldShellStrayOutput");
  if (!stray.empty()) Console::write(stray);
}

// What the typed command does on this machine: mount the read-only payload and hand
// over to its bootstrap program.
void runBootstrap(const BootOptions& options, const std::string& token) {
  const BootOptions::Share* payload = nullptr;
  for (auto& share : options.shares)
    if (share.tag == GuestServices::updateShareTag && share.readOnly) payload = &share;
  std::error_code ec;
  if (!payload || !fs::is_regular_file(payload->path / bootstrapScript, ec)) {
    if (!payload)
      Console::write("mount: /run/tavrin-update: special device tavrin-update does not exist." + lineEnd());
    else
      Console::write("/usr/bin/python3: can't open file '/run/tavrin-update/" + bootstrapScript +
                     "': [Errno 2] No such file or directory" + lineEnd());
    Console::line("Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000200");
    fatal(1);
  }
  Console::line("cold-bootstrap: init with transaction " + token);
  Status recorded = DiskState::shared().update([&](nlohmann::json& s) {
    nlohmann::json record = s.value("coldBootstrap", nlohmann::json::object());
    record["token"] = token;
    record["count"] = record.value("count", 0) + 1;
    s["coldBootstrap"] = record;
  });
  if (!recorded) {
    // The bootstrap program fails, and init with it.
    Console::line("cold-bootstrap: " + recorded.message());
    Console::line("Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100");
    fatal(1);
  }
  Console::line("cold-bootstrap: developer shell ready");
  Vsock::setServicesUp(true);
}

void run(BootOptions options, std::string token) {
  Console::line("Run /bin/sh as init process");
  pause(Scenario::number("coldShellDelaySeconds", 0));
  if (Scenario::flag("coldShellNever")) return;
  showPrompt();

  std::string pending;
  char buf[4096];
  for (;;) {
    // One read may bring part of a line or several lines; pending keeps the unfinished rest for
    // the next read.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console input is gone: nothing more will be typed
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      // The line still has its line feed and the comparison is exact, so one extra byte makes it a
      // line that is merely echoed.
      if (line == ColdBootstrap::command) {
        Console::write(line);
        runBootstrap(options, token);
        return;
      }
      // Echoed, never run.
      Console::write(line + "# ");
    }
  }
}

}  // namespace

// "init=/bin/sh tavrin.cold=abc" gives "abc", 12 being the length of "tavrin.cold=". The shell
// without a token gives an empty string, still a maintenance boot; a token without the shell gives
// nothing.
std::optional<std::string> requested(const std::string& commandLine) {
  std::istringstream words(commandLine);
  std::string word;
  bool shellInit = false;
  std::optional<std::string> token;
  while (words >> word) {
    if (word == "init=/bin/sh") shellInit = true;
    if (word.rfind("tavrin.cold=", 0) == 0) token = word.substr(12);
  }
  if (!shellInit) return std::nullopt;
  return token.value_or("");
}

Status start(const BootOptions& options, const std::string& token) {
  return threads().start([options, token] { run(options, token); });
}

}  // namespace tavrin::guest::ColdShell
