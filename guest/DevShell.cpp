#include "DevShell.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "Console.h"
#include "DiskState.h"
#include "Guest.h"
#include "Scenario.h"
#include "VsockServer.h"
#include "protocol/GuestServices.h"
#include "protocol/TavrinGuestPatchCommand.h"

namespace tavrin::guest::DevShell {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string refusalLine =
    "tavrin-guest: developer shell: only the guest patch script runs here; nothing was run\n";
const std::string updaterPath = "source/next/guest/upgrade-mvp-stack.py";
constexpr const char* patchName = "mac-stack-v1";
// A connection that sends nothing for this long is refused.
constexpr time_t kIdleSeconds = 60;

// Files the updater must leave alone (or migrate within its rules), with their first contents.
const std::string authFile = "/home/tavrin/.hermes/auth.json";
const std::string envFile = "/home/tavrin/.hermes/.env";
const std::string identityFile = "/var/lib/tavrin/identity/device.json";
// The line feed belongs to the match, so a longer path that merely starts the same way is left
// alone.
const std::string oldKeyLine = "TAVRIN_TERMINAL_KEY=/home/tavrin/.hermes/terminal.key\n";
const std::string newKeyLine = "TAVRIN_TERMINAL_KEY=/var/lib/tavrin/keys/terminal.key\n";

// Stand as the runtime files, path to content, until an update has stored "runtimeFiles" in the
// disk state.
Json firstFiles() {
  return {{authFile, R"({"identity":"tavrin-device","refresh":"r1"})"},
          {envFile, "TAVRIN_MODE=guest\n" + oldKeyLine},
          {identityFile, R"({"device":"tavrin-device"})"}};
}

// Gives lower-case hex, high half of each byte first: the byte 0x3f becomes "3f", and the 32-byte
// digest becomes 64 characters.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Absent when the file cannot be opened or reading breaks; an empty file gives an empty string
// instead.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

Json digests(const Json& files) {
  Json d = Json::object();
  for (auto& [path, content] : files.items()) d[path] = sha256(content.get<std::string>());
  return d;
}

// Changes the guest's state; a disk that cannot be written ends the script as a failed updater.
bool keep(const std::function<void(Json&)>& change) {
  Status kept = DiskState::shared().update(change);
  if (!kept) Console::line("tavrin-dev-shell: " + kept.message());
  return kept.ok();
}

// What patch hands back to serve. An empty output without hang means the script stopped silently,
// and the connection just closes.
struct Run {
  std::string output;  // what the script prints
  bool hang = false;
};

// The updater, upgrade-mvp-stack.py --apply: migrates the runtime files, writes applied.json
// and updater.log into the guest's state. False when it exits with an error, or the state
// cannot be written.
bool runUpdater(const std::string& updater, bool cold, const std::string& outcome) {
  const fs::path payload = "/run/tavrin-update";
  std::string log =
      "upgrade-mvp-stack: payload " + payload.string() + (cold ? " (cold bootstrap)" : "") + "\n";
  bool ok = outcome != "updaterFails";
  Json record;
  bool kept = keep([&](Json& state) {
    Json& patch = state["patches"][patchName];
    if (!ok) {
      log += "upgrade-mvp-stack: error: the runtime refused the new stack\n";
      patch["updaterLog"] = log;
      return;
    }
    Json files = state.contains("runtimeFiles") ? state["runtimeFiles"] : firstFiles();
    const Json before = digests(files);
    std::string env = files[envFile].get<std::string>();
    bool migrated = false;
    if (auto at = env.find(oldKeyLine); at != std::string::npos) {
      env.replace(at, oldKeyLine.size(), newKeyLine);
      migrated = true;
    }
    files[envFile] = env;
    files[authFile] = R"({"identity":"tavrin-device","refresh":"r2"})";
    const bool identityKept = outcome != "checkFails";
    if (!identityKept) files[identityFile] = R"({"device":"tavrin-device-new"})";
    const std::string image = "sha256:" + sha256(updater);
    record = {
        {"patch", patchName},
        {"permanent_identity_credentials_preserved", identityKept},
        {"service_image", image},
        {"auth",
         {{"stable_identity_credentials_preserved", true}, {"unexpected_field_changes", Json::array()}}},
        {"env",
         {{"stable_credentials_preserved", true},
          {"other_bytes_unchanged", true},
          {"managed_terminal_key_path_migrated", migrated}}},
        {"protected_before_sha256", before},
        {"protected_after_sha256", digests(files)}};
    log += "upgrade-mvp-stack: service image " + image + "\n";
    if (migrated) log += "upgrade-mvp-stack: terminal key path migrated\n";
    log += "upgrade-mvp-stack: wrote /var/lib/tavrin/patches/mac-stack-v1/applied.json\n";
    state["runtimeFiles"] = files;
    state["serviceImage"] = image;
    patch["applied"] = record;
    patch["updaterLog"] = log;
  });
  return ok && kept;
}

// The script's own check of applied.json, as its Python lines read it.
bool recordPasses(const Json& d) {
  try {
    if (d.at("patch") != patchName || d.at("permanent_identity_credentials_preserved") != true ||
        d.at("service_image").get<std::string>().rfind("sha256:", 0) != 0)
      return false;
    if (d.at("auth").at("stable_identity_credentials_preserved") != true ||
        !d.at("auth").at("unexpected_field_changes").empty())
      return false;
    if (d.at("env").at("stable_credentials_preserved") != true ||
        d.at("env").at("other_bytes_unchanged") != true)
      return false;
    for (const auto& entry : d.at("protected_after_sha256").items()) {
      // Named, not bound: clang before 16 cannot capture a structured binding in a lambda.
      const std::string& p = entry.key();
      const auto& v = entry.value();
      auto ends = [&p](const std::string& tail) {
        return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (ends("/auth.json")) continue;
      if (ends("/.env") && d.at("env").at("managed_terminal_key_path_migrated") == true) continue;
      if (d.at("protected_before_sha256").at(p) != v) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Run patch(bool cold) {
  Run run;
  const std::string outcome = [] {
    auto s = Scenario::read();
    auto it = s.find("patchOutcome");
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  }();
  std::optional<fs::path> share;
  for (const auto& s : bootOptions().shares)
    if (s.tag == GuestServices::updateShareTag) share = s.path;
  if (!share) {
    run.output = "mount: /run/tavrin-update: special device tavrin-update does not exist.\n";
    return run;
  }
  auto updater = readFile(*share / updaterPath);
  if (!updater) {
    // python3's complaint goes to updater.log; the shell stops there.
    keep([](Json& state) {
      state["patches"][patchName]["updaterLog"] = "python3: can't open file '/run/tavrin-update/" +
                                                  updaterPath + "': [Errno 2] No such file or directory\n";
    });
    return run;
  }
  if (!runUpdater(*updater, cold, outcome)) return run;
  if (outcome == "hang") {
    run.hang = true;
    return run;
  }
  Json record = DiskState::shared().get()["patches"][patchName]["applied"];
  if (!recordPasses(record)) {
    run.output =
        "Traceback (most recent call last):\n  File \"<stdin>\", line 3, in <module>\nAssertionError\n";
    return run;
  }
  run.output = TavrinGuestPatchCommand::receiptPrefix + pythonDumps(record) + "\n";
  return run;
}

bool isPrefixOf(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

}  // namespace

std::string pythonDumps(const Json& value) {
  if (value.is_object()) {
    std::string text = "{";
    bool first = true;
    for (auto& [key, item] : value.items()) {  // nlohmann keeps keys sorted by code point, as sort_keys does
      if (!first) text += ", ";
      first = false;
      text += Json(key).dump(-1, ' ', true) + ": " + pythonDumps(item);
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + pythonDumps(value[i]);
    return text + "]";
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "null";
  return value.dump(-1, ' ', true);
}

void serve(int fd) {
  const std::string plain = TavrinGuestPatchCommand::script(false) + "\n";
  const std::string cold = TavrinGuestPatchCommand::script(true) + "\n";
  // The limit holds for each read, not for the whole script, so every piece that arrives starts it
  // anew.
  timeval idle{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  std::string received;
  std::optional<bool> coldForm;
  char buf[4096];
  // coldForm stays absent until the text matches: false then means the plain form, true the cold
  // one. Leaving the loop with it absent means refusal.
  while (!coldForm) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a timeout and a read error all end here; the text so far is accepted only if
    // nothing but the final line feed is lacking.
    if (n <= 0) {
      // The script may end at its "exit" without the line feed that usually follows it.
      if (received + "\n" == plain) coldForm = false;
      if (received + "\n" == cold) coldForm = true;
      break;
    }
    received.append(buf, static_cast<size_t>(n));
    if (received == plain) coldForm = false;
    if (received == cold) coldForm = true;
    // Refuses as soon as the text can no longer grow into either form, without waiting for the
    // rest. Extra bytes that arrive in the same read as a complete script also end here.
    if (!coldForm && !isPrefixOf(received, plain) && !isPrefixOf(received, cold)) break;
  }
  if (!coldForm) {
    Console::line("tavrin-dev-shell: refused a text that is not the guest patch script");
    Vsock::writeAll(fd, refusalLine);
    ::close(fd);
    return;
  }
  Console::line(std::string("tavrin-dev-shell: running the guest patch script (") +
                (*coldForm ? "cold" : "plain") + " form)");
  Run run = patch(*coldForm);
  Vsock::writeAll(fd, run.output);
  if (run.hang) {
    // A zero timeout means none; with the idle limit still set, the read below would fail after a
    // minute and close the connection.
    timeval forever{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::close(fd);
}

}  // namespace tavrin::guest::DevShell
