#include "HostWatch.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/ClientDataHome.h"
#include "protocol/CommandChannel.h"

namespace tavrin::app {

long long readStatusFile(const std::filesystem::path& dataHome, HostView& view) {
  view.state.clear();
  view.bootStartedAt = 0;
  long long pid = 0;
  std::ifstream in(dataHome / "host-status.json", std::ios::binary);
  if (!in) return pid;
  std::string data(1 << 16, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return pid;
  if (auto it = j.find("state"); it != j.end() && it->is_string()) view.state = it->get<std::string>();
  if (auto it = j.find("bootStartedAt"); it != j.end() && it->is_number())
    view.bootStartedAt = it->get<double>();
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) pid = it->get<long long>();
  return pid;
}

HostWatch::HostWatch(std::filesystem::path socket, QObject* parent)
    : QObject(parent), link_(std::move(socket)), dataHome_(ClientDataHome::defaultDataHome()) {
  connect(&link_, &tray::HostLink::attachedToHost, this, [this] {
    const int pid = link_.hostPid();
    dataHome_ = ClientDataHome::dataHome(ClientDataHome::processArguments(pid), pid);
    update();
  });
  connect(&link_, &tray::HostLink::detachedFromHost, this, [this] {
    statusLine_.clear();
    update();
    emit hostGone();
  });
  connect(&link_, &tray::HostLink::menuChanged, this, [this](const CommandChannel::Menu& menu) {
    statusLine_ = menu.status;
    update();
  });
  // A missed change still shows within a second.
  poll_.setInterval(1000);
  connect(&poll_, &QTimer::timeout, this, &HostWatch::update);
  poll_.start();
}

bool HostWatch::post(const std::string& word) {
  auto line = CommandChannel::postLine(word);
  return line && link_.send(*line);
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
