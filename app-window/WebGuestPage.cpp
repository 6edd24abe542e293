#include "WebGuestPage.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include "AppRules.h"

namespace tavrin::app {

namespace {
const QString kFolder = QStringLiteral("/org.quorvantheon.tavrin.mvp/QtWebEngine");

// TavrinOS's own pages stay in the window; a link elsewhere opens in the user's browser.
class GuestWebPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (!isMainFrame || opensInWindow(url.scheme().toStdString(), url.host().toStdString())) return true;
    QDesktopServices::openUrl(url);
    return false;
  }
  // A link meant for a new window: its address goes to the browser, and the page is dropped.
  QWebEnginePage* createWindow(WebWindowType) override {
    auto* page = new QWebEnginePage(profile(), this);
    connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
      if (!url.isEmpty()) QDesktopServices::openUrl(url);
      page->deleteLater();
    });
    return page;
  }
};
}  // namespace

WebGuestPage::WebGuestPage(QWidget* parent) : GuestPage(parent) {
  profile_ = new QWebEngineProfile(QStringLiteral("Tavrin"));
  profile_->setPersistentStoragePath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                     kFolder);
  profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + kFolder);
  view_ = new QWebEngineView(this);
  view_->setPage(new GuestWebPage(profile_, view_));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  connect(view_, &QWebEngineView::titleChanged, this, &GuestPage::titleChanged);
  connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
    everLoaded_ = everLoaded_ || ok;
    emit loaded(ok);
  });
  connect(view_->page(), &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
            if (status == QWebEnginePage::NormalTerminationStatus || everLoaded_) return;
            emit unusable(QStringLiteral("its web view's renderer ended (status %1)").arg(code));
          });
}

// The page before its profile: a profile must outlive every page that uses it.
WebGuestPage::~WebGuestPage() {
  delete view_;
  delete profile_;
}

void WebGuestPage::load(const QString& url) {
  view_->load(QUrl(url));
}

QString WebGuestPage::title() const {
  return view_->title();
}

QString WebGuestPage::url() const {
  return view_->url().toString();
}

}  // namespace tavrin::app
