/*
 * Minimal TFFormatEditor: constructing it shows a message box over the owner, and the empty dialog
 * is set to delete itself when closed.
 */
#include "app/FormatEditor.h"
#include "app/pending/NotThereYet.h"

namespace tarnwall::app {

struct TFFormatEditor::TPrivate {};

TFFormatEditor::TFFormatEditor(QWidget* Owner, TConfiguration&, TFormatItem*, const TMirrorItem&)
    : QDialog(Owner), d_(std::make_unique<TPrivate>()) {
  setAttribute(Qt::WA_DeleteOnClose);
  SayNotThereYet(Owner, QStringLiteral("The FTP format editor"));
}
TFFormatEditor::~TFFormatEditor() = default;

} // namespace tarnwall::app
