#pragma once
#include <string>
#include <vector>

namespace tavrin::ProcessInfo {

// The process's arguments, the program path included. Taken from main(); until
// then read from /proc/self/cmdline.
std::vector<std::string> arguments();
void setArguments(int argc, char** argv);
void setArguments(std::vector<std::string> args);
int pid();

}  // namespace tavrin::ProcessInfo
