#pragma once
// How the desktop clients (the tray and the main app) end on SIGTERM (the session's end),
// SIGHUP (its terminal gone) and SIGINT (Ctrl-C): the handler only writes a byte to a socket
// pair, and the Qt event loop turns it into `received`, so whatever ends the client runs on the
// GUI thread and never inside the handler. One at a time per process, made, connected and
// destroyed on the GUI thread.
#include <signal.h>

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tavrin::tray {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers. A signal that comes before the event loop runs waits for it.
  explicit QuitSignals(QObject* parent = nullptr);
  // Puts back the handlers that were there before.
  ~QuitSignals() override;
  // False when the socket pair could not be made (or another QuitSignals is installed): the
  // signals then keep their former handlers.
  bool installed() const { return notifier_ != nullptr; }

 signals:
  void received();

 private:
  void drain();

  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction before_[3]{};
};

}  // namespace tavrin::tray
