#include "app/Help.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "platform/Home.h"
#include "platform/MessageBox.h"

namespace tarnwall::app {

QString ManualIndex() {
  const QString exeDir = QCoreApplication::applicationDirPath();
  QStringList candidates{
      QString::fromStdString(platform::TarnwallHome()) + QStringLiteral("/manual"),
      exeDir + QStringLiteral("/../share/doc/tarnwall/manual"), // installed from the package
      exeDir + QStringLiteral("/../share/tarnwall/manual"),
      exeDir + QStringLiteral("/manual"),
  };
#ifdef TARNWALL_MANUAL_DIR
  candidates << QStringLiteral(TARNWALL_MANUAL_DIR);
#endif
  for (const QString& dir : candidates) {
    const QFileInfo index(QDir(dir).filePath(QStringLiteral("index.html")));
    if (index.isFile()) return index.canonicalFilePath();
  }
  return QString();
}

void ShowHelp(const QString& Anchor) {
  const QString index = ManualIndex();
  bool opened = false;
  if (!index.isEmpty()) {
    QUrl url = QUrl::fromLocalFile(index);
    if (!Anchor.isEmpty()) url.setFragment(Anchor);
    opened = QDesktopServices::openUrl(url);
  }
  if (!opened)
    platform::ShowMessageBox("HTMLHelp Not installed", "Unable to view help", platform::mbOK, platform::miInformation);
}

} // namespace tarnwall::app
