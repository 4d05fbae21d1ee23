#include "app/Help.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

TEST(HelpTest, TheProgramFoldersManualComesFirst) {
  test::ScopedHome home;
  const QString before = ManualIndex();
  const QString dir = QString::fromStdString(home.Path()) + QStringLiteral("/manual");
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile index(dir + QStringLiteral("/index.html"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write("<html></html>");
  index.close();
  EXPECT_EQ(ManualIndex(), QFileInfo(index.fileName()).canonicalFilePath());
  EXPECT_NE(ManualIndex(), before);
}

TEST(HelpTest, TheManualWindowIsTitledForTheUserNotTheBuild) {
  test::ScopedHome home;
  const QString dir = QString::fromStdString(home.Path()) + QStringLiteral("/manual");
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile index(dir + QStringLiteral("/index.html"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write("<html><body><h1 id=\"activity\">Activity</h1></body></html>");
  index.close();
  QWidget parent;
  QWidget* window = ShowManualWindow(&parent, ManualIndex(), QStringLiteral("activity"));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwall Help"));
  window->close();
}

} // namespace
} // namespace tarnwall::app
