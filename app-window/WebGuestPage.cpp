#include "WebGuestPage.h"

#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebEnginePage>

namespace tavrin::app {

namespace {
const QString kFolder = QStringLiteral("/org.quorvantheon.tavrin.mvp/QtWebEngine");
}

WebGuestPage::WebGuestPage(QWidget* parent) : GuestPage(parent) {
  profile_ = new QWebEngineProfile(QStringLiteral("Tavrin"));
  profile_->setPersistentStoragePath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                     kFolder);
  profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + kFolder);
  view_ = new QWebEngineView(this);
  view_->setPage(new QWebEnginePage(profile_, view_));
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
