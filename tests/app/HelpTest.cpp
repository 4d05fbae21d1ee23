/*
 * Checks where the help manual is looked up and how its window is titled. WriteManual writes
 * manual/index.html under a ScopedHome's folder; ManualIndex must then prefer that file, and
 * ShowManualWindow opens it at an anchor under a fixed title.
 */
#include "app/Help.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

// A manual in the program folder of Home; its index.html's path.
QString WriteManual(const test::ScopedHome& Home, const char* Html) {
  const QString dir = QString::fromStdString(Home.Path()) + QStringLiteral("/manual");
  QDir().mkpath(dir);
  QFile index(dir + QStringLiteral("/index.html"));
  if (index.open(QIODevice::WriteOnly)) index.write(Html);
  return index.fileName();
}

TEST(HelpTest, TheProgramFoldersManualComesFirst) {
  test::ScopedHome home;
  const QString before = ManualIndex();
  const QString index = WriteManual(home, "<html></html>");
  // Compared in canonical form, since that is the form ManualIndex returns.
  EXPECT_EQ(ManualIndex(), QFileInfo(index).canonicalFilePath());
  EXPECT_NE(ManualIndex(), before);
}

TEST(HelpTest, TheManualWindowIsTitledForTheUserNotTheBuild) {
  test::ScopedHome home;
  WriteManual(home, "<html><body><h1 id=\"activity\">Activity</h1></body></html>");
  QWidget parent;
  QWidget* window = ShowManualWindow(&parent, ManualIndex(), QStringLiteral("activity"));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwall Help"));
  window->close();
}

} // namespace
} // namespace tarnwall::app
