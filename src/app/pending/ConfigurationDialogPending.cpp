/*
 * Minimal TConfigurationDialog: constructing it shows a message box over the parent saying the
 * configuration window is not available, and the dialog stays empty.
 */
#include "app/ConfigurationDialog.h"
#include "app/pending/NotThereYet.h"

namespace tarnwall::app {

struct TConfigurationDialog::TPrivate {};

TConfigurationDialog::TConfigurationDialog(TConfiguration&, TMirrorItemList&, QWidget* Parent)
    : QDialog(Parent), d_(std::make_unique<TPrivate>()) {
  SayNotThereYet(Parent, QStringLiteral("The configuration window"));
}
TConfigurationDialog::~TConfigurationDialog() = default;

} // namespace tarnwall::app
