#include <gtest/gtest.h>

#include <QImage>

#include "app/Icons.h"

namespace tarnwall::app {
namespace {

// Every picture the windows and the tray look up by name.
QStringList ProgramIconNames() {
  QStringList names{QStringLiteral("LISTVIEW_LARGE"), QStringLiteral("LISTVIEW_SMALL")};
  for (int i = 0; i <= 2; ++i) names << QStringLiteral("STATE_%1").arg(i);
  for (int i = 0; i <= 6; ++i) names << QStringLiteral("TREE_%1").arg(i);
  for (int i = 1; i <= 6; ++i) names << QStringLiteral("ICON_%1").arg(i);
  return names;
}

TEST(AppIcons, EveryNamedPictureLoadsAndDrawsSomethingAt16Pixels) {
  for (const QString& name : ProgramIconNames()) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(HasAppIcon(name));
    const QPixmap pixmap = AppPixmap(name, 16);
    ASSERT_FALSE(pixmap.isNull());
    // Not a blank square: some pixel is drawn.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; ++y)
      for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
    EXPECT_TRUE(drawn);
  }
}

TEST(AppIcons, TheTrayPicturesDifferFromEachOther) {
  // The six tray states must be told apart at tray size.
  QList<QImage> seen;
  for (int i = 1; i <= 6; ++i) {
    const QImage image = AppPixmap(QStringLiteral("ICON_%1").arg(i), 16).toImage();
    for (const QImage& other : seen) EXPECT_NE(image, other) << "ICON_" << i;
    seen << image;
  }
}

TEST(AppIcons, AnUnknownNameGivesNothing) {
  EXPECT_FALSE(HasAppIcon(QStringLiteral("TREE_7")));
  EXPECT_TRUE(AppIcon(QStringLiteral("TREE_7")).isNull());
  EXPECT_TRUE(AppPixmap(QString(), 16).isNull());
}

} // namespace
} // namespace tarnwall::app
