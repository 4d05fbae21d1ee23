// The program's own pictures, looked up by the names the windows use:
// "STATE_0".."STATE_2", "TREE_0".."TREE_6" (the list's state images and the
// activity window's message types), "LISTVIEW_LARGE", "LISTVIEW_SMALL" (the
// item images) and "ICON_1".."ICON_6" (the tray icon). They are SVG files in
// src/app/icons/, compiled into the program as ":/icons/<NAME>.svg".
//
// A missing picture gives a null icon or pixmap: the caller shows nothing in
// its place and reports it as it must ("Unable to load icon: ..."). GUI
// thread only.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tarnwall::app {

// Null when the program has no picture of that name.
QIcon AppIcon(const QString& Name);
// The picture drawn at Size (device-independent pixels); null when missing.
QPixmap AppPixmap(const QString& Name, int Size);
bool HasAppIcon(const QString& Name);
// Whether the pictures can be drawn at all: they are SVG files, drawn by Qt's
// SVG image and icon plugins, which a system may lack (every picture of the
// windows is blank then).
bool AppPicturesDrawable();

} // namespace tarnwall::app
