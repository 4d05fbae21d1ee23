#include "app/Icons.h"

#include <QFile>

namespace tarnwall::app {

namespace {
QString IconPath(const QString& Name) { return QStringLiteral(":/icons/") + Name + QStringLiteral(".svg"); }
} // namespace

bool HasAppIcon(const QString& Name) { return !Name.isEmpty() && QFile::exists(IconPath(Name)); }

QIcon AppIcon(const QString& Name) { return HasAppIcon(Name) ? QIcon(IconPath(Name)) : QIcon(); }

QPixmap AppPixmap(const QString& Name, int Size) {
  const QIcon icon = AppIcon(Name);
  return icon.isNull() ? QPixmap() : icon.pixmap(Size, Size);
}

} // namespace tarnwall::app
