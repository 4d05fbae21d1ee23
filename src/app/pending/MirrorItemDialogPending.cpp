/*
 * Minimal TMirrorItemDialog: SetMirrorItem stores the item and then shows a message box saying the
 * item editor is not available. OriginalItem returns the stored item, or null before
 * SetMirrorItem.
 */
#include "app/MirrorItemDialog.h"
#include "app/pending/NotThereYet.h"

namespace tarnwall::app {

struct TMirrorItemDialog::TPrivate {
  TMirrorItem* Original = nullptr;
};

TMirrorItemDialog::TMirrorItemDialog(QWidget* Owner, TMirrorItemList&, TConfiguration*, TCopyManager&)
    : QDialog(Owner), d_(std::make_unique<TPrivate>()) {}
TMirrorItemDialog::~TMirrorItemDialog() = default;
void TMirrorItemDialog::SetMirrorItem(TMirrorItem& Item) {
  d_->Original = &Item;
  SayNotThereYet(this, QStringLiteral("The item editor"));
}
TMirrorItem* TMirrorItemDialog::OriginalItem() const { return d_->Original; }

} // namespace tarnwall::app
