// The item editor's controls: the part above the pages and the six pages.
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "app/MirrorItemDialogPrivate.h"
#include "views/ItemEditorChecks.h"

namespace tarnwall::app {

namespace {

// Sets the object name from a Latin-1 literal and returns the same pointer with its own type, so
// the helpers below can create, name and configure a widget in one expression. The names let code
// find a control with findChild.
template <class T> T* Named(T* Widget, const char* Name) {
  Widget->setObjectName(QString::fromLatin1(Name));
  return Widget;
}

// Each helper creates its widget without a parent; it becomes owned by the page once it is added
// to a layout installed on a widget.
QCheckBox* Check(const char* Name, const QString& Caption) { return Named(new QCheckBox(Caption), Name); }

// Items are added in vector order, so a combo index is the position of its text in the given list.
QComboBox* Choices(const char* Name, const std::vector<std::string>& Texts) {
  auto* combo = Named(new QComboBox, Name);
  for (const auto& t : Texts) combo->addItem(QString::fromStdString(t));
  return combo;
}

// A page step of 1 makes a click on the groove move the handle by exactly one value. The ticks
// below mark the positions.
QSlider* Track(const char* Name, int Min, int Max) {
  auto* slider = Named(new QSlider(Qt::Horizontal), Name);
  slider->setRange(Min, Max);
  slider->setPageStep(1);
  slider->setTickPosition(QSlider::TicksBelow);
  return slider;
}

// The range limits both typing and the arrows; Min and Max are inclusive.
QSpinBox* Spin(const char* Name, int Min, int Max) {
  auto* spin = Named(new QSpinBox, Name);
  spin->setRange(Min, Max);
  return spin;
}

QPushButton* Button(const char* Name, const QString& Caption) { return Named(new QPushButton(Caption), Name); }

// An edit with its browse button beside it.
QWidget* WithButton(QLineEdit* Edit, QPushButton* Button) {
  // Zero margins keep the edit and its button aligned with the other rows of a form. Stretch 1 on
  // the edit lets it take the extra width, while the button keeps its natural size.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Edit, 1);
  layout->addWidget(Button);
  return row;
}

} // namespace

// Builds the whole window once. Body holds the part above the pages and the tab control, and the
// OK/Cancel box sits outside it.
void TMirrorItemDialog::TPrivate::Build() {
  q.setWindowTitle(QStringLiteral("Item Options"));
  auto* outer = new QVBoxLayout(&q);
  Body = new QWidget;
  auto* body = new QVBoxLayout(Body);
  body->setContentsMargins(0, 0, 0, 0);
  body->addWidget(BuildTop());
  Pages = Named(new QTabWidget, "PageControl");
  RulePage = BuildRulePage();
  SchedulerPage = BuildSchedulerPage();
  OptionsPage = BuildOptionsPage();
  ExternalPage = BuildExternalPage();
  ZipPage = BuildZipPage();
  FtpPage = BuildFtpPage();
  // The SFTP page gets no item of its own. Its first callback returns the dialog's current work
  // item on every call, so it always edits the same private copy. Its second callback asks the
  // dialog to refresh its form after an edit.
  SftpPage = new TSftpPage([this]() -> TMirrorItem& { return Work(); }, [this] { UpdateForm(); });
  SftpPage->setObjectName(QStringLiteral("SftpPage"));
  S3Page = BuildS3Page();
  // The tab order here fixes each page's index in Pages: Rule editor 0 through Object Storage 7.
  Pages->addTab(RulePage, QStringLiteral("Rule editor"));
  Pages->addTab(SchedulerPage, QStringLiteral("Scheduler"));
  Pages->addTab(OptionsPage, QStringLiteral("Options"));
  Pages->addTab(ExternalPage, QStringLiteral("External"));
  Pages->addTab(ZipPage, QStringLiteral("Zip Options"));
  Pages->addTab(FtpPage, QStringLiteral("FTP Options"));
  Pages->addTab(SftpPage, QStringLiteral("SFTP"));
  Pages->addTab(S3Page, QStringLiteral("Object Storage"));
  body->addWidget(Pages, 1);
  outer->addWidget(Body, 1);

  auto* buttons = new QDialogButtonBox;
  // The roles tell the button box to emit accepted for OK and rejected for Cancel. What those
  // signals do is wired in Connect.
  OKButton = Named(buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), "OKButton");
  CancelButton = Named(buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), "CancelButton");
  // Being the default button makes Enter in a field act as OK.
  OKButton->setDefault(true);
  outer->addWidget(buttons);
  // Connect runs last, after every control above exists, because it wires their signals.
  Connect();
}

// Builds the fields above the pages. Labels given to QFormLayout as text get the row's field as
// buddy, so the & in "&Name:" gives Alt+N focus to the name edit.
QWidget* TMirrorItemDialog::TPrivate::BuildTop() {
  auto* top = new QWidget;
  auto* form = new QFormLayout(top);
  form->setContentsMargins(0, 0, 0, 0);
  ItemNameEdit = Named(new QLineEdit, "ItemNameEdit");
  // Typing stops at 255 characters; longer text set from code is cut to that length as well.
  ItemNameEdit->setMaxLength(255);
  form->addRow(QStringLiteral("&Name:"), ItemNameEdit);
  DestinationFolderEdit = Named(new QLineEdit, "DestinationFolderEdit");
  DestinationFolderEdit->setMaxLength(255);
  DestinatioBrowseButton = Button("DestinatioBrowseButton", QStringLiteral("Browse..."));
  form->addRow(QStringLiteral("&Destination:"), WithButton(DestinationFolderEdit, DestinatioBrowseButton));
  // CopyTypeCombo's indexes follow the order of CopyTypeChoices.
  CopyTypeCombo = Choices("CopyTypeCombo", CopyTypeChoices());
  form->addRow(QStringLiteral("Copy &type:"), CopyTypeCombo);
  ToFTPSiteCheckBox = Check("ToFTPSiteCheckBox", QStringLiteral("Perform backup to an FTP site"));
  form->addRow(QString(), ToFTPSiteCheckBox);
  ToS3CheckBox = Check("ToS3CheckBox", QStringLiteral("Perform backup to object storage (S3)"));
  form->addRow(QString(), ToS3CheckBox);
  return top;
}

QWidget* TMirrorItemDialog::TPrivate::BuildRulePage() {
  auto* page = new QWidget;
  // Builds the rule page: the rule tree with its tool buttons on the left, and on the right the
  // rule and constraint panels that show the selected node.
  auto* layout = new QHBoxLayout(page);

  auto* left = new QVBoxLayout;
  auto* tools = new QHBoxLayout;
  AddNewRuleButton = Button("AddNewRuleButton", QStringLiteral("Add rule"));
  ToolbarButton971 = Button("ToolbarButton971", QStringLiteral("Add and browse..."));
  AddConstraintButton = Button("AddConstraintButton", QStringLiteral("Add constraint"));
  tools->addWidget(AddNewRuleButton);
  tools->addWidget(ToolbarButton971);
  tools->addWidget(AddConstraintButton);
  tools->addStretch();
  left->addLayout(tools);
  RuleTreeView = Named(new QTreeWidget, "RuleTreeView");
  RuleTreeView->setHeaderHidden(true);
  RuleTreeView->setColumnCount(1);
  // With this policy, a right click shows the actions added to the tree below, in the order they
  // were added.
  RuleTreeView->setContextMenuPolicy(Qt::ActionsContextMenu);
  RuleTreeView->setMinimumWidth(320);
  // Events for the tree pass through the dialog's eventFilter before the tree sees them.
  RuleTreeView->installEventFilter(&q);
  left->addWidget(RuleTreeView, 1);
  auto* below = new QHBoxLayout;
  SortRuleListCheckBox = Check("SortRuleListCheckBox", QStringLiteral("Sort rules"));
  VerifyButton = Button("VerifyButton", QStringLiteral("&Verify"));
  below->addWidget(SortRuleListCheckBox);
  below->addStretch();
  below->addWidget(VerifyButton);
  left->addLayout(below);
  // The stretch factors 3 and 2 share the page's width between the tree column and the panel
  // column.
  layout->addLayout(left, 3);

  auto* right = new QVBoxLayout;
  RulePanel = Named(new QGroupBox(QStringLiteral("Rule")), "RulePanel");
  auto* rule = new QVBoxLayout(RulePanel);
  rule->addWidget(new QLabel(QStringLiteral("Source folder:")));
  SourceFolderFileEdit = Named(new QLineEdit, "SourceFolderFileEdit");
  BrowseForSourceButton = Button("BrowseForSourceButton", QStringLiteral("Browse..."));
  rule->addWidget(WithButton(SourceFolderFileEdit, BrowseForSourceButton));
  IncludeSubDirs = Check("IncludeSubDirs", QStringLiteral("Include subdirectories"));
  OnFileChange = Check("OnFileChange", QStringLiteral("Run when files change"));
  rule->addWidget(IncludeSubDirs);
  rule->addWidget(OnFileChange);
  // Starts empty; its text is set later. Word wrap lets long text break over lines instead of
  // widening the panel.
  lblDrivePrefix = Named(new QLabel, "lblDrivePrefix");
  lblDrivePrefix->setWordWrap(true);
  rule->addWidget(lblDrivePrefix);
  DeleteRuleButton = Button("DeleteRuleButton", QStringLiteral("Delete rule"));
  rule->addWidget(DeleteRuleButton, 0, Qt::AlignRight);
  right->addWidget(RulePanel);

  ConstraintPanel = Named(new QGroupBox(QStringLiteral("Constraint")), "ConstraintPanel");
  auto* constraint = new QFormLayout(ConstraintPanel);
  OperationCBB = Choices("OperationCBB", OperationChoices());
  IfCBB = Choices("IfCBB", IfChoices());
  OperandCBB = Choices("OperandCBB", OperandChoices());
  TextEdit = Named(new QLineEdit, "TextEdit");
  constraint->addRow(QStringLiteral("Operation:"), OperationCBB);
  constraint->addRow(QStringLiteral("If:"), IfCBB);
  constraint->addRow(QStringLiteral("Operand:"), OperandCBB);
  constraint->addRow(QStringLiteral("Text:"), TextEdit);
  DeleteConstraintButton = Button("DeleteConstraintButton", QStringLiteral("Delete constraint"));
  constraint->addRow(QString(), DeleteConstraintButton);
  right->addWidget(ConstraintPanel);
  right->addStretch();
  layout->addLayout(right, 2);

  // Creates one context-menu action owned by the tree and named for lookup. It captures by
  // reference and is only used inside this function.
  auto action = [&](const char* Name, const QString& Text) {
    auto* a = new QAction(Text, RuleTreeView);
    a->setObjectName(QString::fromLatin1(Name));
    RuleTreeView->addAction(a);
    return a;
  };
  action("PopupAddRule", QStringLiteral("Add rule"));
  action("PopupAddandBrowse", QStringLiteral("Add rule and browse..."));
  action("PopupAddConstraint", QStringLiteral("Add constraint"));
  action("PopupDelete", QStringLiteral("Delete"));
  return page;
}

// Builds the scheduler page: weekday boxes, the next run date and time, the repeat interval and
// the run priority.
QWidget* TMirrorItemDialog::TPrivate::BuildSchedulerPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* days = new QGroupBox(QStringLiteral("Run on these days"));
  auto* dayRow = new QHBoxLayout(days);
  // The order runs Monday to Sunday, so Days[0] is Monday and Days[6] is Sunday. Each box's object
  // name and caption are the same text.
  static const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    Days[i] = Check(names[i], QString::fromLatin1(names[i]));
    dayRow->addWidget(Days[i]);
  }
  layout->addWidget(days);

  auto* next = new QGroupBox(QStringLiteral("Next execution"));
  auto* nextRow = new QHBoxLayout(next);
  NextDate = Named(new QDateEdit, "NextDate");
  NextDate->setCalendarPopup(true);
  // Fixed display formats keep the date and time shown the same way whatever the locale.
  NextDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  NextTime = Named(new QTimeEdit, "NextTime");
  NextTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  nextRow->addWidget(NextDate);
  nextRow->addWidget(NextTime);
  nextRow->addStretch();
  layout->addWidget(next);

  IntervalBox = Named(new QGroupBox(QStringLiteral("Repeat every")), "IntervalBox");
  auto* interval = new QHBoxLayout(IntervalBox);
  // Repeat interval in whole hours, 1 to 24; hoursLabel shows the value.
  HoursTrackBar = Track("HoursTrackBar", 1, 24);
  hoursLabel = Named(new QLabel, "hoursLabel");
  // The label's minimum width is the width of its widest text, "24 hour(s)", plus 8 pixels, so it
  // does not resize and shift the slider as the value changes.
  hoursLabel->setMinimumWidth(hoursLabel->fontMetrics().horizontalAdvance(QStringLiteral("24 hour(s)")) + 8);
  interval->addWidget(HoursTrackBar, 1);
  interval->addWidget(hoursLabel);
  layout->addWidget(IntervalBox);

  auto* priority = new QGroupBox(QStringLiteral("Priority"));
  auto* prio = new QVBoxLayout(priority);
  ThreadPriorityLabel = Named(new QLabel, "ThreadPriorityLabel");
  // Seven positions, 0 to 6; ThreadPriorityLabel names the chosen one.
  ThreadPriorityTrack = Track("ThreadPriorityTrack", 0, 6);
  ThreadPriorityWarningLabel =
      Named(new QLabel(QStringLiteral("A high priority can make the computer slow to respond while the item runs.")),
            "ThreadPriorityWarningLabel");
  ThreadPriorityWarningLabel->setWordWrap(true);
  ThreadPriorityWarningLabel->setStyleSheet(QStringLiteral("color: #b00000"));
  prio->addWidget(ThreadPriorityLabel);
  prio->addWidget(ThreadPriorityTrack);
  prio->addWidget(ThreadPriorityWarningLabel);
  layout->addWidget(priority);
  layout->addStretch();
  return page;
}

// Builds the options page as a grid: copying and replication in row 0, logging and the file-change
// and open-file groups in row 1.
QWidget* TMirrorItemDialog::TPrivate::BuildOptionsPage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);

  auto* copying = new QGroupBox(QStringLiteral("Copying"));
  auto* copy = new QVBoxLayout(copying);
  ReplicateEmptyDirsCB = Check("ReplicateEmptyDirsCB", QStringLiteral("Create empty directories"));
  DelFilesDeletedFromSourceCheckBox =
      Check("DelFilesDeletedFromSourceCheckBox", QString::fromLatin1(DelFilesDeletedFromSourceCaption));
  copy->addWidget(ReplicateEmptyDirsCB);
  copy->addWidget(DelFilesDeletedFromSourceCheckBox);
  auto* keep = new QHBoxLayout;
  // At least one backup is kept, and at most 400.
  rxKeepLastNBackups = Spin("rxKeepLastNBackups", 1, 400);
  keep->addWidget(new QLabel(QStringLiteral("Keep last")));
  keep->addWidget(rxKeepLastNBackups);
  keep->addWidget(new QLabel(QStringLiteral("backups")));
  keep->addStretch();
  copy->addLayout(keep);
  // Thinned history: every backup of the last day, then fewer further back.
  ThinHistoryCB = Check("ThinHistoryCB", QStringLiteral("Instead, keep every backup of the last day, then one"));
  copy->addWidget(ThinHistoryCB);
  auto* thin = new QHBoxLayout;
  // Zero is allowed in each thinning field, unlike the keep-last count that starts at 1.
  rxThinDays = Spin("rxThinDays", 0, 366);
  rxThinWeeks = Spin("rxThinWeeks", 0, 520);
  rxThinMonths = Spin("rxThinMonths", 0, 1200);
  thin->addSpacing(24);
  thin->addWidget(new QLabel(QStringLiteral("a day for")));
  thin->addWidget(rxThinDays);
  thin->addWidget(new QLabel(QStringLiteral("days, a week for")));
  thin->addWidget(rxThinWeeks);
  thin->addWidget(new QLabel(QStringLiteral("weeks, a month for")));
  thin->addWidget(rxThinMonths);
  thin->addWidget(new QLabel(QStringLiteral("months")));
  thin->addStretch();
  copy->addLayout(thin);
  PromptForVolumeCheckBox = Check("PromptForVolumeCheckBox", QStringLiteral("Prompt if volume loaded"));
  VolumeNameEdit = Named(new QLineEdit, "VolumeNameEdit");
  BrowseForVolumeNameButton = Button("BrowseForVolumeNameButton", QStringLiteral("Browse..."));
  copy->addWidget(PromptForVolumeCheckBox);
  copy->addWidget(WithButton(VolumeNameEdit, BrowseForVolumeNameButton));
  grid->addWidget(copying, 0, 0);

  replicateRadioGroup = Named(new QGroupBox(QStringLiteral("Directory replication")), "replicateRadioGroup");
  auto* repl = new QVBoxLayout(replicateRadioGroup);
  // The group gives the two radios one checked state, and the id of the checked one can be read.
  ReplicateButtons = new QButtonGroup(replicateRadioGroup);
  for (int i = 0; i < 2; ++i) {
    // Only the first two ReplicationChoices texts are used. Id 0 (rdEntireStructure) and id 1
    // (rdSomeStructure) are their indexes in that list.
    auto* radio = new QRadioButton(QString::fromStdString(ReplicationChoices()[i]));
    radio->setObjectName(i == 0 ? QStringLiteral("rdEntireStructure") : QStringLiteral("rdSomeStructure"));
    ReplicateButtons->addButton(radio, i);
    repl->addWidget(radio);
  }
  repl->addStretch();
  grid->addWidget(replicateRadioGroup, 0, 1);

  auto* logging = new QGroupBox(QStringLiteral("Logging"));
  auto* log = new QVBoxLayout(logging);
  DumpFilesCheckBox = Check("DumpFilesCheckBox", QStringLiteral("List the files selected for backup"));
  DumpActualCB = Check("DumpActualCB", QStringLiteral("List the files actually backed up"));
  DumpDeletedFilesCheckBox = Check("DumpDeletedFilesCheckBox", QString::fromLatin1(DumpDeletedFilesCaption));
  FTPActivityCheckBox = Check("FTPActivityCheckBox", QStringLiteral("Log FTP activity"));
  log->addWidget(DumpFilesCheckBox);
  log->addWidget(DumpActualCB);
  log->addWidget(DumpDeletedFilesCheckBox);
  log->addWidget(FTPActivityCheckBox);
  grid->addWidget(logging, 1, 0);

  auto* right = new QVBoxLayout;
  DelayBox = Named(new QGroupBox(QStringLiteral("On file change")), "DelayBox");
  auto* delay = new QHBoxLayout(DelayBox);
  WaitForCB = Check("WaitForCB", QStringLiteral("Wait for"));
  // The wait ranges from 1 minute to 1440, one day.
  rxMinsInactivity = Spin("rxMinsInactivity", 1, 1440);
  delay->addWidget(WaitForCB);
  delay->addWidget(rxMinsInactivity);
  delay->addWidget(new QLabel(QStringLiteral("minutes of inactivity")));
  delay->addStretch();
  right->addWidget(DelayBox);

  auto* open = new QGroupBox(QStringLiteral("Open files"));
  auto* openLayout = new QVBoxLayout(open);
  cbOpenFileHandling = Check("cbOpenFileHandling", QStringLiteral("Check whether files are open"));
  OpenFileButtons = new QButtonGroup(open);
  rdSkipFiles = Named(new QRadioButton(QStringLiteral("Skip open files")), "rdSkipFiles");
  rdWaitForFile = Named(new QRadioButton(QStringLiteral("Wait for open files")), "rdWaitForFile");
  // The ids are the ofct values themselves, so the group's checked id maps straight to the
  // open-file setting.
  OpenFileButtons->addButton(rdSkipFiles, ofctSkip);
  OpenFileButtons->addButton(rdWaitForFile, ofctWait);
  // Seconds, from 1 to 120. The suffix only changes what is shown; value() still gives the plain
  // number.
  sedtWaitForFileTime = Spin("sedtWaitForFileTime", 1, 120);
  sedtWaitForFileTime->setSuffix(QStringLiteral(" s"));
  auto* wait = new QHBoxLayout;
  // The wait radio sits in a row with its time box, while the skip radio is added on its own. Both
  // belong to OpenFileButtons all the same.
  wait->addWidget(rdWaitForFile);
  wait->addWidget(sedtWaitForFileTime);
  wait->addStretch();
  openLayout->addWidget(cbOpenFileHandling);
  openLayout->addWidget(rdSkipFiles);
  openLayout->addLayout(wait);
  right->addWidget(open);
  right->addStretch();
  grid->addLayout(right, 1, 1);
  // The empty row 2 takes the extra height, so the groups stay at the top of the page.
  grid->setRowStretch(2, 1);
  return page;
}

// Builds the external programs page: one program with parameters run before the item and one run
// after it, each with its own failure checkbox.
QWidget* TMirrorItemDialog::TPrivate::BuildExternalPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* before = new QGroupBox(QStringLiteral("Program run before the item begins"));
  auto* b = new QFormLayout(before);
  edtProgRunBefore = Named(new QLineEdit, "edtProgRunBefore");
  btnFindProgBefore = Button("btnFindProgBefore", QStringLiteral("Browse..."));
  edtProgParametersBefore = Named(new QLineEdit, "edtProgParametersBefore");
  chkProgBefore = Check("chkProgBefore", QStringLiteral("Run the backup even if the program fails"));
  b->addRow(QStringLiteral("Program:"), WithButton(edtProgRunBefore, btnFindProgBefore));
  b->addRow(QStringLiteral("Parameters:"), edtProgParametersBefore);
  b->addRow(QString(), chkProgBefore);
  layout->addWidget(before);

  auto* after = new QGroupBox(QStringLiteral("Program run after the item completes"));
  auto* a = new QFormLayout(after);
  edtProgAfter = Named(new QLineEdit, "edtProgAfter");
  btnFindProgAfter = Button("btnFindProgAfter", QStringLiteral("Browse..."));
  edtParametersAfter = Named(new QLineEdit, "edtParametersAfter");
  chkRunIfBackupFails = Check("chkRunIfBackupFails", QStringLiteral("Run the program even if the backup fails"));
  a->addRow(QStringLiteral("Program:"), WithButton(edtProgAfter, btnFindProgAfter));
  a->addRow(QStringLiteral("Parameters:"), edtParametersAfter);
  a->addRow(QString(), chkRunIfBackupFails);
  layout->addWidget(after);
  layout->addStretch();
  return page;
}

// Builds the ZIP page: path and logging options, compression level, the temporary folder and
// encryption.
QWidget* TMirrorItemDialog::TPrivate::BuildZipPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  UseFullPathsCB = Check("UseFullPathsCB", QStringLiteral("Store full path names"));
  ZipActivityCB = Check("ZipActivityCB", QStringLiteral("Log all ZIP activity"));
  layout->addWidget(UseFullPathsCB);
  layout->addWidget(ZipActivityCB);
  auto* compression = new QGroupBox(QStringLiteral("Compression"));
  auto* c = new QHBoxLayout(compression);
  // Compression level 1 to 9, from the "Fastest" end to the "Smallest" end. CompressionLabel shows
  // the number.
  TrackCompression = Track("TrackCompression", 1, 9);
  CompressionLabel = Named(new QLabel, "CompressionLabel");
  // Sized for one digit plus 8 pixels, which covers every value from 1 to 9.
  CompressionLabel->setMinimumWidth(CompressionLabel->fontMetrics().horizontalAdvance(QStringLiteral("9")) + 8);
  c->addWidget(new QLabel(QStringLiteral("Fastest")));
  c->addWidget(TrackCompression, 1);
  c->addWidget(new QLabel(QStringLiteral("Smallest")));
  c->addWidget(CompressionLabel);
  layout->addWidget(compression);
  auto* temp = new QGroupBox(QStringLiteral("Temporary files"));
  auto* t = new QVBoxLayout(temp);
  cbUseSpecificTemp = Check("cbUseSpecificTemp", QStringLiteral("Use this folder for the archive in progress:"));
  edtTempFolderName = Named(new QLineEdit, "edtTempFolderName");
  btnFindFolder = Button("btnFindFolder", QStringLiteral("Browse..."));
  t->addWidget(cbUseSpecificTemp);
  t->addWidget(WithButton(edtTempFolderName, btnFindFolder));
  layout->addWidget(temp);
  auto* encryption = new QGroupBox(QStringLiteral("Encryption"));
  auto* e = new QFormLayout(encryption);
  EncryptCB = Check("EncryptCB", QStringLiteral("Encrypt the archive (AES-256)"));
  PasswordEdit = Named(new QLineEdit, "PasswordEdit");
  RepeatPasswordEdit = Named(new QLineEdit, "RepeatPasswordEdit");
  // Both password fields hide what is typed; the second one is there to be compared with the
  // first.
  for (QLineEdit* edit : {PasswordEdit, RepeatPasswordEdit}) edit->setEchoMode(QLineEdit::Password);
  PasswordEdit->setPlaceholderText(QStringLiteral("kept in the desktop keyring"));
  PasswordFileEdit = Named(new QLineEdit, "PasswordFileEdit");
  PasswordFileEdit->setPlaceholderText(QStringLiteral("or a file only you may read (chmod 600)"));
  // The warning joins the shared kArchiveNamesNotEncrypted text with the sentence about lost
  // passwords, and wraps to fit the group.
  auto* names =
      new QLabel(QString::fromUtf8(kArchiveNamesNotEncrypted) + QStringLiteral(" A lost password is a lost backup."));
  names->setWordWrap(true);
  e->addRow(EncryptCB);
  e->addRow(QStringLiteral("Password:"), PasswordEdit);
  e->addRow(QStringLiteral("Again:"), RepeatPasswordEdit);
  e->addRow(QStringLiteral("Password file:"), PasswordFileEdit);
  e->addRow(names);
  layout->addWidget(encryption);
  layout->addStretch();
  return page;
}

// Builds the FTP page: server settings on the left and the listing-format list with its buttons on
// the right, in a 3:2 width ratio.
QWidget* TMirrorItemDialog::TPrivate::BuildFtpPage() {
  auto* page = new QWidget;
  auto* layout = new QHBoxLayout(page);
  auto* server = new QGroupBox(QStringLiteral("Server"));
  auto* form = new QFormLayout(server);
  FTPServerAddressEdit = Named(new QLineEdit, "FTPServerAddressEdit");
  FTPUsernameEdit = Named(new QLineEdit, "FTPUsernameEdit");
  FTPPasswordEdit = Named(new QLineEdit, "FTPPasswordEdit");
  FTPPasswordEdit->setEchoMode(QLineEdit::Password);
  // Port range 1 to 65535, the valid TCP port numbers. Port 0 cannot be entered.
  rxPortNumber = Spin("rxPortNumber", 1, 65535);
  cbPASVTransferMode = Check("cbPASVTransferMode", QStringLiteral("Passive transfers (PASV)"));
  cbUseTLS = Check("cbUseTLS", QStringLiteral("Encrypt the log-in and the transfers (TLS)"));
  TLSCertificateLabel = Named(new QLabel, "TLSCertificateLabel");
  TLSCertificateLabel->setWordWrap(true);
  // The certificate text can be selected and copied with the mouse but not edited.
  TLSCertificateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* timeoutRow = new QWidget;
  auto* timeout = new QHBoxLayout(timeoutRow);
  timeout->setContentsMargins(0, 0, 0, 0);
  // The timeout runs from 15 to 240, with a tick every 15, which gives 16 ticks. A page step of 1
  // still lets a click on the groove move it by a single unit.
  TrackBarFTPTimeout = Track("TrackBarFTPTimeout", 15, 240);
  TrackBarFTPTimeout->setTickInterval(15);
  TimeoutLabel = Named(new QLabel, "TimeoutLabel");
  // Sized for "240 s", the widest value, plus 8 pixels, so the row keeps its width while the
  // slider is dragged.
  TimeoutLabel->setMinimumWidth(TimeoutLabel->fontMetrics().horizontalAdvance(QStringLiteral("240 s")) + 8);
  timeout->addWidget(TrackBarFTPTimeout, 1);
  timeout->addWidget(TimeoutLabel);
  GetZIPFileFromHostCheckBox =
      Check("GetZIPFileFromHostCheckBox", QStringLiteral("Fetch the ZIP file from the server before updating it"));
  form->addRow(QStringLiteral("Address:"), FTPServerAddressEdit);
  form->addRow(QStringLiteral("User name:"), FTPUsernameEdit);
  form->addRow(QStringLiteral("Password:"), FTPPasswordEdit);
  form->addRow(QStringLiteral("Port:"), rxPortNumber);
  form->addRow(QStringLiteral("Timeout:"), timeoutRow);
  form->addRow(QString(), cbPASVTransferMode);
  form->addRow(QString(), cbUseTLS);
  form->addRow(QString(), TLSCertificateLabel);
  form->addRow(QString(), GetZIPFileFromHostCheckBox);
  layout->addWidget(server, 3);

  auto* formats = new QGroupBox(QStringLiteral("Listing format"));
  auto* f = new QVBoxLayout(formats);
  // Starts empty. FillFormats loads it from the global format collection once an item is set, and
  // again after a format is saved or removed.
  RxCheckListBox = Named(new QListWidget, "RxCheckListBox");
  f->addWidget(RxCheckListBox, 1);
  auto* buttons = new QHBoxLayout;
  NewFormatButton = Button("NewFormatButton", QStringLiteral("New..."));
  EditFormatButton = Button("EditFormatButton", QStringLiteral("Edit..."));
  RemoveFormatButton = Button("RemoveFormatButton", QStringLiteral("Remove"));
  buttons->addWidget(NewFormatButton);
  buttons->addWidget(EditFormatButton);
  buttons->addWidget(RemoveFormatButton);
  f->addLayout(buttons);
  layout->addWidget(formats, 2);
  return page;
}

} // namespace tarnwall::app
