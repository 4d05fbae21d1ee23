/*
 * Minimal TfrmInsertVolume: the constructor does nothing beyond QDialog's, and SetPending only
 * shows a message box saying the volume prompt is not available.
 */
#include "app/InsertVolumeForm.h"
#include "app/pending/NotThereYet.h"

namespace tarnwall::app {

struct TfrmInsertVolume::TPrivate {};

TfrmInsertVolume::TfrmInsertVolume(TShell&, QWidget* Owner) : QDialog(Owner), d_(std::make_unique<TPrivate>()) {}
TfrmInsertVolume::~TfrmInsertVolume() = default;
void TfrmInsertVolume::SetPending(const TVolumeChangeCollection&) {
  SayNotThereYet(this, QStringLiteral("The volume prompt"));
}

} // namespace tarnwall::app
