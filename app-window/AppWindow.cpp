/*
 * Runs the main window as a stack of two pages driven by setHostView. Each new view updates the
 * texts and the menu, then either falls back to the status page or has loadGuest fetch the guest's
 * page, which comes to the front only after a successful load. Menu items go through choose to
 * post or to a service callback. "quit" and a confirmed reset also set endWithHost_, so that
 * hostGone closes the window; a refusal or a word not taken clears it again.
 */
#include "AppWindow.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrin::app {

namespace {
QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

AppWindow::AppWindow(std::function<GuestPage*()> makePage, AppServices services, QWidget* parent)
    : QMainWindow(parent), makePage_(std::move(makePage)), services_(std::move(services)) {
  setWindowTitle(q(appName));
  resize(1100, 760);

  statusPage_ = new QWidget;
  auto* layout = new QVBoxLayout(statusPage_);
  auto* icon = new QLabel;
  icon->setPixmap(windowIcon().pixmap(96, 96));
  icon->setAlignment(Qt::AlignCenter);
  status_ = new QLabel;
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  QFont big = status_->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  status_->setFont(big);
  auto* hint = new QLabel;
  hint_ = hint;
  hint->setAlignment(Qt::AlignCenter);
  hint->setEnabled(false);
  // Spare height is split 2 to 3, so the group sits a little above the middle: of 500 spare
  // pixels, 200 go above and 300 below.
  layout->addStretch(2);
  layout->addWidget(icon);
  layout->addWidget(status_);
  layout->addWidget(hint);
  layout->addStretch(3);

  stack_ = new QStackedWidget;
  stack_->addWidget(statusPage_);
  setCentralWidget(stack_);
  showStatusPage();

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* close = file->addAction(QStringLiteral("Close Window"));
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  connect(close, &QAction::triggered, this, &QWidget::close);
  actions_[close->text()] = close;

  QMenu* os = menuBar()->addMenu(QStringLiteral("&TavrinOS"));
  for (const MenuEntry& entry : tavrinOSMenu()) {
    if (entry.separatorBefore) os->addSeparator();
    QAction* a = os->addAction(q(entry.title));
    // The entry is captured by reference, which holds only because tavrinOSMenu returns a static
    // table that outlives the window.
    connect(a, &QAction::triggered, this, [this, &entry] { choose(entry); });
    actions_[a->text()] = a;
    // Without a host there is nobody to take a word.
    if (entry.action == Action::post || entry.action == Action::reset) hostActions_.push_back(a);
  }
  // Found by its exact title: if the text in tavrinOSMenu changes and this one does not, the item
  // stays but loses its shortcut.
  if (QAction* quit = action(QStringLiteral("Quit Tavrin (stops TavrinOS)")))
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  // Applies the default, detached view, so the host's items start disabled and the texts are
  // filled before any report arrives. It needs the labels, the stack and hostActions_ built above.
  setHostView(view_);
  resetAnswer_.setInterval(200);
  connect(&resetAnswer_, &QTimer::timeout, this, &AppWindow::readResetAnswer);
}

void AppWindow::readResetAnswer() {
  // Polled every 200 ms after a reset is posted. An answer may be up to one second older than the
  // request: posted at 100.4, one stamped 100 counts and one stamped 99 is ignored. With a clock,
  // polling ends once more than 10 seconds pass without a fresh answer.
  auto answer = services_.resetResponse ? services_.resetResponse() : std::nullopt;
  // An answer written before this request is another request's.
  if (!answer || answer->at + 1 < resetPostedAt_) {
    if (services_.now && services_.now() > resetPostedAt_ + 10) resetAnswer_.stop();
    return;
  }
  resetAnswer_.stop();
  // Any state but "refused" leaves endWithHost_ set, so the window still closes when the host
  // goes.
  if (answer->state != "refused") return;
  endWithHost_ = false;
  trashAfterReset_ = false;
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("TavrinOS can't be reset right now"),
                              QStringLiteral("TavrinOS can't be reset right now"), QMessageBox::Ok, this);
  box->setInformativeText(q(answer->error) + QStringLiteral("\n\nNothing was erased."));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

AppWindow::~AppWindow() = default;

QAction* AppWindow::action(const QString& title) const {
  auto it = actions_.find(title);
  return it == actions_.end() ? nullptr : it->second;
}

void AppWindow::setHostView(const HostView& view) {
  // Copied before view_ is overwritten, since needsGuestLoad compares the two. view_ must be
  // current before loadGuest, whose load handler reads it.
  const HostView before = view_;
  view_ = view;
  for (QAction* a : hostActions_) a->setEnabled(view.attached);
  status_->setText(q(statusPageText(view)));
  hint_->setText(q(statusPageHint(view)));
  if (pageFor(view) == Page::status) {
    showStatusPage();
    return;
  }
  // A first "running", or a new boot: the page loads afresh and shows once it has loaded.
  if (needsGuestLoad(before, view)) {
    showStatusPage();
    loadGuest();
  }
}

void AppWindow::loadGuest() {
  // The page is made and connected once, then reused for every later boot; connecting again would
  // run each handler twice per load.
  if (!guest_) {
    guest_ = makePage_();
    stack_->addWidget(guest_);
    connect(guest_, &GuestPage::titleChanged, this, &AppWindow::updateTitle);
    connect(guest_, &GuestPage::unusable, this, &AppWindow::guestUnusable);
    connect(guest_, &GuestPage::loaded, this, [this](bool ok) {
      // A load can finish after the guest has stopped; its result is then dropped and the status
      // page stays.
      if (pageFor(view_) != Page::guest) return;
      if (ok) {
        shown_ = Page::guest;
        stack_->setCurrentWidget(guest_);
        updateTitle();
        return;
      }
      // The bridge answered before the page did: try again while the guest runs.
      QTimer::singleShot(1000, this, [this] {
        // Both conditions are checked again after the second's wait: the guest may have stopped,
        // or another load may have brought the page up, which a reload would disturb.
        if (pageFor(view_) == Page::guest && shown_ != Page::guest) guest_->load(q(uxURL));
      });
    });
  }
  guest_->load(q(uxURL));
}

void AppWindow::showStatusPage() {
  shown_ = Page::status;
  stack_->setCurrentWidget(statusPage_);
  updateTitle();
}

void AppWindow::updateTitle() {
  // The guest's page can report titles while it loads behind the status page; those must not reach
  // the window. Past this point guest_ is set, because shown_ becomes guest only in its own load
  // handler.
  if (shown_ == Page::status) {
    setWindowTitle(q(appName));
    return;
  }
  // The app:: prefix is needed: inside this class a plain windowTitle means QWidget's method.
  setWindowTitle(q(app::windowTitle(guest_->title().toStdString(), guest_->url().toStdString())));
}

void AppWindow::post(const std::string& word) {
  if (!services_.post) return hostDidNotTake();
  // The answer may come after the window is destroyed, so the callback holds a QPointer, which is
  // then null, instead of a bare this.
  services_.post(word, [window = QPointer<AppWindow>(this)](bool acknowledged) {
    if (window && !acknowledged) window->hostDidNotTake();
  });
}

void AppWindow::hostDidNotTake() {
  // The host goes on without the word, so its going later must not close the window. HostWatch
  // fails its pending words before it emits hostGone, so this flag is cleared in time there too.
  endWithHost_ = false;
  // Not modal to the loop: a signal that ends the app is served while it is open.
  auto* box = new QMessageBox(QMessageBox::Warning, q(appName), QStringLiteral("Tavrin Host is not running"),
                              QMessageBox::Ok, this);
  box->setInformativeText(QStringLiteral("TavrinOS can't be started, stopped or reset without it."));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void AppWindow::choose(const MenuEntry& entry) {
  switch (entry.action) {
    case Action::post:
      // Set before posting, because post can fail at once and hostDidNotTake then has to clear it;
      // set afterwards, it would stay on. "stop" leaves it alone, so the window outlives a stopped
      // guest.
      if (entry.word == "quit") endWithHost_ = true;
      post(entry.word);
      return;
    case Action::backUp:
      if (services_.backUp) services_.backUp(this);
      return;
    case Action::showLogs:
      if (services_.showLogs) services_.showLogs(this);
      return;
    case Action::reset:
      if (reset_) return;  // one confirmation at a time
      reset_ = std::make_unique<ResetConfirm>(this, services_.localTavrin && services_.localTavrin(),
                                              services_.filesFolder ? services_.filesFolder() : std::nullopt);
      connect(reset_.get(), &ResetConfirm::answered, this, [this](ResetConfirm::Choice choice, bool trash) {
        // Dropped once this call is over: the confirmation is still on the stack.
        QTimer::singleShot(0, this, [this] { reset_.reset(); });
        if (choice == ResetConfirm::Choice::backUp) {
          if (services_.backUp) services_.backUp(this);
        } else if (choice == ResetConfirm::Choice::erase) {
          endWithHost_ = true;
          trashAfterReset_ = trash;
          resetPostedAt_ = services_.now ? services_.now() : 0;
          post("reset");
          // The host answers in its response file: a refusal is the user's to read.
          resetAnswer_.start();
        }
      });
      reset_->start();
      return;
  }
}

void AppWindow::hostGone() {
  // Without a quit or reset under way the window stays open and setHostView shows why there is no
  // guest.
  if (!endWithHost_) return;
  if (trashAfterReset_ && services_.trashApp) services_.trashApp();
  close();
}

void AppWindow::bringForward() {
  // A minimized window needs showNormal, as show alone would leave it minimized; show then covers
  // a hidden one.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void AppWindow::closeEvent(QCloseEvent* event) {
  emit closing();
  event->accept();
}

}  // namespace tavrin::app
