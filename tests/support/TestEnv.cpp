/*
 * Gives each test a home folder and a context of its own, and holds the file, property list and
 * path helpers the suites share. SetUp makes the folder, points the environment into it and then
 * builds the context, whose parts take the log, loop and work queues created just before them.
 * TearDown goes the other way: work stops, then the context is released, then the folder is
 * deleted. The environment variables are not restored, so they name a deleted folder until the
 * next SetUp.
 */
#include "support/TestEnv.h"

#include <plist/plist.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "base/LogSink.h"
#include "basics/Log.h"
#include "platform/desktop/Workspace.h"

namespace tavrin::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, and without them its entries could not be
  // removed. Only the top folder is restored. Errors go to ec because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void HomeFixture::SetUp() {
  home = std::make_unique<TempDir>();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home->path() / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home->path() / ".local/state").c_str(), 1);
  fs::create_directories(home->path() / "run");
  // Owner-only rights, mode 0700, are what the XDG specification requires of the runtime folder;
  // creating it leaves the rights to the umask.
  fs::permissions(home->path() / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home->path() / "run").c_str(), 1);
  ctx = std::make_shared<Context>();
  // The platform layer's messages reach the host log, as the host hands it down at launch.
  ctx->log = &tavrin::log;
  loop = std::make_shared<VirtualRunLoop>(VirtualRunLoop::defaultEpoch, ctx->log);
  ctx->loop = loop;
  ctx->alerts = std::make_shared<Alerts>(loop, ctx->log);
  ctx->statusBar = std::make_shared<StatusBar>();
  ctx->work = std::make_shared<WorkQueues>(ctx->log);
  ctx->http = makeCurlHttpClient(ctx->work);
  // The opener captures a copy of the loop pointer, not the fixture, so it keeps the loop alive by
  // itself.
  ctx->open = [loop = loop](const std::string& target, std::function<void()> failed) {
    return Workspace::open(loop, target, std::move(failed));
  };
}

void HomeFixture::hostFacts(int processors, uint64_t memory,
                            std::function<std::optional<int64_t>(const fs::path&)> capacity) {
  // Needs the context, so call it after SetUp.
  ctx->facts.processorCount = [processors] { return processors; };
  ctx->facts.physicalMemory = [memory] { return memory; };
  if (capacity) ctx->facts.availableCapacity = std::move(capacity);
}

void HomeFixture::TearDown() {
  // Jobs still running finish here, while the test's objects are alive; queued ones are dropped.
  if (ctx) ctx->work->shutDown();
  // Releases only the fixture's share: a test object holding its own pointer keeps the context
  // alive beyond the folder.
  ctx.reset();
  home.reset();
}

std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& keys, bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : keys)
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary)
    plist_to_bin(dict, &bytes, &length);
  else
    plist_to_xml(dict, &bytes, &length);
  // Frees the string nodes as well, since the dictionary took ownership of them when they were
  // set.
  plist_free(dict);
  // If libplist produced no buffer, the length is still 0 and the result is an empty string.
  std::string out(bytes ? bytes : "", length);
  std::free(bytes);
  return out;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A read error (a /proc entry whose process ended between listing and reading) throws from
  // the stream buffer; it reads as nothing, as a file that is gone does.
  try {
    // A file that cannot be opened reads as empty too, so callers cannot tell a missing file from
    // an empty one.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

fs::path buildDir() {
  return fs::path(TAVRIN_BUILD_DIR);
}
fs::path hostAppDir() {
  return buildDir() / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app";
}
fs::path hostExecutable() {
  return hostAppDir() / "Contents/MacOS/Tavrin Host";
}
fs::path binDir() {
  return buildDir() / "bin";
}
fs::path installedApp(const fs::path& prefix) {
  return prefix / "lib/tavrin/Tavrin.app";
}
fs::path installedHost(const fs::path& prefix) {
  return installedApp(prefix) / "Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host";
}

}  // namespace tavrin::test
