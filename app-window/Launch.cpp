/*
 * Answers the questions that come before a window exists: what the command line asks for, whether
 * a display and QtWebEngine's helper are there, and how to reach a browser instead. The checks
 * return a reason as text, or nothing when all is well, and keep no state between calls.
 */
#include "Launch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace tavrin::app {

std::string usage() {
  return "usage: tavrin-app [--help] [--version]\n"
         "Opens Tavrin, the main window of TavrinOS, or brings it forward when it is open.\n"
         "Without a display it opens TavrinOS in a web browser instead.\n";
}

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  // Every path in the loop returns, so the first argument alone decides: "--version --help" gives
  // version. With no arguments run stays app.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      o.run = Options::Run::help;
      return o;
    }
    if (a == "--version") {
      o.run = Options::Run::version;
      return o;
    }
    o.run = Options::Run::usageError;
    o.error = (!a.empty() && a[0] == '-' ? "unknown option " : "unexpected argument ") + a;
    return o;
  }
  return o;
}

std::optional<std::string> noDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && (std::string(platform) == "offscreen" || std::string(platform) == "minimal"))
    return "Qt's platform here shows no windows";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    std::filesystem::path socket = wayland;
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      // "wayland-0" with a runtime folder of /run/user/1000 becomes /run/user/1000/wayland-0; an
      // absolute value is used as it is.
      socket = std::filesystem::path(runtime ? runtime : "") / wayland;
    }
    struct stat st {};
    // Only the socket's presence is tested, not whether a compositor answers. If it is absent, the
    // X display below still gets its chance.
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  const char* x = std::getenv("DISPLAY");
  if (!x || !*x) return "no display is set";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // A failed xcb_connect still returns a connection object, so the error has to be asked for, and
  // before the disconnect that frees it.
  const bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  if (!ok) return std::string("the display ") + x + " does not answer";
  return std::nullopt;
}

std::optional<std::string> noWebEngine() {
  // Where QtWebEngine itself looks for it: the variable, else Qt's folder of helper programs.
  std::string helper;
  if (const char* v = std::getenv("QTWEBENGINE_PROCESS_PATH"); v && *v)
    helper = v;
  else
    helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString() + "/QtWebEngineProcess";
  // When the variable is set its path alone is tested, with no second look in Qt's folder.
  if (::access(helper.c_str(), X_OK) == 0) return std::nullopt;
  return "QtWebEngine's helper " + helper + " is missing";
}

bool openInBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the browser outlives us.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // Zero means xdg-open was started, not that a browser opened the page.
  return r == 0;
}

bool needsNoSandbox() {
  return ::geteuid() == 0;
}

}  // namespace tavrin::app
