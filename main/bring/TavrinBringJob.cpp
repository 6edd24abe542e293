/*
 * Answers the guest's request lines and runs the packing they start. A bring-pack request claims
 * state_ under lock_ and queues pack(), which publishes each finished archive there until it ends
 * as done or failed; bring-status reads the same object. made_ remembers finished archives so that
 * bring-clear can delete them. Scanning, archiving and deleting run outside the lock, so a status
 * request does not wait for them.
 */
#include "bring/TavrinBringJob.h"

#include <algorithm>

#include "platform/dispatch/WorkQueue.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/SystemLog.h"

namespace tavrin {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace Bring = TavrinBringFromMac;

namespace {

const char* const kTryAgain = "Copying from your Mac didn't work. Try again.";

json failure(const char* error) {
  return {{"error", error}, {"ok", false}};
}

}  // namespace

std::shared_ptr<TavrinBringJob> TavrinBringJob::make(fs::path home, fs::path work, Inbox inbox,
                                                     std::shared_ptr<WorkQueues> queues, Services services) {
  if (!services.run) services.run = Bring::runTool;
  if (!services.chatCount) services.chatCount = Bring::hermesChats;
  if (!services.freeBytes) services.freeBytes = HostFacts::availableCapacity;
  if (!services.systemLog)
    services.systemLog = [](const std::string& m) { SystemLog::write("Tavrin Host", m); };
  // The lambda keeps its own share of the queues, so they live as long as the services that use
  // them.
  if (!services.background)
    services.background = [queues](std::function<void()> work) { queues->run(std::move(work)); };
  // The constructor is private, which rules out make_shared. The job must be owned by a shared_ptr
  // before weak_from_this() in answer() can give a usable pointer.
  return std::shared_ptr<TavrinBringJob>(
      new TavrinBringJob(std::move(home), std::move(work), std::move(inbox), std::move(services)));
}

TavrinBringJob::TavrinBringJob(fs::path home, fs::path work, Inbox inbox, Services services)
    : home_(std::move(home)),
      work_(std::move(work)),
      inbox_(std::move(inbox)),
      services_(std::move(services)) {}

json TavrinBringJob::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

std::string TavrinBringJob::reply(const std::string& request) {
  try {
    // dump() stays inside the try because it throws on text that is not valid UTF-8.
    return answer(request).dump();
  } catch (...) {
    return R"({"ok":false})";
  }
}

json TavrinBringJob::answer(const std::string& request) {
  // The command ends at the first space after it; the rest is everything after that space.
  size_t start = request.find_first_not_of(' ');
  std::string command;
  std::optional<std::string> rest;
  if (start != std::string::npos) {
    size_t space = request.find(' ', start);
    command = request.substr(start, space == std::string::npos ? std::string::npos : space - start);
    // "bring-pack hermes" gives rest "hermes"; "bring-pack " with nothing after the space leaves
    // rest absent.
    if (space != std::string::npos && space + 1 < request.size()) rest = request.substr(space + 1);
  }

  if (command == "bring-scan") {
    json found = json::array();
    if (inbox_()) {
      for (const auto& f : Bring::scan(home_, services_.chatCount)) found.push_back(f.json());
    }
    bool shared = inbox_().has_value();
    return {{"found", found}, {"ok", true}, {"shared", shared}};
  }

  if (command == "bring-status") {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
  }

  if (command == "bring-pack") {
    std::vector<std::string> ids;
    const std::string& list = rest ? *rest : std::string();
    // For "hermes,x" (8 characters) pos goes 0, 7, 9 and the loop ends. Unknown names and empty
    // pieces are dropped, so such a list can end up with no ids.
    for (size_t pos = 0; pos <= list.size();) {
      size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      std::string piece = list.substr(pos, comma - pos);
      if (std::find(Bring::sources.begin(), Bring::sources.end(), piece) != Bring::sources.end())
        ids.push_back(piece);
      pos = comma + 1;
    }
    auto inbox = inbox_();
    if (ids.empty() || !inbox) return failure("nothing");
    {
      // The test and the claim share one lock, so of two requests arriving together only one
      // starts packing.
      std::lock_guard<std::mutex> guard(lock_);
      if (state_.value("state", "") == "packing") return failure("busy");
      state_ = {{"state", "packing"}, {"ids", ids}, {"done", json::array()}};
    }
    // A queued task does not keep the job alive: if the last owner lets go first, nothing is
    // packed. The inbox is copied here, so the whole pass writes to one folder.
    std::weak_ptr<TavrinBringJob> weak = weak_from_this();
    services_.background([weak, ids, folder = *inbox] {
      if (auto self = weak.lock()) self->pack(ids, folder);
    });
    return {{"ok", true}, {"state", "packing"}};
  }

  if (command == "bring-clear") {
    std::vector<fs::path> taken;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Swapping gives these archives to this request alone. During a pass it takes only those
      // finished so far and leaves the state as packing.
      taken.swap(made_);
      if (state_.value("state", "") != "packing") state_ = {{"state", "idle"}};
    }
    for (const auto& file : taken) {
      // With an error code instead of an exception, one file that cannot be removed does not stop
      // the rest.
      std::error_code ignored;
      fs::remove(file, ignored);
    }
    return {{"ok", true}, {"removed", taken.size()}};
  }

  return failure("unknown");
}

void TavrinBringJob::pack(const std::vector<std::string>& ids, const fs::path& inbox) {
  json done = json::array();
  for (const auto& id : ids) {
    std::optional<std::string> logText;
    std::string userText;
    try {
      // Asked again for each id, because the previous archive may have used some of the space.
      auto free = services_.freeBytes(home_);
      fs::path archive = Bring::pack(id, home_, inbox, work_, free, services_.run);
      // This guard ends with the try block, so the failure path below can take the same
      // non-recursive lock.
      std::lock_guard<std::mutex> guard(lock_);
      made_.push_back(archive);
      done.push_back(archive.filename().string());
      state_ = {{"state", "packing"}, {"ids", ids}, {"done", done}};
      continue;
    } catch (const Bring::PackError& e) {
      // A lack of room or of data is told to the user only; a failed step also reaches the system
      // log.
      if (e.kind() == Bring::PackError::Kind::failed) logText = e.text();
      userText = e.plain();
    } catch (const std::exception& e) {
      logText = e.what();
      userText = kTryAgain;
    } catch (...) {
      logText = "an unexpected error";
      userText = kTryAgain;
    }
    if (logText) services_.systemLog("bring from Mac: " + *logText);
    std::lock_guard<std::mutex> guard(lock_);
    // The first failure ends the pass. Later ids are not tried, while archives already finished
    // stay listed in done and in made_.
    state_ = {{"state", "failed"}, {"ids", ids}, {"done", done}, {"error", userText}};
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  state_ = {{"state", "done"}, {"ids", ids}, {"done", done}};
}

}  // namespace tavrin
