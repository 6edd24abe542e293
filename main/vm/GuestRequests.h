#pragma once
// Requests the guest opens towards the host on the host link port: one request per
// connection, one reply line, then the host closes.
#include <functional>
#include <optional>
#include <string>

namespace tavrin::GuestRequests {

inline constexpr size_t maxRequest = 2100;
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

// Opens a link; runs on the main loop. Replaceable for tests.
using Opener = std::function<void(const std::string& url)>;

// The reply to one request's raw bytes. "open-url" links are opened through open,
// which this calls synchronously; "bring-" lines go to the bring job. Logs as it acts.
std::string reply(const std::string& bytes, const Opener& open);

// Serves one accepted connection on the calling (worker) thread: reads once, replies
// with every byte it can write. Links are opened on the main loop, which this waits for.
// Does not close fd.
void serve(int fd);

}  // namespace tavrin::GuestRequests
