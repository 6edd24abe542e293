#include "HostWatch.h"

#include <nlohmann/json.hpp>

#include "base/JsonFile.h"
#include "protocol/ClientDataHome.h"
#include "protocol/CommandChannel.h"

namespace tavrin::app {

long long readStatusFile(const std::filesystem::path& dataHome, HostView& view) {
  view.state.clear();
  view.bootStartedAt = 0;
  long long pid = 0;
  const nlohmann::json j = JsonFile::read(dataHome / "host-status.json").object;
  if (auto it = j.find("state"); it != j.end() && it->is_string()) view.state = it->get<std::string>();
  if (auto it = j.find("bootStartedAt"); it != j.end() && it->is_number())
    view.bootStartedAt = it->get<double>();
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) pid = it->get<long long>();
  return pid;
}

HostWatch::HostWatch(std::filesystem::path socket, int ackWithinMs, QObject* parent)
    : QObject(parent),
      link_(std::move(socket)),
      ackWithinMs_(ackWithinMs),
      dataHome_(ClientDataHome::defaultDataHome()) {
  connect(&link_, &tray::HostLink::attachedToHost, this, [this] {
    const int pid = link_.hostPid();
    dataHome_ = ClientDataHome::dataHome(ClientDataHome::processArguments(pid), pid);
    update();
  });
  connect(&link_, &tray::HostLink::detachedFromHost, this, [this] {
    // A word the host had not acknowledged before it went was not taken; that is said
    // before the app hears the host is gone.
    while (!pending_.empty()) settle(pending_.front().id, false);
    statusLine_.clear();
    update();
    emit hostGone();
  });
  connect(&link_, &tray::HostLink::acknowledged, this, &HostWatch::acknowledged);
  connect(&link_, &tray::HostLink::menuChanged, this, [this](const CommandChannel::Menu& menu) {
    statusLine_ = menu.status;
    update();
  });
  // A missed change still shows within a second.
  poll_.setInterval(1000);
  connect(&poll_, &QTimer::timeout, this, &HostWatch::update);
  poll_.start();
}

void HostWatch::post(const std::string& word, std::function<void(bool)> done) {
  auto line = CommandChannel::postLine(word);
  if (!line || !link_.send(*line)) {
    QTimer::singleShot(0, this, [done = std::move(done)] {
      if (done) done(false);
    });
    return;
  }
  const uint64_t id = nextId_++;
  pending_.push_back({id, word, std::move(done)});
  QTimer::singleShot(ackWithinMs_, this, [this, id] { settle(id, false); });
}

void HostWatch::acknowledged(const std::string& word) {
  for (const Pending& p : pending_)
    if (p.word == word) return settle(p.id, true);
}

// Each word is settled once: by its acknowledgement, its deadline or the host's going.
void HostWatch::settle(uint64_t id, bool acknowledged) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != id) continue;
    auto done = std::move(it->done);
    pending_.erase(it);
    if (done) done(acknowledged);
    return;
  }
}

void HostWatch::update() {
  HostView next;
  next.attached = link_.attached();
  next.statusLine = statusLine_;
  // A file left by an earlier host says nothing of this one.
  if (next.attached && readStatusFile(dataHome_, next) != link_.hostPid()) {
    next.state.clear();
    next.bootStartedAt = 0;
  }
  if (next == view_) return;
  view_ = next;
  emit changed(view_);
}

}  // namespace tavrin::app
