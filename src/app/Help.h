// The program's manual: an HTML folder (index.html with one anchor per
// window: main-window, item-editor, configuration, format-editor, activity,
// volume-prompt, command-line) opened in the desktop's browser.
//
// Looked for in the program folder (TARNWALL_HOME/manual), beside the
// executable (../share/tarnwall/manual, then manual/) and last in the source
// tree the program was built from. GUI thread only.
#pragma once

#include <QString>

namespace tarnwall::app {

// The manual's index.html, or "" when there is none.
QString ManualIndex();
// Opens the manual at Anchor ("" for its contents). Without a manual, or
// when no browser takes it, says "HTMLHelp Not installed" ("Unable to view
// help").
void ShowHelp(const QString& Anchor = QString());

} // namespace tarnwall::app
