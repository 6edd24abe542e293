/*
 * Runs one backup behind a window: a folder chooser, a progress dialog and a closing message,
 * wired to the Flow that decides what happens next. The run is also the Flow's environment, so the
 * Flow's requests come back here as overrides that ask the host, post words or start the copy. A
 * 200 ms timer drives the Flow on the main thread, while the copy thread reports through atomics
 * and one result read after the join. One run exists at a time, held in a static pointer that its
 * destructor clears.
 */
#include "Backup.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "BackupCopy.h"
#include "BackupFlow.h"
#include "HostFiles.h"

namespace tavrin::backup {

namespace {

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One backup: its dialogs, its ticks and its copy thread. It deletes itself at the end.
class BackupRun : public QObject, public Flow::Env {
 public:
  BackupRun(QWidget* parent, Context context)
      : QObject(parent), parent_(parent), context_(std::move(context)) {
    timer_.setInterval(200);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  }

  // Gone with its window mid-way: the copy stops and removes itself. The host is not told
  // to start TavrinOS, since the window's command channel may already be gone.
  ~BackupRun() override {
    cancel_ = true;
    // The thread's lambda uses this object's members, so it must be joined before they are
    // destroyed.
    if (worker_.joinable()) worker_.join();
    // In the stopping stage the partial folder exists, but no copy has run that would remove it.
    if (flow_.stage() == Flow::Stage::stopping) OsCopy::discard(flow_.plan());
    if (current == this) current = nullptr;
  }

  static inline BackupRun* current = nullptr;

  void raise() {
    // Both are QPointers and turn null when their dialog is deleted; the progress dialog wins
    // because it follows the chooser.
    QWidget* w = progress_ ? static_cast<QWidget*>(progress_) : static_cast<QWidget*>(chooser_);
    if (!w) return;
    w->show();
    w->raise();
    w->activateWindow();
  }

  void choose() {
    chooser_ = new QFileDialog(parent_, "Choose a folder for the backup (TavrinOS stops while it is copied)",
                               QDir::homePath());
    chooser_->setAttribute(Qt::WA_DeleteOnClose);
    chooser_->setFileMode(QFileDialog::Directory);
    chooser_->setOption(QFileDialog::ShowDirsOnly);
    chooser_->setAcceptMode(QFileDialog::AcceptOpen);
    chooser_->setLabelText(QFileDialog::Accept, "Back Up Here");
    QObject::connect(chooser_, &QFileDialog::fileSelected, this, [this](const QString& folder) {
      chosen_ = true;
      begin(folder);
    });
    // Closing the chooser without a folder ends the run. chosen_ must be set before this fires, or
    // a run that has begun would be deleted.
    QObject::connect(chooser_, &QFileDialog::finished, this, [this](int) {
      if (!chosen_) deleteLater();
    });
    chooser_->open();
  }

  // Flow::Env
  HostStatus status() override { return readStatus(context_.supportDir); }
  bool alive(int pid) override { return processAlive(pid); }
  std::optional<std::string> busy() override { return updateUnderWay(context_.supportDir, wallClock()); }
  // The answer comes on the event loop, after this call: the flow is never re-entered.
  void post(const std::string& word) override {
    // The host may answer after the window is gone, so the answer holds a QPointer and tests it on
    // arrival and again when the queued call runs.
    QPointer<BackupRun> self(this);
    auto answer = [self, word](bool acknowledged) {
      if (!self) return;
      QTimer::singleShot(0, self.data(), [self, word, acknowledged] {
        if (!self) return;
        self->flow_.acknowledged(word, acknowledged, self->now());
        self->update();
      });
    };
    if (context_.post)
      context_.post(word, answer);
    else
      answer(false);
  }
  std::optional<CopyFailure> prepare(const std::filesystem::path& into, CopyPlan& plan) override {
    return OsCopy::prepare(context_.supportDir / "os", into, std::time(nullptr), plan);
  }
  // The copy runs on a thread of its own; its end is read on a tick, after the join.
  void startCopy(const CopyPlan& plan) override {
    // The plan is captured by value, so the thread doesn't depend on the caller's object. The
    // progress callback touches no widget, only atomics.
    worker_ = std::thread([this, plan] {
      copyResult_ = OsCopy::run(plan, [this](const CopyProgress& p) {
        done_ = p.done;
        total_ = p.total;
        checking_ = p.checking;
        return !cancel_.load();
      });
      copyEnded_ = true;
    });
  }
  // Only raises a flag: the copy sees it at its next progress report, and the Flow hears of the
  // end through copyFinished().
  void cancelCopy() override { cancel_ = true; }
  void discard(const CopyPlan& plan) override { OsCopy::discard(plan); }
  void remove(const std::filesystem::path& copy) override {
    std::error_code ec;
    std::filesystem::remove_all(copy, ec);
  }

 private:
  // The Flow's waits are measured on the steady clock, so setting the system time neither shortens
  // nor stretches them.
  double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  void begin(const QString& folder) {
    into_ = folder.toStdString();
    progress_ = new QProgressDialog(parent_);
    progress_->setWindowTitle("Back Up This Tavrin");
    // Reaching the maximum would otherwise reset and hide the dialog while the Flow still has
    // steps to finish.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(0);
    progress_->setRange(0, 0);
    progress_->setLabelText("Stopping TavrinOS for the backup…");
    QObject::connect(progress_, &QProgressDialog::canceled, this, [this] {
      progress_->setLabelText("Cancelling…");
      progress_->setCancelButton(nullptr);
      flow_.cancel();
      update();
    });
    progress_->show();
    // A failed check can end the Flow inside begin(), so update() follows at once; the timer
    // starts first because update() stops it in that case.
    flow_.begin(into_, now());
    timer_.start();
    update();
  }

  void tick() {
    // After the join the thread is no longer joinable, so the result is handed over once.
    if (copyEnded_ && worker_.joinable()) {
      worker_.join();
      flow_.copyFinished(copyResult_);
    }
    flow_.tick(now());
    update();
  }

  void update() {
    if (flow_.stage() == Flow::Stage::copying && progress_ && !progress_->wasCanceled()) {
      const uint64_t total = total_, done = done_;
      if (total > 0) {
        progress_->setRange(0, 1000);
        // Shown in thousandths, since large byte counts would not fit the dialog's int: 300 of
        // 1200 bytes gives 250.
        progress_->setValue(static_cast<int>(std::min<uint64_t>(1000, done * 1000 / total)));
      }
      progress_->setLabelText(checking_
                                  ? "Checking the copy…"
                                  : "Copying TavrinOS to " + QString::fromStdString(into_.string()) + "…");
    }
    // finished_ keeps a later call, made before the deferred deletion, from opening a second
    // message.
    if (flow_.stage() != Flow::Stage::done || finished_) return;
    finished_ = true;
    timer_.stop();
    if (progress_) progress_->deleteLater();
    const Flow::Outcome& outcome = flow_.outcome();
    auto* box = new QMessageBox(outcome.ok ? QMessageBox::Information : QMessageBox::Warning,
                                outcome.ok ? "Backup made" : "No backup was made", qt(outcome.message),
                                QMessageBox::Ok, parent_);
    box->setInformativeText(qt(outcome.detail));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    deleteLater();
  }

  QWidget* parent_;
  Context context_;
  Flow flow_{*this};
  QTimer timer_;
  QPointer<QFileDialog> chooser_;
  QPointer<QProgressDialog> progress_;
  bool chosen_ = false;
  bool finished_ = false;
  std::filesystem::path into_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<uint64_t> done_{0}, total_{0};
  std::atomic<bool> checking_{false};
  std::atomic<bool> copyEnded_{false};
  std::optional<CopyFailure> copyResult_;  // written by the copy thread, read after its join
};

}  // namespace

void run(QWidget* parent, Context context) {
  if (BackupRun::current) return BackupRun::current->raise();
  BackupRun::current = new BackupRun(parent, std::move(context));
  BackupRun::current->choose();
}

}  // namespace tavrin::backup
