#pragma once
// The cold maintenance boot's console exchange: the guest's PID 1 shell prints the prompt,
// the host types the command once.
// Any thread: constants.
#include <string_view>

namespace tavrin::ColdBootstrap {

inline constexpr std::string_view command =
    "mount -t proc proc /proc 2>/dev/null; mount -t sysfs sysfs /sys 2>/dev/null; mount -o remount,rw /; "
    "mkdir -p /run/tavrin-update; mount -t virtiofs -o ro tavrin-update /run/tavrin-update && exec "
    "/usr/bin/python3 /run/tavrin-update/source/next/guest/cold-bootstrap.py init\n";
inline constexpr std::string_view prompt = "/bin/sh: 0: can't access tty; job control turned off\n# ";

}  // namespace tavrin::ColdBootstrap
