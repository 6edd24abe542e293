// PLACEHOLDER until the real back-up flow lands: it only says so.
#include "Backup.h"

#include <QMessageBox>

namespace tavrin::backup {

void run(QWidget* parent, Context) {
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Back Up This Tavrin"),
                              QStringLiteral("Backing up is not built into this version yet."),
                              QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace tavrin::backup
