// The item editor's listing formats: a check list of the program's formats
// with the item's format checked, and New, Edit and Remove.
#include <mutex>

#include "app/MirrorItemDialogPrivate.h"
#include "devices/FormatCollection.h"

namespace tarnwall::app {

namespace {
// The data role that holds each list entry's format UniqueID; SelectedFormat, FormatChecked and
// the editor bookkeeping read the id back through it to get from an entry to a format.
constexpr int IdRole = Qt::UserRole;
}

// Rebuilds the list from the global collection and checks only the entry whose id equals the work
// item's FormatItemID, so with -1 or an unknown id nothing is checked. Signals stay blocked while
// check states are set, so FormatChecked does not run and rewrite the work item. The earlier
// blocking state is then restored rather than forced off.
void TMirrorItemDialog::TPrivate::FillFormats() {
  const bool was = RxCheckListBox->blockSignals(true);
  RxCheckListBox->clear();
  const int checked = Work().FTPOptions().FormatItemID;
  {
    std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
    for (const TFormatListEntry& e : GlobalFormatItems().ListEntries(true)) {
      auto* entry = new QListWidgetItem(QString::fromStdString(e.Text), RxCheckListBox);
      entry->setFlags(entry->flags() | Qt::ItemIsUserCheckable);
      entry->setData(IdRole, e.Item->UniqueID);
      entry->setCheckState(e.Item->UniqueID == checked ? Qt::Checked : Qt::Unchecked);
    }
  }
  RxCheckListBox->blockSignals(was);
}

// Returns null when no entry is current or the current entry is not selected. Otherwise it looks
// up the stored id under the collection's lock, which is released before the caller uses the
// pointer.
TFormatItem* TMirrorItemDialog::TPrivate::SelectedFormat() const {
  QListWidgetItem* entry = RxCheckListBox->currentItem();
  if (entry == nullptr || !entry->isSelected()) return nullptr;
  std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
  return GlobalFormatItems().FindByID(entry->data(IdRole).toInt());
}

// One format at most is checked: checking one clears the others.
void TMirrorItemDialog::TPrivate::FormatChecked(QListWidgetItem* Entry) {
  // Unchecking clears the stored choice only when it is that entry's id. With format 7 stored,
  // unchecking entry 3 leaves 7 in place.
  TFTPOptions& ftp = Work().FTPOptions();
  const int id = Entry->data(IdRole).toInt();
  if (Entry->checkState() == Qt::Checked) {
    ftp.FormatItemID = id;
    ftp.FTPFormat = Entry->text().toStdString();
    // Signals are blocked while the other entries are cleared, so those changes do not come back
    // into the unchecked branch here.
    const bool was = RxCheckListBox->blockSignals(true);
    for (int i = 0; i < RxCheckListBox->count(); ++i)
      if (RxCheckListBox->item(i) != Entry) RxCheckListBox->item(i)->setCheckState(Qt::Unchecked);
    RxCheckListBox->blockSignals(was);
  } else if (ftp.FormatItemID == id) {
    ftp.FormatItemID = -1;
    ftp.FTPFormat.clear();
  }
}

// An existing format that already has a live editor gets that editor raised instead of a second
// one. The QPointer turns null once that editor is destroyed, and a new one is then opened. A new
// format (null Target) always gets a fresh editor that is not tracked. Each save refills the list.
void TMirrorItemDialog::TPrivate::OpenFormatEditor(TFormatItem* Target) {
  if (Target != nullptr) {
    if (QPointer<TFFormatEditor> open = FormatEditors.value(Target->UniqueID); open) {
      open->show();
      open->raise();
      open->activateWindow();
      return;
    }
  }
  auto* editor = new TFFormatEditor(&q, Configuration, Target, Work());
  editor->OnFormatSaved = [this](TFFormatEditor&) { FillFormats(); };
  if (Target != nullptr) FormatEditors.insert(Target->UniqueID, editor);
  editor->show();
}

void TMirrorItemDialog::TPrivate::NewFormat() { OpenFormatEditor(nullptr); }

void TMirrorItemDialog::TPrivate::EditFormat() {
  TFormatItem* selected = SelectedFormat();
  if (FormatSelectedForEdit(selected)) OpenFormatEditor(selected);
}

void TMirrorItemDialog::TPrivate::RemoveFormat() {
  TFormatItem* selected = SelectedFormat();
  // ConfirmFormatRemoval is given the selection, the work item's format id and the item list; when
  // it declines, nothing changes.
  if (!ConfirmFormatRemoval(selected, Work().FTPOptions().FormatItemID, Session.ItemList())) return;
  // An editor open on the format goes with it.
  if (QPointer<TFFormatEditor> open = FormatEditors.take(selected->UniqueID); open) open->close();
  {
    std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
    GlobalFormatItems().Remove(selected);
  }
  FillFormats();
}

} // namespace tarnwall::app
