// The item editor: construction, the handlers of the part above the pages and
// of the option pages, loading the controls, OK, Cancel and closing. The rule
// tree and the listing formats have files of their own.
#include "app/MirrorItemDialog.h"

#include <algorithm>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QScreen>

#include "app/MirrorItemDialogPrivate.h"
#include "base/Exceptions.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"

namespace tarnwall::app {

namespace {

// Key under which the constructor restores the window's place and closeEvent saves it again.
const char* const PlacementName = "MirrorItemDialog";

// Q and S convert between the model's std::string and Qt text in both directions, as
// QString::fromStdString and toStdString do.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Sets a control's value without running its handlers.
template <class W, class F> void Quietly(W* Widget, F&& Set) {
  // blockSignals returns the earlier state, and restoring that state keeps nesting right: a
  // control that was already blocked stays blocked after Set runs.
  const bool was = Widget->blockSignals(true);
  Set(Widget);
  Widget->blockSignals(was);
}

} // namespace

// Builds the controls from TPrivate. The rule panel stays disabled and the constraint panel stays
// hidden until a selection in the tree changes them. WA_DeleteOnClose makes closing the window
// free the dialog, so callers must not keep its pointer after close.
TMirrorItemDialog::TMirrorItemDialog(QWidget* Owner, TMirrorItemList& ItemList, TConfiguration* Configuration,
                                     TCopyManager& CopyManager)
    : QDialog(Owner) {
  Assert(Configuration != nullptr, "Configuration object was nil, can't instantiate dialog", "UMirrorDialog");
  d_ = std::make_unique<TPrivate>(*this, ItemList, *Configuration, CopyManager);
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  d_->Build();
  d_->RulePanel->setEnabled(false);
  d_->ConstraintPanel->setVisible(false);
  // A minimum start size of 760 by 560 applies only where sizeHint is smaller in either direction.
  resize(sizeHint().expandedTo(QSize(760, 560)));
  try {
    // The settings store is created inside the try, so a store that throws leaves Placement empty,
    // and closeEvent then skips saving.
    d_->Placement = std::make_unique<TUsefull>();
    // closeEvent writes the place itself, under the same PlacementName.
    d_->Placement->RecordHiveOnDestroy = false;
    // The zero fields stay zero when nothing is stored. Example: a stored 500 by 400 with a
    // minimum hint of 700 by 520 opens at the stored left and top, sized 700 by 520.
    TFormPosition pos{PlacementName, 0, 0, 0, 0};
    d_->Placement->RestoreFormPosition(pos);
    // Grow to what the pages need when the stored size is smaller; with
    // nothing stored the window opens where Qt places it.
    if (pos.Width > 0 && pos.Height > 0)
      setGeometry(pos.Left, pos.Top, std::max(pos.Width, minimumSizeHint().width()),
                  std::max(pos.Height, minimumSizeHint().height()));
  } catch (const std::exception&) {
    d_->Placement.reset(); // no settings store: the window opens where Qt puts it
  }
}

TMirrorItemDialog::~TMirrorItemDialog() {
  // Format editors work on the working copy: they end before it does.
  for (TFFormatEditor* editor : findChildren<TFFormatEditor*>(Qt::FindDirectChildrenOnly)) delete editor;
  // The controls go after the handlers' state: their last signals (a field
  // losing the focus) must not reach it.
  for (QObject* child : findChildren<QObject*>()) {
    // The handlers in Connect use this dialog as their context object. Disconnecting every child
    // from this removes all of those lambdas, and removing the filter stops eventFilter from
    // reading d_ during teardown.
    child->removeEventFilter(this);
    QObject::disconnect(child, nullptr, this, nullptr);
  }
}

// Must run before the dialog is shown, because setVisible asserts HasItem. The address is copied
// from the configuration into the session, and UpdateForm then fills every control from the
// working copy.
void TMirrorItemDialog::SetMirrorItem(TMirrorItem& Item) {
  d_->Session.SetMirrorItem(Item);
  d_->Session.EmailAddress = d_->Configuration.EmailAddress;
  d_->UpdateForm();
}

// These three only forward to the session. WorkItem is the copy that the handlers edit, and
// OriginalItem is the item that was handed in.
TMirrorItem* TMirrorItemDialog::OriginalItem() const { return d_->Session.OriginalItem(); }
TMirrorItem& TMirrorItemDialog::WorkItem() const { return d_->Session.WorkItem(); }
bool TMirrorItemDialog::RulesChanged() const { return d_->Session.RulesChanged; }

void TMirrorItemDialog::setVisible(bool Visible) {
  // The check applies only when showing; hiding needs no item.
  if (Visible) Assert(d_->Session.HasItem(), "Mirror item not set before Show", "UMirrorDialog");
  QDialog::setVisible(Visible);
}

// Cancels with no question asked. It takes the same path as the Cancel button, including its
// Finishing guard.
void TMirrorItemDialog::Discard() { d_->CancelButtonClick(); }

// Escape. (The Cancel button discards without asking: that is what it says.)
void TMirrorItemDialog::reject() {
  // Once OK or Cancel has set Finishing, Escape does nothing. A false answer from ConfirmDiscard
  // keeps the dialog open with its edits.
  if (d_->Finishing || !ConfirmDiscard(d_->Session.HasChanges())) return;
  d_->CancelButtonClick();
}

void TMirrorItemDialog::closeEvent(QCloseEvent* Event) {
  // A close that OK or Cancel started has Finishing set, so it skips both the question and
  // CancelEditing.
  if (!d_->Finishing && !ConfirmDiscard(d_->Session.HasChanges())) {
    Event->ignore();
    return;
  }
  // Closing by the title bar is a Cancel: the main window then frees a new item.
  if (!d_->Finishing) d_->CancelEditing();
  d_->Session.Closed();
  // Clearing the tree deletes its nodes, so CurrentRule and CurrentConstraint are reset with it.
  // This keeps a later signal from reaching a rule through a stale pointer.
  d_->RuleTreeView->clear();
  d_->CurrentRule = nullptr;
  d_->CurrentConstraint = nullptr;
  if (d_->Placement) {
    try {
      // Saves the current outer place so that the next dialog opens there.
      d_->Placement->SaveFormPosition({PlacementName, x(), y(), width(), height()});
    } catch (const std::exception&) {
      // The place is a convenience; a store that cannot be written loses it.
    }
  }
  // Not QDialog's: it would reject(), which is Cancel here.
  Event->accept();
}

bool TMirrorItemDialog::eventFilter(QObject* Watched, QEvent* Event) {
  // Insert and Delete pressed in the rule tree go to TreeKey and are consumed, so the tree never
  // handles them itself. Other keys and other watched objects fall through to QDialog.
  if (Watched == d_->RuleTreeView && Event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(Event)->key();
    if (key == Qt::Key_Insert || key == Qt::Key_Delete) {
      d_->TreeKey(key == Qt::Key_Insert ? TTreeKey::Insert : TTreeKey::Delete);
      return true;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

// --- handlers ---

void TMirrorItemDialog::TPrivate::Connect() {
  // Every user-facing handler goes through guard. It drops signals while UpdateForm is filling
  // controls (Loading) and while there is no item. Without it, a setText during loading would
  // write the control's shown form back into the working copy.
  auto guard = [this](auto Fn) {
    return [this, Fn](auto... Args) {
      if (!Loading && Session.HasItem()) Fn(Args...);
    };
  };
  // Above the pages.
  QObject::connect(ItemNameEdit, &QLineEdit::textEdited, &q, guard([this](const QString& t) { Work().Name = S(t); }));
  // textChanged also catches the setText done by the browse button, so a chosen folder reaches the
  // item through this handler.
  QObject::connect(DestinationFolderEdit, &QLineEdit::textChanged, &q,
                   guard([this](const QString& t) { Work().SetDestinationPath(TypedDestination(Work(), S(t))); }));
  QObject::connect(DestinatioBrowseButton, &QPushButton::clicked, &q, guard([this](bool) {
                     const QString folder =
                         ChooseFolder(QStringLiteral("Select the destination folder"), DestinationFolderEdit->text());
                     if (!folder.isEmpty()) DestinationFolderEdit->setText(Q(ShownPath(S(folder))));
                   }));
  // activated fires only on a user choice. Index 1 is ZIP and any other index is a plain copy,
  // matching how UpdateForm sets the combo.
  QObject::connect(CopyTypeCombo, &QComboBox::activated, &q, guard([this](int Index) {
                     Session.SetCopyType(Index == 1 ? moctZIP : moctCopy);
                     // After the copy type changes, the two deleted-files boxes are shown from the
                     // working copy again, quietly, so no handler writes the shown value back.
                     Quietly(DumpDeletedFilesCheckBox, [&](QCheckBox* c) { c->setChecked(Work().DumpDeletedFiles); });
                     Quietly(DelFilesDeletedFromSourceCheckBox,
                             [&](QCheckBox* c) { c->setChecked(Work().DeleteDeletedFiles); });
                     RefreshEnables();
                   }));
  // FTP and S3 exclude each other: turning FTP on clears S3. The S3 box is updated quietly so that
  // its own handler does not run in turn.
  QObject::connect(ToFTPSiteCheckBox, &QCheckBox::toggled, &q, guard([this](bool On) {
                     Work().IsFTPItem = On;
                     if (On) Work().IsS3Item = false;
                     Quietly(ToS3CheckBox, [&](QCheckBox* c) { c->setChecked(Work().IsS3Item); });
                     // The same text means a server path now, or a local one.
                     Work().SetDestinationPath(TypedDestination(Work(), S(DestinationFolderEdit->text())));
                     RefreshEnables();
                   }));

  ConnectS3();

  // Scheduler.
  auto next = guard([this](auto) {
    const QDate d = NextDate->date();
    const QTime t = NextTime->time();
    Session.SetNextExecution(EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()));
  });
  QObject::connect(NextDate, &QDateEdit::dateChanged, &q, next);
  QObject::connect(NextTime, &QTimeEdit::timeChanged, &q, next);
  QObject::connect(HoursTrackBar, &QSlider::valueChanged, &q, guard([this](int v) {
                     Work().Interval = v;
                     RefreshLabels();
                   }));
  QObject::connect(ThreadPriorityTrack, &QSlider::valueChanged, &q, guard([this](int v) {
                     // The slider value is cast straight to TThreadPriority. UpdateForm sets the
                     // slider from the same field, so the two stay in step.
                     Work().ThreadPriority = static_cast<TThreadPriority>(v);
                     RefreshLabels();
                   }));

  // Options.
  auto check = [&](QCheckBox* Box, auto Write) {
    QObject::connect(Box, &QCheckBox::toggled, &q, guard([this, Write](bool On) {
                       Write(Work(), On);
                       RefreshEnables();
                     }));
  };
  check(ReplicateEmptyDirsCB, [](TMirrorItem& w, bool on) { w.ReplicateEmpty = on; });
  check(PromptForVolumeCheckBox, [](TMirrorItem& w, bool on) { w.VolumeNameSpecified = on; });
  check(WaitForCB, [](TMirrorItem& w, bool on) { w.DelayIntervalEnabled = on; });
  check(DumpFilesCheckBox, [](TMirrorItem& w, bool on) { w.DumpFileList = on; });
  check(DumpActualCB, [](TMirrorItem& w, bool on) { w.DumpActualFiles = on; });
  check(FTPActivityCheckBox, [](TMirrorItem& w, bool on) { w.FTPOptions().DumpFTPActivity = on; });
  check(cbOpenFileHandling, [](TMirrorItem& w, bool on) { w.Options().CheckToSeeIfFilesOpen = on; });
  check(chkProgBefore, [](TMirrorItem& w, bool on) { w.Options().RunBackupIfBeforeProgFails = on; });
  check(chkRunIfBackupFails, [](TMirrorItem& w, bool on) { w.Options().RunAfterIfBackupFails = on; });
  check(UseFullPathsCB, [](TMirrorItem& w, bool on) { w.UseFullPathNames = on; });
  check(ZipActivityCB, [](TMirrorItem& w, bool on) { w.DumpZIPActivity = on; });
  check(EncryptCB, [](TMirrorItem& w, bool on) { w.EncryptArchive = on; });
  // Both password fields go to Encryption, not to the item. OKButtonClick checks them before
  // saving and applies them after.
  QObject::connect(PasswordEdit, &QLineEdit::textChanged, &q,
                   guard([this](const QString& t) { Encryption.Password = TSecret(t.toStdString()); }));
  QObject::connect(RepeatPasswordEdit, &QLineEdit::textChanged, &q,
                   guard([this](const QString& t) { Encryption.Repeat = TSecret(t.toStdString()); }));
  // The temp-folder box is stored as the number 1 when checked and 0 when not; UpdateForm tests
  // for 1.
  check(cbUseSpecificTemp, [](TMirrorItem& w, bool on) { w.Options().TempFolderVal = on ? 1 : 0; });
  check(cbPASVTransferMode, [](TMirrorItem& w, bool on) { w.FTPOptions().PassiveMode = on; });
  // TLS changes only labels, not enables, so it does not use the check helper.
  QObject::connect(cbUseTLS, &QCheckBox::toggled, &q, guard([this](bool On) {
                     Work().FTPOptions().UseTLS = On;
                     RefreshLabels(); // the certificate line shows with TLS only
                   }));
  check(GetZIPFileFromHostCheckBox, [](TMirrorItem& w, bool on) { w.FTPOptions().GetZipFromHost = on; });
  // The two deleted-files options check for overlapping destinations when
  // the user checks them.
  QObject::connect(DelFilesDeletedFromSourceCheckBox, &QCheckBox::clicked, &q, guard([this](bool On) {
                     if (!Session.SetDeleteDeletedFiles(On))
                       Quietly(DelFilesDeletedFromSourceCheckBox, [](QCheckBox* c) { c->setChecked(false); });
                   }));
  QObject::connect(DumpDeletedFilesCheckBox, &QCheckBox::clicked, &q, guard([this](bool On) {
                     if (!Session.SetDumpDeletedFiles(On))
                       Quietly(DumpDeletedFilesCheckBox, [](QCheckBox* c) { c->setChecked(false); });
                   }));
  // idToggled fires once for the button that turns off and once for the one that turns on. Only
  // the on call acts: id 0 is full replication and any other id is intelligent.
  QObject::connect(ReplicateButtons, &QButtonGroup::idToggled, &q, guard([this](int Id, bool On) {
                     if (On) Work().DirectoryReplication = Id == 0 ? tdtFull : tdtIntelligent;
                   }));
  // The button id is the TOpenFileCheckType value itself. UpdateForm picks the button by that same
  // value.
  QObject::connect(OpenFileButtons, &QButtonGroup::idToggled, &q, guard([this](int Id, bool On) {
                     if (!On) return;
                     Work().Options().OpenFileCheckType = static_cast<TOpenFileCheckType>(Id);
                     RefreshEnables();
                   }));
  // Spin boxes write their value on each change and do not touch the enables.
  auto spin = [&](QSpinBox* Box, auto Write) {
    QObject::connect(Box, &QSpinBox::valueChanged, &q, guard([this, Write](int v) { Write(Work(), v); }));
  };
  spin(rxKeepLastNBackups, [](TMirrorItem& w, int v) { w.KeepNOlderBackups = v; });
  spin(rxThinDays, [](TMirrorItem& w, int v) { w.ThinDays = v; });
  spin(rxThinWeeks, [](TMirrorItem& w, int v) { w.ThinWeeks = v; });
  spin(rxThinMonths, [](TMirrorItem& w, int v) { w.ThinMonths = v; });
  // A thinned history is kept as generations: at least two of them.
  QObject::connect(ThinHistoryCB, &QCheckBox::toggled, &q, guard([this](bool On) {
                     Work().ThinHistory = On;
                     // setValue runs the rxKeepLastNBackups handler, since Loading is false here,
                     // so the item is updated through it. Example: a value of 1 becomes 2 once
                     // history thinning is checked.
                     if (On && Work().KeepNOlderBackups < 2) rxKeepLastNBackups->setValue(2);
                     RefreshEnables();
                   }));
  spin(rxMinsInactivity, [](TMirrorItem& w, int v) { w.DelayInterval = v; });
  spin(sedtWaitForFileTime, [](TMirrorItem& w, int v) { w.Options().OpenFileCheckTime = v; });
  spin(rxPortNumber, [](TMirrorItem& w, int v) { w.FTPOptions().Port = v; });
  // Line edits write on every text change, including setText from the browse buttons.
  auto edit = [&](QLineEdit* Edit, auto Write) {
    QObject::connect(Edit, &QLineEdit::textChanged, &q,
                     guard([this, Write](const QString& t) { Write(Work(), S(t)); }));
  };
  edit(VolumeNameEdit, [](TMirrorItem& w, const std::string& t) { w.VolumeName = t; });
  edit(edtProgRunBefore, [](TMirrorItem& w, const std::string& t) { w.Options().BeforeProg = t; });
  edit(edtProgParametersBefore, [](TMirrorItem& w, const std::string& t) { w.Options().BeforeParams = t; });
  edit(edtProgAfter, [](TMirrorItem& w, const std::string& t) { w.Options().AfterProg = t; });
  edit(edtParametersAfter, [](TMirrorItem& w, const std::string& t) { w.Options().AfterParams = t; });
  // StoredFormOf takes true for folders, as ChooseFolder also passes, and false for the password
  // file.
  edit(edtTempFolderName, [](TMirrorItem& w, const std::string& t) { w.Options().TempFolder = StoredFormOf(t, true); });
  edit(PasswordFileEdit, [](TMirrorItem& w, const std::string& t) { w.PasswordFile = StoredFormOf(t, false); });
  edit(FTPServerAddressEdit, [](TMirrorItem& w, const std::string& t) { w.FTPOptions().ServerAddr = t; });
  edit(FTPUsernameEdit, [](TMirrorItem& w, const std::string& t) { w.FTPOptions().UserName = t; });
  edit(FTPPasswordEdit, [](TMirrorItem& w, const std::string& t) { w.FTPOptions().Password = t; });
  QObject::connect(TrackCompression, &QSlider::valueChanged, &q, guard([this](int v) {
                     Work().Compression = v;
                     RefreshLabels();
                   }));
  QObject::connect(TrackBarFTPTimeout, &QSlider::valueChanged, &q, guard([this](int v) {
                     Work().FTPOptions().Timeout = v;
                     RefreshLabels();
                   }));
  // The BrowseFolder hook is used when one is set, and the Qt dialog otherwise. An empty label
  // from VolumeNameOfFolder leaves the volume name as it was.
  QObject::connect(BrowseForVolumeNameButton, &QPushButton::clicked, &q, guard([this](bool) {
                     const QString host =
                         q.BrowseFolder
                             ? q.BrowseFolder(QStringLiteral("Select a folder on the volume"), {})
                             : QFileDialog::getExistingDirectory(&q, QStringLiteral("Select a folder on the volume"));
                     if (host.isEmpty()) return;
                     const std::string label = VolumeNameOfFolder(S(host));
                     if (!label.empty()) VolumeNameEdit->setText(Q(label));
                   }));
  QObject::connect(btnFindFolder, &QPushButton::clicked, &q, guard([this](bool) {
                     const QString folder =
                         ChooseFolder(QStringLiteral("Select folder for temporary files"), edtTempFolderName->text());
                     if (!folder.isEmpty()) edtTempFolderName->setText(Q(ShownPath(S(folder))));
                   }));
  // Shared by both program buttons. ChooseFile returns empty text on cancel or when ChosenFilePath
  // gives nothing, and the edit is then left unchanged.
  auto program = [this](QLineEdit* Edit) {
    const QString file = ChooseFile(QStringLiteral("Select the program"),
                                    QStringLiteral("Programs (*.exe);;Batch files (*.bat);;All files (*)"));
    if (!file.isEmpty()) Edit->setText(file);
  };
  QObject::connect(btnFindProgBefore, &QPushButton::clicked, &q,
                   guard([this, program](bool) { program(edtProgRunBefore); }));
  QObject::connect(btnFindProgAfter, &QPushButton::clicked, &q,
                   guard([this, program](bool) { program(edtProgAfter); }));

  // Rule editor.
  QObject::connect(RuleTreeView, &QTreeWidget::currentItemChanged, &q,
                   guard([this](QTreeWidgetItem*, QTreeWidgetItem*) { RuleTreeSelectionChanged(); }));
  QObject::connect(AddNewRuleButton, &QPushButton::clicked, &q, guard([this](bool) { AddRule(false); }));
  QObject::connect(ToolbarButton971, &QPushButton::clicked, &q, guard([this](bool) { AddRule(true); }));
  QObject::connect(AddConstraintButton, &QPushButton::clicked, &q, guard([this](bool) { AddConstraint(); }));
  QObject::connect(DeleteRuleButton, &QPushButton::clicked, &q, guard([this](bool) { DeleteRule(); }));
  QObject::connect(DeleteConstraintButton, &QPushButton::clicked, &q, guard([this](bool) { DeleteConstraint(); }));
  // The tree's context actions are told apart by their object name. Any name other than the three
  // add actions runs Delete.
  for (QAction* a : RuleTreeView->actions()) {
    const QString name = a->objectName();
    QObject::connect(a, &QAction::triggered, &q, guard([this, name](bool) {
                       if (name == QLatin1String("PopupAddRule"))
                         AddRule(false);
                       else if (name == QLatin1String("PopupAddandBrowse"))
                         AddRule(true);
                       else if (name == QLatin1String("PopupAddConstraint"))
                         AddConstraint();
                       else
                         TreeKey(TTreeKey::Delete);
                     }));
  }
  QObject::connect(BrowseForSourceButton, &QPushButton::clicked, &q, guard([this](bool) { BrowseForSource(); }));
  // The node's caption follows the typed folder at once. ShowRuleState then refreshes the rule
  // panel.
  QObject::connect(SourceFolderFileEdit, &QLineEdit::textEdited, &q, guard([this](const QString& t) {
                     if (CurrentRule == nullptr) return;
                     Session.SetRuleFolder(*CurrentRule, S(t), false);
                     if (auto* node = NodeOfRule(CurrentRule)) node->setText(0, t);
                     ShowRuleState();
                   }));
  QObject::connect(IncludeSubDirs, &QCheckBox::toggled, &q, guard([this](bool On) {
                     if (CurrentRule != nullptr) Session.SetIncludeSubdirs(*CurrentRule, On);
                   }));
  QObject::connect(OnFileChange, &QCheckBox::toggled, &q, guard([this](bool On) {
                     if (CurrentRule != nullptr) Session.SetOnFileChange(*CurrentRule, On);
                     RefreshEnables();
                   }));
  // Each combo index is cast to its enum. An index of -1, which a cleared combo gives, is ignored.
  QObject::connect(OperationCBB, &QComboBox::currentIndexChanged, &q, guard([this](int i) {
                     if (CurrentConstraint == nullptr || i < 0) return;
                     Session.SetOperation(*CurrentConstraint, static_cast<TRuleOperation>(i));
                     RefreshConstraintNode();
                   }));
  QObject::connect(IfCBB, &QComboBox::currentIndexChanged, &q, guard([this](int i) {
                     if (CurrentConstraint == nullptr || i < 0) return;
                     Session.SetIfCond(*CurrentConstraint, static_cast<TRuleIf>(i));
                     RefreshConstraintNode();
                   }));
  QObject::connect(OperandCBB, &QComboBox::currentIndexChanged, &q, guard([this](int i) {
                     if (CurrentConstraint == nullptr || i < 0) return;
                     Session.SetOperand(*CurrentConstraint, static_cast<TRuleOperand>(i));
                     RefreshConstraintNode();
                   }));
  // Each keystroke updates the constraint and its node. TextEditLeft runs separately, when editing
  // ends.
  QObject::connect(TextEdit, &QLineEdit::textEdited, &q, guard([this](const QString& t) {
                     if (CurrentConstraint == nullptr) return;
                     Session.SetText(*CurrentConstraint, S(t));
                     RefreshConstraintNode();
                   }));
  QObject::connect(TextEdit, &QLineEdit::editingFinished, &q, guard([this]() { TextEditLeft(); }));
  // Sorting is not guarded: it is only a view setting, and it must work during loading and with no
  // item too.
  QObject::connect(SortRuleListCheckBox, &QCheckBox::toggled, &q, [this](bool On) {
    RuleTreeView->setSortingEnabled(On);
    if (On) RuleTreeView->sortItems(0, Qt::AscendingOrder);
  });
  QObject::connect(VerifyButton, &QPushButton::clicked, &q, guard([this](bool) { ShowVerification(Work()); }));

  // Listing formats.
  QObject::connect(RxCheckListBox, &QListWidget::itemChanged, &q,
                   guard([this](QListWidgetItem* e) { FormatChecked(e); }));
  QObject::connect(NewFormatButton, &QPushButton::clicked, &q, guard([this](bool) { NewFormat(); }));
  QObject::connect(EditFormatButton, &QPushButton::clicked, &q, guard([this](bool) { EditFormat(); }));
  QObject::connect(RemoveFormatButton, &QPushButton::clicked, &q, guard([this](bool) { RemoveFormat(); }));

  // OK is guarded, but Cancel is not, so Cancel always closes, even with no item set.
  QObject::connect(OKButton, &QPushButton::clicked, &q, guard([this](bool) { OKButtonClick(); }));
  QObject::connect(CancelButton, &QPushButton::clicked, &q, [this](bool) { CancelButtonClick(); });
}

// --- loading ---

void TMirrorItemDialog::TPrivate::UpdateForm() {
  TMirrorItem& w = Work();
  // TDone clears Loading when the scope ends, including by an exception, so the handlers never
  // stay muted.
  Loading = true;
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{Loading};
  // Each part of the form is filled through GuardedSection with its own entry, index 0 to 6, from
  // UpdateFormSections.
  const auto& sections = UpdateFormSections();
  GuardedSection(sections[0], [&] {
    ItemNameEdit->setText(Q(w.Name));
    DestinationFolderEdit->setText(Q(ShownDestination(w)));
    CopyTypeCombo->setCurrentIndex(w.Options().CopyType == moctZIP ? 1 : 0);
    ToFTPSiteCheckBox->setChecked(w.IsFTPItem);
    // Seven day boxes, each shown as checked when its DayBit is set in OnDays.
    for (int i = 0; i < 7; ++i) Days[i]->setChecked((w.Options().OnDays & DayBit(TMirrorOptionsDayType(i))) != 0);
    const TDateParts date = DecodeDate(w.NextExecution);
    const TTimeParts time = DecodeTime(w.NextExecution);
    NextDate->setDate(QDate(date.Year, date.Month, date.Day));
    NextTime->setTime(QTime(time.Hour, time.Minute, time.Second));
    HoursTrackBar->setValue(w.Interval);
    ThreadPriorityTrack->setValue(w.ThreadPriority);
  });
  GuardedSection(sections[1], [&] {
    edtProgRunBefore->setText(Q(w.Options().BeforeProg));
    edtProgParametersBefore->setText(Q(w.Options().BeforeParams));
    chkProgBefore->setChecked(w.Options().RunBackupIfBeforeProgFails);
    edtProgAfter->setText(Q(w.Options().AfterProg));
    edtParametersAfter->setText(Q(w.Options().AfterParams));
    chkRunIfBackupFails->setChecked(w.Options().RunAfterIfBackupFails);
  });
  GuardedSection(sections[2], [&] { FillRuleTree(); });
  GuardedSection(sections[3], [&] {
    ReplicateEmptyDirsCB->setChecked(w.ReplicateEmpty);
    DelFilesDeletedFromSourceCheckBox->setChecked(w.DeleteDeletedFiles);
    PromptForVolumeCheckBox->setChecked(w.VolumeNameSpecified);
    VolumeNameEdit->setText(Q(w.VolumeName));
    // Button 0 is full replication and button 1 is the other mode, matching the idToggled handler.
    ReplicateButtons->button(w.DirectoryReplication == tdtFull ? 0 : 1)->setChecked(true);
    rxKeepLastNBackups->setValue(w.KeepNOlderBackups);
    ThinHistoryCB->setChecked(w.ThinHistory);
    rxThinDays->setValue(w.ThinDays);
    rxThinWeeks->setValue(w.ThinWeeks);
    rxThinMonths->setValue(w.ThinMonths);
    WaitForCB->setChecked(w.DelayIntervalEnabled);
    rxMinsInactivity->setValue(w.DelayInterval);
    DumpFilesCheckBox->setChecked(w.DumpFileList);
    DumpActualCB->setChecked(w.DumpActualFiles);
    DumpDeletedFilesCheckBox->setChecked(w.DumpDeletedFiles);
    cbOpenFileHandling->setChecked(w.Options().CheckToSeeIfFilesOpen);
    OpenFileButtons->button(w.Options().OpenFileCheckType)->setChecked(true);
    sedtWaitForFileTime->setValue(w.Options().OpenFileCheckTime);
    UseFullPathsCB->setChecked(w.UseFullPathNames);
    TrackCompression->setValue(w.Compression);
    ZipActivityCB->setChecked(w.DumpZIPActivity);
    cbUseSpecificTemp->setChecked(w.Options().TempFolderVal == 1);
    edtTempFolderName->setText(Q(ShownPath(w.Options().TempFolder)));
    EncryptCB->setChecked(w.EncryptArchive);
    PasswordFileEdit->setText(Q(ShownPath(w.PasswordFile)));
  });
  GuardedSection(sections[4], [&] {
    const TFTPOptions& ftp = w.FTPOptions();
    FTPServerAddressEdit->setText(Q(ftp.ServerAddr));
    FTPUsernameEdit->setText(Q(ftp.UserName));
    FTPPasswordEdit->setText(Q(ftp.Password));
    rxPortNumber->setValue(ftp.Port);
    cbPASVTransferMode->setChecked(ftp.PassiveMode);
    cbUseTLS->setChecked(ftp.UseTLS);
    TrackBarFTPTimeout->setValue(ftp.Timeout);
    GetZIPFileFromHostCheckBox->setChecked(ftp.GetZipFromHost);
    FTPActivityCheckBox->setChecked(ftp.DumpFTPActivity);
    FillFormats();
    SftpPage->Load();
    LoadS3();
  });
  // Labels and enables come last, because they read values that the earlier parts have just
  // loaded.
  GuardedSection(sections[5], [&] { RefreshLabels(); });
  GuardedSection(sections[6], [&] {
    RefreshEnables();
    // Called directly because the tree's currentItemChanged handler is muted while Loading is
    // true.
    RuleTreeSelectionChanged();
  });
}

// Rebuilds every derived label from the working copy. The certificate line is visible only while
// TLS is on.
void TMirrorItemDialog::TPrivate::RefreshLabels() {
  const TMirrorItem& w = Work();
  hoursLabel->setText(Q(HoursLabel(w.Interval)));
  ThreadPriorityLabel->setText(Q(tarnwall::ThreadPriorityLabel(w.ThreadPriority)));
  ThreadPriorityWarningLabel->setVisible(ThreadPriorityWarning(w.ThreadPriority));
  CompressionLabel->setText(QString::number(w.Compression));
  TimeoutLabel->setText(Q(tarnwall::TimeoutLabel(w.FTPOptions().Timeout)));
  TLSCertificateLabel->setText(Q(TlsCertificateLabel(w.FTPOptions())));
  TLSCertificateLabel->setVisible(w.FTPOptions().UseTLS);
}

// The current page is taken before any tab is hidden. If that page's tab is now hidden, the view
// moves to the rule page instead of staying on a hidden tab.
void TMirrorItemDialog::TPrivate::RefreshEnables() {
  const TEditorEnables e = EditorEnables(Work());
  QWidget* current = Pages->currentWidget();
  Pages->setTabVisible(Pages->indexOf(ZipPage), e.ZipPageVisible);
  Pages->setTabVisible(Pages->indexOf(FtpPage), e.FtpPageVisible);
  Pages->setTabVisible(Pages->indexOf(S3Page), Work().IsS3Item);
  if ((current == ZipPage && !e.ZipPageVisible) || (current == FtpPage && !e.FtpPageVisible) ||
      (current == S3Page && !Work().IsS3Item))
    Pages->setCurrentWidget(RulePage);
  GetZIPFileFromHostCheckBox->setEnabled(e.GetZipFromHost);
  replicateRadioGroup->setEnabled(e.Replication);
  VolumeNameEdit->setEnabled(e.VolumeName);
  BrowseForVolumeNameButton->setEnabled(e.VolumeName);
  DelayBox->setEnabled(e.DelayGroup);
  IntervalBox->setEnabled(e.IntervalGroup);
  rdSkipFiles->setEnabled(e.OpenFileChoice);
  rdWaitForFile->setEnabled(e.OpenFileChoice);
  sedtWaitForFileTime->setEnabled(e.OpenFileSeconds);
  edtTempFolderName->setEnabled(e.TempFolder);
  btnFindFolder->setEnabled(e.TempFolder);
  DestinatioBrowseButton->setEnabled(e.DestinationBrowse);
  ThinHistoryCB->setEnabled(e.ThinHistory);
  rxKeepLastNBackups->setEnabled(e.KeepLastN);
  for (QSpinBox* box : {rxThinDays, rxThinWeeks, rxThinMonths}) box->setEnabled(e.ThinPeriods);
}

// Null pages and pages with hidden tabs are ignored, so a focus request cannot open a page that is
// hidden.
void TMirrorItemDialog::TPrivate::ShowPage(QWidget* Page) {
  if (Page != nullptr && Pages->isTabVisible(Pages->indexOf(Page))) Pages->setCurrentWidget(Page);
}

// Moves to the page, then to the rule node, then to the control named in Focus, and each step may
// be None. A RuleIndex outside the list, such as -1, leaves the tree selection as it is.
void TMirrorItemDialog::TPrivate::FocusOn(const TEditorFocus& Focus) {
  switch (Focus.Page) {
  case TEditorPage::Rules:
    ShowPage(RulePage);
    break;
  case TEditorPage::Scheduler:
    ShowPage(SchedulerPage);
    break;
  case TEditorPage::Options:
    ShowPage(OptionsPage);
    break;
  case TEditorPage::External:
    ShowPage(ExternalPage);
    break;
  case TEditorPage::Zip:
    ShowPage(ZipPage);
    break;
  case TEditorPage::FTP:
    ShowPage(FtpPage);
    break;
  case TEditorPage::None:
    break;
  }
  if (Focus.RuleIndex >= 0 && Focus.RuleIndex < Work().Rules().Count())
    if (auto* node = NodeOfRule(Work().Rules().Items(Focus.RuleIndex))) RuleTreeView->setCurrentItem(node);
  QWidget* control = nullptr;
  switch (Focus.Control) {
  case TEditorControl::ItemNameEdit:
    control = ItemNameEdit;
    break;
  case TEditorControl::DestinationFolderEdit:
    control = DestinationFolderEdit;
    break;
  case TEditorControl::FTPServerAddressEdit:
    control = FTPServerAddressEdit;
    break;
  case TEditorControl::FTPUsernameEdit:
    control = FTPUsernameEdit;
    break;
  case TEditorControl::FTPPasswordEdit:
    control = FTPPasswordEdit;
    break;
  case TEditorControl::DumpDeletedFilesCheckBox:
    control = DumpDeletedFilesCheckBox;
    break;
  case TEditorControl::DelFilesDeletedFromSourceCheckBox:
    control = DelFilesDeletedFromSourceCheckBox;
    break;
  case TEditorControl::VolumeNameEdit:
    control = VolumeNameEdit;
    break;
  case TEditorControl::edtTempFolderName:
    control = edtTempFolderName;
    break;
  case TEditorControl::RuleTreeView:
    control = RuleTreeView;
    break;
  case TEditorControl::None:
    break;
  }
  if (control != nullptr) control->setFocus(Qt::OtherFocusReason);
}

// The dialog starts at the host form of the current text, or at the home folder when the text is
// empty or its drive cannot be resolved. The result is the chosen folder's path from
// ChosenFolderPath, or empty on cancel or when that function returns nothing.
QString TMirrorItemDialog::TPrivate::ChooseFolder(const QString& Caption, const QString& Current) {
  QString start;
  try {
    if (!Current.isEmpty()) start = Q(platform::ToHostPath(StoredFormOf(S(Current), true)));
  } catch (const std::exception&) {
    start.clear(); // an unknown drive
  }
  if (start.isEmpty()) start = QDir::homePath();
  const QString host =
      q.BrowseFolder ? q.BrowseFolder(Caption, start) : QFileDialog::getExistingDirectory(&q, Caption, start);
  if (host.isEmpty()) return {};
  const auto path = ChosenFolderPath(S(host));
  return path ? Q(*path) : QString();
}

// Same pattern as ChooseFolder, but with no start folder. The BrowseFile hook replaces the Qt
// dialog when it is set.
QString TMirrorItemDialog::TPrivate::ChooseFile(const QString& Caption, const QString& Filter) {
  const QString host =
      q.BrowseFile ? q.BrowseFile(Caption, Filter) : QFileDialog::getOpenFileName(&q, Caption, {}, Filter);
  if (host.isEmpty()) return {};
  const auto path = ChosenFilePath(S(host));
  return path ? Q(*path) : QString();
}

// --- OK, Cancel ---

void TMirrorItemDialog::TPrivate::OKButtonClick() {
  // The day boxes have no handlers in this file. They are read only here and handed to Session.OK
  // as one bit set.
  TMirrorOptionsDays days = 0;
  for (int i = 0; i < 7; ++i)
    if (Days[i]->isChecked()) days |= DayBit(TMirrorOptionsDayType(i));
  // A non-empty answer from Encryption.Check keeps the dialog open on the ZIP page, with the
  // password field focused.
  if (!Encryption.Check(Work(), Session.OriginalItem()).empty()) {
    ShowPage(ZipPage);
    PasswordEdit->setFocus();
    return;
  }
  // With no OnAccept set, accept stays empty. The false passed to OnAccept marks this call as OK,
  // not cancel.
  TItemEditorSession::TAcceptFn accept;
  if (q.OnAccept)
    accept = [this](TMirrorItem*& Original, bool& Abort) { q.OnAccept(q, Original, Abort, false, Work()); };
  // Body is disabled and re-enabled through this callback while the session validates and saves.
  const auto outcome = Session.OK(days, accept, [this](bool On) { Body->setEnabled(On); });
  // For every result other than Saved the dialog stays open. Focus moves only on Failed.
  if (outcome.Result != TItemEditorSession::TOkResult::Saved) {
    // Validation writes the destination in its normal form.
    const QString dest = Q(ShownDestination(Work()));
    if (dest != DestinationFolderEdit->text()) Quietly(DestinationFolderEdit, [&](QLineEdit* e) { e->setText(dest); });
    if (outcome.Result == TItemEditorSession::TOkResult::Failed) FocusOn(outcome.Focus);
    return;
  }
  // An error from applying encryption is shown, but the item stays saved and the dialog still
  // closes.
  if (const std::string error = Encryption.Apply(*outcome.Saved); !error.empty())
    platform::ShowMessageBox(error, "Encrypt the archive", platform::mbOK, platform::miError);
  // Finishing is set before close so that closeEvent neither asks nor cancels. With
  // WA_DeleteOnClose, Qt deletes the dialog later, so it still exists while OnDone runs.
  Finishing = true;
  q.close();
  if (q.OnDone) q.OnDone(q, *outcome.Saved);
}

void TMirrorItemDialog::TPrivate::CancelButtonClick() {
  // Repeated clicks, or Discard after OK, do nothing once finishing has begun.
  if (Finishing) return;
  CancelEditing();
  q.close();
}

void TMirrorItemDialog::TPrivate::CancelEditing() {
  // Finishing is set first so that the close that follows skips the question and does not cancel a
  // second time.
  Finishing = true;
  if (Session.HasItem()) {
    Session.Closed();
    if (q.OnAccept) {
      TMirrorItem* original = Session.OriginalItem();
      bool abort = false;
      // The true flag marks a cancel. The callback gets the working copy together with the
      // original pointer.
      q.OnAccept(q, original, abort, true, Work());
    }
  }
  // The callback may have freed a new item: it is not looked at again.
  Session.Forget();
}

} // namespace tarnwall::app
