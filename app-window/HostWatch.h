#pragma once
// What the main app follows of the host: attached to its command socket with "watch" (the
// status line of every menu it publishes), and its status file, read on each change and once
// a second, from the data home of the host it is attached to.
// Qt's main thread only; readStatusFile from any thread.
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "AppRules.h"
#include "HostLink.h"

namespace tavrin::app {

class HostWatch : public QObject {
  Q_OBJECT
 public:
  explicit HostWatch(std::filesystem::path socket, QObject* parent = nullptr);
  const HostView& view() const { return view_; }
  // The data home of the attached host, or the default one while none is attached.
  const std::filesystem::path& dataHome() const { return dataHome_; }
  tray::HostLink& link() { return link_; }
  // Posts a command word; false when no host took it.
  bool post(const std::string& word);

 signals:
  void changed(const tavrin::app::HostView& view);
  void hostGone();

 private:
  void update();
  tray::HostLink link_;
  QTimer poll_;
  HostView view_;
  std::string statusLine_;
  std::filesystem::path dataHome_;
};

// host-status.json's "state" and "bootStartedAt" ("" and 0 when unreadable); its "pid".
long long readStatusFile(const std::filesystem::path& dataHome, HostView& view);

}  // namespace tavrin::app
