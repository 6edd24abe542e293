#pragma once
// The host's data home as its clients find it: the folder of host-status.json, the logs and
// the OS image. The host of this user that a client is attached to decides it: its
// "--tavrin-data-home" argument when its status file is there, else the main app's "DataHome"
// default, else the default folder.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ClientDataHome {

// The arguments of a running process (the program first), empty when they cannot be read.
std::vector<std::string> processArguments(int pid);

// Where the data home lies for a host with these arguments and process id (0: no host
// attached). A candidate from the arguments counts only when its host-status.json names that
// process, so an argument a host ignored does not move the client.
std::filesystem::path dataHome(const std::vector<std::string>& hostArguments, int hostPid);

// The main app's "DataHome" default, else $XDG_DATA_HOME/"Tavrin MVP".
std::filesystem::path defaultDataHome();

// The "pid" of a data home's host-status.json, absent when unreadable.
std::optional<long long> statusPid(const std::filesystem::path& dataHome);

}  // namespace tavrin::ClientDataHome
