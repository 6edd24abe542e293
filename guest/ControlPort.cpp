#include "ControlPort.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Console.h"
#include "ControlScenario.h"
#include "Guest.h"
#include "VsockServer.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::ControlPort {

namespace {
std::mutex gMutex;
std::map<std::string, Command, std::less<>> gCommands;

std::string trim(const std::string& s) {
  const char* space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

void serve(int fd) {
  std::string line = trim(Vsock::readCommand(fd));
  size_t space = line.find(' ');
  std::string word = line.substr(0, space);
  std::string arguments = space == std::string::npos ? "" : trim(line.substr(space + 1));
  Command command;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (auto it = gCommands.find(word); it != gCommands.end()) command = it->second;
  }
  std::optional<std::string> answer;
  try {
    if (ControlScenario::answer(word, fd)) return;
    answer = command ? command(arguments)
                     : std::optional<std::string>(R"({"error":"unknown command","ok":false})"
                                                  "\n");
  } catch (const std::exception& e) {
    // A command's library threw (nlohmann::json, std::filesystem): the command fails, not the guest.
    Console::line("control: " + word + " failed: " + e.what());
    answer = nlohmann::json({{"error", e.what()}, {"ok", false}})
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n";
  }
  if (answer) Vsock::writeAll(fd, *answer);
  ::close(fd);
}
}  // namespace

void registerCommand(const std::string& word, Command command) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCommands[word] = std::move(command);
}

void install() {
  registerCommand(std::string(GuestServices::Command::poweroff),
                  [](const std::string&) -> std::optional<std::string> {
                    requestPowerOff("poweroff");
                    return std::nullopt;
                  });
  Vsock::registerPort(GuestServices::control.port, serve);
}

}  // namespace tavrin::guest::ControlPort
