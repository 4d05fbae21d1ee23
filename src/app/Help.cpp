/*
 * Finds the HTML manual among a fixed list of folders and shows it, first by handing its file URL
 * to xdg-open through LaunchOpener and otherwise in a QTextBrowser window of this program. The
 * fallback window is found again by object name among Parent's direct children, so repeated help
 * requests reuse one window per parent.
 */
#include "app/Help.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Launcher.h"

#include "platform/Home.h"
#include "platform/MessageBox.h"

namespace tarnwall::app {

// The first candidate holding index.html as a regular file wins, in the order listed, with the
// build-time folder last; the result is the canonical path, or empty when none match.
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

QWidget* ShowManualWindow(QWidget* Parent, const QString& Index, const QString& Anchor) {
  const QString name = QStringLiteral("ManualWindow");
  // With a null Parent no search is made, so each call makes a new top-level window.
  auto* window = Parent != nullptr ? Parent->findChild<QDialog*>(name, Qt::FindDirectChildrenOnly) : nullptr;
  QTextBrowser* browser = nullptr;
  if (window == nullptr) {
    window = new QDialog(Parent, Qt::Window);
    window->setObjectName(name);
    window->setAttribute(Qt::WA_DeleteOnClose);
    browser = new QTextBrowser(window);
    browser->setObjectName(QStringLiteral("ManualBrowser"));
    browser->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
    window->resize(760, 640);
  } else {
    // A reused window's browser is found by type, since it is its only QTextBrowser.
    browser = window->findChild<QTextBrowser*>();
  }
  window->setWindowTitle(QStringLiteral("Tarnwall Help"));
  QUrl url = QUrl::fromLocalFile(Index);
  if (!Anchor.isEmpty()) url.setFragment(Anchor);
  browser->setSource(url);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void ShowHelp(QWidget* Parent, const QString& Anchor) {
  const QString index = ManualIndex();
  if (index.isEmpty()) {
    platform::ShowMessageBox("HTMLHelp Not installed", "Unable to view help", platform::mbOK, platform::miInformation);
    return;
  }
  QUrl url = QUrl::fromLocalFile(index);
  if (!Anchor.isEmpty()) url.setFragment(Anchor);
  // No browser took it: Qt shows the manual itself.
  QPointer<QWidget> parent(Parent);
  LaunchOpener(Parent, {QStringLiteral("xdg-open"), url.toString()},
               [parent, index, Anchor](int) { ShowManualWindow(parent.data(), index, Anchor); });
}

} // namespace tarnwall::app
