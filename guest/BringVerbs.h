#pragma once
// The guest's side of bringing data from the host: requests on the host link (host
// port 9101), a control command that relays one, and the inbox the archives land in.
// install() on the boot's main thread, before the services come up; the requests on each
// connection's own thread; ask() and verb() from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::guest::BringVerbs {

// Sends one request on a fresh host-link connection; the host's reply line without its
// line feed, or absent when the host refuses, closes without a reply or is not there.
// An empty vsockDir means this boot's own vsock (hybrid or real).
std::optional<std::string> ask(const std::filesystem::path& vsockDir, const std::string& request);

// Control commands of the running guest:
//   "bring <request>"      relays the request to the host and answers with its reply line;
//   "inbox"                {"files":[{"name","size"}...],"more":N,"ok":true}, the Inbox of
//                          the "tavrin-files" share as the home page lists it, or
//                          {"error":"no share","ok":false}.
void install();

// tavrin-guest bring --vsock DIR [--until-done] REQUEST...
// Sends each request in turn and prints each reply on a line of its own ("unavailable"
// when none came). With --until-done a "bring-status" is repeated while it answers
// "packing". Exit status 0 when every request got a reply, 1 otherwise, 2 on bad usage.
int verb(const std::vector<std::string>& args);

}  // namespace tavrin::guest::BringVerbs
