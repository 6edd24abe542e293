#pragma once
// What the main app follows of the host: attached to its command socket with "watch" (the
// status line of every menu it publishes), and its status file, read on each change and once
// a second, from the data home of the host it is attached to; and the words the app posts
// there, each answered by the host's acknowledgement or its absence.
// Qt's main thread only; readStatusFile from any thread.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "AppRules.h"
#include "HostLink.h"

namespace tavrin::app {

class HostWatch : public QObject {
  Q_OBJECT
 public:
  // ackWithinMs: how long a posted word waits for the host's acknowledgement.
  explicit HostWatch(std::filesystem::path socket, int ackWithinMs = int(CommandChannel::ackWithin * 1000),
                     QObject* parent = nullptr);
  const HostView& view() const { return view_; }
  // The data home of the attached host, or the default one while none is attached.
  const std::filesystem::path& dataHome() const { return dataHome_; }
  tray::HostLink& link() { return link_; }
  // Posts a command word. done hears whether the host acknowledged it ("posted <word>"):
  // false when no host is attached, the host went away first or said nothing in time. It
  // runs on the event loop, never inside this call.
  void post(const std::string& word, std::function<void(bool acknowledged)> done);

 signals:
  void changed(const tavrin::app::HostView& view);
  void hostGone();

 private:
  void update();
  void settle(uint64_t id, bool acknowledged);
  void acknowledged(const std::string& word);

  struct Pending {
    uint64_t id;
    std::string word;
    std::function<void(bool)> done;
  };

  tray::HostLink link_;
  int ackWithinMs_;
  // Words posted and not yet acknowledged, oldest first: the host answers in the order it reads.
  std::deque<Pending> pending_;
  uint64_t nextId_ = 1;
  QTimer poll_;
  HostView view_;
  std::string statusLine_;
  std::filesystem::path dataHome_;
};

// host-status.json's "state" and "bootStartedAt" ("" and 0 when unreadable); its "pid".
long long readStatusFile(const std::filesystem::path& dataHome, HostView& view);

}  // namespace tavrin::app
