/*
 * Looks up a picture name as an SVG among the compiled-in resources and draws it as an icon or
 * pixmap; an empty or unknown name gives a null result. Drawability is checked by rendering one
 * known picture.
 */
#include "app/Icons.h"

#include <QFile>
#include <QImage>

namespace tarnwall::app {

namespace {
QString IconPath(const QString& Name) { return QStringLiteral(":/icons/") + Name + QStringLiteral(".svg"); }
} // namespace

bool HasAppIcon(const QString& Name) { return !Name.isEmpty() && QFile::exists(IconPath(Name)); }

QIcon AppIcon(const QString& Name) { return HasAppIcon(Name) ? QIcon(IconPath(Name)) : QIcon(); }

bool AppPicturesDrawable() {
  const QImage image = AppPixmap(QStringLiteral("ICON_1"), 16).toImage().convertToFormat(QImage::Format_ARGB32);
  // A null pixmap becomes an empty image, so the loops never run and the answer is false. A fully
  // transparent 16-pixel image also gives false.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

QPixmap AppPixmap(const QString& Name, int Size) {
  const QIcon icon = AppIcon(Name);
  return icon.isNull() ? QPixmap() : icon.pixmap(Size, Size);
}

} // namespace tarnwall::app
