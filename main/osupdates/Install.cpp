/*
 * Takes a run from the install command to its result. install() sends the command, pollStep() asks
 * the guest for its status until it no longer installs, verify() compares releases and probe()
 * waits for the local window to answer. The run leaves through finish(), or through restore() when
 * the copy has to go back. What the polls carry along is one small Poll object, so resume() can
 * enter again at monitor() with the start time from the journal.
 */
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "osupdates/JsonFields.h"
#include "osupdates/OSUpdates.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin {

using json = nlohmann::json;
using State = UpdateMachine::State;

namespace {
using JsonFields::isTrue;
using JsonFields::text;
}  // namespace

// started feeds the 90-minute limit and may lie before a host restart; lastAnswer moves with each
// usable status and measures silence only.
struct OSUpdates::Poll {
  double started;
  double lastAnswer;
};

void OSUpdates::install(const std::string& kind) {
  // Written before the command goes out: a host that ends in between finds "updating", and
  // resume() then asks the guest how far it got.
  phase("updating");
  save({{"updateStartedAt", loop->now()}});
  send(kind == "auto" ? "update-auto" : "update-now", 600,
       [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
         json reply = object(answer).value_or(json::object());
         if (isTrue(reply, "started")) {
           if (reply.contains("quick") && reply["quick"].is_boolean())
             self->save({{"quick", reply["quick"]}});
           return self->installStarted();
         }
         // An answer without "started" is a refusal, even if it is not JSON; reply is then empty
         // and installSkipped() falls back to its last text.
         if (answer) return self->installSkipped(reply);
         // An answer lost on the way does not mean the install did not start: the guest is asked.
         self->send("update-status", 120, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
           auto status = object(answer);
           if (status && isTrue(*status, "installing")) return self->installStarted();
           self->installSkipped(json::object());
         });
       });
}

void OSUpdates::installStarted() {
  tellGuest("updating", "-", std::nullopt);
  monitor(loop->now());
}

void OSUpdates::installSkipped(const json& reply) {
  std::string detail;
  if (auto e = text(reply, "error"))
    detail = *e;
  else if (auto n = text(reply, "note"))
    detail = *n;
  else if (auto s = text(reply, "skipped"))
    detail = *s;
  else if (reply.contains("update_available") && reply["update_available"].is_boolean() &&
           !reply["update_available"].get<bool>())
    detail = "already up to date";
  else
    detail = "the App Manager didn't start it";
  // No install began, so the copy is deleted and not put back.
  std::error_code ec;
  std::filesystem::remove(copyURL(), ec);
  finish("skipped", "The update didn't start: " + detail + ".");
}

void OSUpdates::monitor(double started) {
  // Silence counts from now, not from started: a run resumed late still gets its full 10 minutes
  // to answer.
  pollStep(std::make_shared<Poll>(Poll{started, loop->now()}));
}

void OSUpdates::pollStep(const std::shared_ptr<Poll>& poll) {
  double now = loop->now();
  if (now - poll->started > installLimit) return restore("The update was still running after 90 minutes.");
  State state = vm->state();
  if (state == State::error || state == State::stopped || state == State::notInstalled)
    return restore("TavrinOS stopped during the update.");
  send("update-status", 120, [poll](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    auto status = object(answer);
    double now = self->loop->now();
    // A status with "error" counts as silence, so lastAnswer stays. With the last good one at
    // 1000, a failure at 1590 polls again and one at 1610 restores.
    if (status && !status->contains("error")) {
      poll->lastAnswer = now;
      if (isTrue(*status, "installing"))
        return self->after(15, [poll](std::shared_ptr<OSUpdates> self) { self->pollStep(poll); });
      return self->verify(*status);
    }
    if (now - poll->lastAnswer > windowLimit)
      return self->restore("TavrinOS stopped answering during the update.");
    self->after(15, [poll](std::shared_ptr<OSUpdates> self) { self->pollStep(poll); });
  });
}

void OSUpdates::verify(const json& status) {
  phase("verifying");
  tellGuest("verifying", "-", std::nullopt);
  auto target = text(journal(), "target");
  auto installed = text(status, "installed");
  bool fits = false;
  if (target && installed) {
    if (*installed == *target) {
      fits = true;
    } else if (newer(*installed, *target)) {
      fits = true;
      log("TavrinOS update: " + escapeControls(*installed) + " installed (newer than " +
          escapeControls(*target) + ", cut during the copy)");
    }
  }
  if (!isTrue(status, "failed") && !isTrue(status, "interrupted") && fits) {
    auto receipt = text(status, "receipt");
    // The right version is not enough: a receipt other than "pinned" puts the copy back, while a
    // missing one passes.
    if (receipt && *receipt != "pinned")
      return restore("Part of the update didn't install (the install read back as " + *receipt + ").");
    return probe(*installed, loop->now() + 300);
  }
  if (auto why = text(status, "failure_reason")) return restore("The installer said: " + *why);
  if (isTrue(status, "interrupted")) return restore("The installer stopped before it finished.");
  restore("TavrinOS reports " + installed.value_or("no installed release") + " instead of " +
          target.value_or("the new release") + ".");
}

void OSUpdates::probe(const std::string& installed, double deadline) {
  HttpRequest request;
  request.url = TavrinShared::localUXHealthURL();
  request.timeout = 5;
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  // loop is captured by itself, so the answer can be posted even after the object is gone; members
  // are touched only back on the loop.
  http->send(request, [weak, installed, deadline, loop = loop](HttpResponse response) {
    loop->post([weak, installed, deadline, response] {
      auto self = weak.lock();
      if (!self) return;
      if (response.isHTTP() && response.status == 200) {
        log("TavrinOS update: " + escapeControls(installed) + " installed and answering");
        // Saved before finish() marks the run done: dropOldCopy() reads a missing copyKeptUntil as
        // 0 and would delete the copy at its next call.
        self->save({{"copyKeptUntil", self->loop->now() + keepCopy}, {"failedTarget", nullptr}});
        self->finish("ok", std::nullopt);
        return;
      }
      if (self->loop->now() > deadline)
        return self->restore("Tavrin " + installed + " was installed, but the Tavrin window didn't answer.");
      self->after(
          10, [installed, deadline](std::shared_ptr<OSUpdates> self) { self->probe(installed, deadline); });
    });
  });
}

}  // namespace tavrin
