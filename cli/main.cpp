// tavrinctl: the terminal client of Tavrin Host. It posts the app's command words,
// shows the status line and the menu, runs menu actions, answers the host's alerts,
// and stands in for the main app (registered under its bundle identifier).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "AppBundle.h"
#include "Interactive.h"
#include "protocol/AppRegistry.h"
#include "protocol/CommandChannel.h"
#include "protocol/CommandLine.h"

using namespace tavrin;

namespace {

const char* const kUsage =
    "usage: tavrinctl            show the status line and the menu, choose items\n"
    "       tavrinctl menu       the same\n"
    "       tavrinctl status     print the status line\n"
    "       tavrinctl post WORD  post a command word as Tavrin does (start, stop, restart,\n"
    "                            quit, reset, os-update-now, prepare-update,\n"
    "                            apply-guest-update)\n"
    "       tavrinctl app        run as Tavrin, the main app, until Ctrl-C\n"
    "       tavrinctl --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return CommandLine::usageStatus;
}

// The host's socket, when a host listens there.
std::unique_ptr<CommandChannel::Client> attach() {
  auto path = CommandChannel::socketPath();
  if (!path) return nullptr;
  auto connected = CommandChannel::Client::connect(*path);
  if (!connected) return nullptr;
  return std::make_unique<CommandChannel::Client>(std::move(*connected));
}

std::unique_ptr<CommandChannel::Client> connectHost() {
  auto client = attach();
  if (!client) std::fprintf(stderr, "tavrinctl: Tavrin Host is not running\n");
  return client;
}

int status() {
  auto client = connectHost();
  if (!client) return 1;
  client->sendLine(CommandChannel::menuLine);
  while (auto line = client->readLine(10)) {
    auto parsed = CommandChannel::parseHostLine(*line);
    if (!parsed) continue;
    if (auto* menu = std::get_if<CommandChannel::Menu>(&*parsed)) {
      std::printf("%s\n", menu->status.c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "tavrinctl: Tavrin Host did not answer\n");
  return 1;
}

int post(const std::string& word) {
  auto line = CommandChannel::postLine(word);
  if (!line) return usage();
  auto client = connectHost();
  if (!client) return 1;
  // The host says it has read the word; without that it may never have seen it.
  if (client->sendLine(*line)) {
    while (auto reply = client->readLine(CommandChannel::ackWithin)) {
      auto parsed = CommandChannel::parseHostLine(*reply);
      auto* posted = parsed ? std::get_if<CommandChannel::Posted>(&*parsed) : nullptr;
      if (posted && posted->word == word) return 0;
    }
  }
  std::fprintf(stderr, "tavrinctl: Tavrin Host did not acknowledge the word %s\n", word.c_str());
  return 1;
}

// The main app: registered while it runs, so the host hides its menu-bar item.
int app() {
  auto running = AppRegistry::running(AppRegistry::appBundleID);
  if (!running) {
    std::fprintf(stderr, "tavrinctl: cannot register as Tavrin: %s\n", running.message().c_str());
    return 1;
  }
  if (!running->empty()) {
    std::printf("Tavrin is already running (pid %d)\n", running->front().pid);
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (Status registered = AppRegistry::registerSelf(AppRegistry::appBundleID); !registered) {
    std::fprintf(stderr, "tavrinctl: cannot register as Tavrin: %s\n", registered.message().c_str());
    return 1;
  }
  bool terminal = ::isatty(0);
  // Opened by the host without a terminal: it ends with the host that opened it.
  std::unique_ptr<CommandChannel::Client> host;
  if (!terminal) {
    host = attach();
    // A connection that says nothing is closed after a few seconds; its menu is ignored.
    if (host) host->sendLine(CommandChannel::menuLine);
  }
  if (terminal)
    std::printf(
        "Tavrin is running (pid %d); Tavrin Host hides its menu while it runs.\n"
        "Press Return or Ctrl-C to quit Tavrin.\n",
        ::getpid());
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {terminal ? 0 : (host ? host->fd() : -1), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      if (terminal) break;  // a line or end of input
      if (!host->readLine(0) && host->closed()) break;
    }
  }
  AppRegistry::unregisterSelf(AppRegistry::appBundleID);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto usageError = [](const std::string& problem) {
    return CommandLine::usageError("tavrinctl", problem, kUsage);
  };
  if (args.empty()) {
    // Run as Tavrin.app's executable, it is the main app; run as tavrinctl (a link to that
    // file), the menu.
    if (invokedAsMainApp(argv[0])) return app();
    return interactive();
  }
  const std::string& cmd = args.front();
  if (auto answered = CommandLine::answerStandardOption(cmd, "tavrinctl", kUsage)) return *answered;
  if (cmd.rfind("-", 0) == 0) return usageError("unknown option " + cmd);
  const std::map<std::string, size_t> wordArguments = {{"menu", 0}, {"status", 0}, {"post", 1}, {"app", 0}};
  auto word = wordArguments.find(cmd);
  if (word == wordArguments.end()) return usageError("unknown word " + cmd);
  if (args.size() - 1 < word->second) return usageError(cmd + " needs a command word");
  if (args.size() - 1 > word->second) return usageError("unexpected argument " + args[word->second + 1]);
  if (cmd == "menu") return interactive();
  if (cmd == "status") return status();
  if (cmd == "post") return post(args[1]);
  return app();
}
