#pragma once
// The control port (vsock 9100): one command line per connection; the answer is every
// byte the guest writes until it closes. Services register their command words here.
// Commands register from any thread (a lock guards them); each runs on its connection's own thread.
#include <functional>
#include <optional>
#include <string>

namespace tavrin::guest::ControlPort {

// Gets the text after the command word (trimmed); returns the answer, or absent for none.
using Command = std::function<std::optional<std::string>(const std::string& arguments)>;

void registerCommand(const std::string& word, Command command);
// Registers the port with the vsock server, and the built-in commands (poweroff).
void install();

}  // namespace tavrin::guest::ControlPort
