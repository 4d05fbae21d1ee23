// The program's manual: an HTML folder (index.html with one anchor per
// window: main-window, item-editor, configuration, format-editor, activity,
// volume-prompt, command-line) opened in the desktop's browser.
//
// Looked for in the program folder (TARNWALL_HOME/manual), beside the
// executable (../share/tarnwall/manual, then manual/) and last in the source
// tree the program was built from. GUI thread only.
#pragma once

#include <QString>

class QWidget;

namespace tarnwall::app {

// The manual's index.html, or "" when there is none.
QString ManualIndex();
// Opens the manual at Anchor ("" for its contents) in the desktop's browser.
// When no browser takes it, a window of this program shows it ("Tarnwall
// Help"); without a manual, says "HTMLHelp Not installed" ("Unable to
// view help"). The fallback window is a child of Parent.
void ShowHelp(QWidget* Parent, const QString& Anchor = QString());
// The fallback window itself (open or made), showing Anchor.
QWidget* ShowManualWindow(QWidget* Parent, const QString& Index, const QString& Anchor);

} // namespace tarnwall::app
