/*
 * Builds the configuration window's General, Directories and Internet pages and handles OK, Cancel
 * and the file pickers; the Network page is built in ConfigurationNetworkPage.cpp. Each control is
 * wired at build time to a field of the editor's working copy, so an edit lands in the copy at
 * once. SetControls fills the controls from that copy with filling set, so handlers that check the
 * flag do not write back. OK hands the copy to the editor. The editor either accepts, and the
 * dialog closes, or names a page and field, which are then brought forward after the controls are
 * refilled. The window's place is restored when it is built and saved when it is destroyed.
 */
#include "app/ConfigurationDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/ConfigurationDialogPrivate.h"

namespace tarnwall::app {

namespace {

// These convert between std::string and QString as UTF-8, as QString::fromStdString and
// toStdString do.
QString Qs(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Makes a named check box whose every toggle writes into Property, whether the user clicks it or
// code calls setChecked. Property is held by reference, so it must stay valid for as long as the
// box can toggle. The box is the connection's context, so the connection ends with the box.
QCheckBox* CheckBox(QWidget* Parent, const char* Name, const char* Caption, bool& Property) {
  auto* box = new QCheckBox(QString::fromUtf8(Caption), Parent);
  box->setObjectName(QString::fromUtf8(Name));
  QObject::connect(box, &QCheckBox::toggled, box, [&Property](bool Checked) { Property = Checked; });
  return box;
}

// The range is set before the connection is made, so clamping the spin box's start value to Min (1
// for the thread count) does not write into Property. Later changes do, including those made by
// setValue. Step is the arrow increment, for example 10 Kb for the log limit.
QSpinBox* SpinBox(QWidget* Parent, const char* Name, int Min, int Max, int Step, int& Property) {
  auto* spin = new QSpinBox(Parent);
  spin->setObjectName(QString::fromUtf8(Name));
  spin->setRange(Min, Max);
  spin->setSingleStep(Step);
  QObject::connect(spin, &QSpinBox::valueChanged, spin, [&Property](int Value) { Property = Value; });
  return spin;
}

// Every change to the text, typed or set, writes the whole text into Property as a std::string.
QLineEdit* LineEdit(QWidget* Parent, const char* Name, std::string& Property) {
  auto* edit = new QLineEdit(Parent);
  edit->setObjectName(QString::fromUtf8(Name));
  edit->setMinimumWidth(320);
  QObject::connect(edit, &QLineEdit::textChanged, edit, [&Property](const QString& Text) { Property = S(Text); });
  return edit;
}

QPushButton* Button(QWidget* Parent, const char* Name, const char* Caption) {
  auto* button = new QPushButton(QString::fromUtf8(Caption), Parent);
  button->setObjectName(QString::fromUtf8(Name));
  return button;
}

// "Caption [spin] Unit" on one row of a grid.
void SpinRow(QGridLayout* Grid, int Row, const char* Caption, QSpinBox* Spin, const char* Unit) {
  // The labels are created without a parent; the layout reparents them to the page once it is
  // installed there.
  Grid->addWidget(new QLabel(QString::fromUtf8(Caption)), Row, 0);
  Grid->addWidget(Spin, Row, 1);
  Grid->addWidget(new QLabel(QString::fromUtf8(Unit)), Row, 2);
}

} // namespace

// The editor gets the live configuration and the store. The controls below are bound to the
// editor's working copy, returned by Work(), and not to Live.
TConfigurationDialog::TPrivate::TPrivate(TConfigurationDialog& Dialog, TConfiguration& Live, TMirrorItemList& ItemList,
                                         TUsefull& GivenStore)
    : Q(Dialog), Store(GivenStore), Items(ItemList), Editor(Live, GivenStore) {}

// Spin rows and the priority slider go on a three-column grid, with the check boxes two to a row
// beneath it.
QWidget* TConfigurationDialog::TPrivate::BuildGeneralPage() {
  auto* page = new QWidget;
  TConfiguration& w = Work();
  auto* grid = new QGridLayout;
  rxEditDelayStart = SpinBox(page, "rxEditDelayStart", 0, 60, 1, w.StartDelay);
  SpinRow(grid, 0, "Delay copy start by", rxEditDelayStart, "minute(s) upon startup");

  ThreadPriorityTrackBar = new QSlider(Qt::Horizontal, page);
  ThreadPriorityTrackBar->setObjectName(QStringLiteral("ThreadPriorityTrackBar"));
  // The slider spans the editor's priority positions from PriorityPositionLow to
  // PriorityPositionNormal, and a page key moves it one step.
  ThreadPriorityTrackBar->setRange(PriorityPositionLow, PriorityPositionNormal);
  ThreadPriorityTrackBar->setPageStep(1);
  ThreadPriorityTrackBar->setTickPosition(QSlider::TicksBelow);
  PriorityLabel = new QLabel(page);
  PriorityLabel->setObjectName(QStringLiteral("PriorityLabel"));
  // The label follows every move of the slider. The editor hears of a move only when it happens
  // outside SetControls' filling.
  QObject::connect(ThreadPriorityTrackBar, &QSlider::valueChanged, &Q, [this](int Position) {
    PriorityLabel->setText(QString::fromUtf8(PriorityCaption(Position)));
    if (!filling) Editor.SetPriorityPosition(Position);
  });
  grid->addWidget(new QLabel(QStringLiteral("Applicaton priority")), 1, 0);
  grid->addWidget(ThreadPriorityTrackBar, 1, 1);
  grid->addWidget(PriorityLabel, 1, 2);

  rxEditMaxThreads = SpinBox(page, "rxEditMaxThreads", 1, 20, 1, w.MaxConcurrentThreads);
  SpinRow(grid, 2, "Allow a maximum of", rxEditMaxThreads, "concurrent thread(s)");
  // The log limit moves in steps of 10 Kb, up to 1000 Kb.
  rxLogThreshhold = SpinBox(page, "rxLogThreshhold", 0, 1000, 10, w.MaxLogfileSize);
  SpinRow(grid, 3, "Truncate log @", rxLogThreshhold, "Kb");
  // An empty fourth column takes the spare width, so the three used columns keep their natural
  // size.
  grid->setColumnStretch(3, 1);

  auto* checks = new QGridLayout;
  StartWithWindowsCB = CheckBox(page, "StartWithWindowsCB", "Start when I log in", w.StartWithWindows);
  FormOnAppBar = CheckBox(page, "FormOnAppBar", "Show on task bar when minimized", w.FormOnTaskBar);
  CentreWindowsCheckBox =
      CheckBox(page, "CentreWindowsCheckBox", "Centre windows over mouse", w.CentreWindowsOverMouse);
  cbHeapCompaction = CheckBox(page, "cbHeapCompaction", "Compact process heaps", w.PerformHeapCompaction);
  cbShowExceptions = CheckBox(page, "cbShowExceptions", "Show unhandled exceptions", w.ShowUnhandledException);
  cbEncryptSettings = CheckBox(page, "cbEncryptSettings", "Encrypt registry settings", w.Encrypted);
  cbMinimizeOnClose = CheckBox(page, "cbMinimizeOnClose", "Minimize when close pressed", w.MinimizeOnClose);
  cbAutoUpdateLog = CheckBox(page, "cbAutoUpdateLog", "Automatically refresh log", w.AutoRefreshLog);
  cbRequireWriteAccess =
      CheckBox(page, "cbRequireWriteAccess", "Require write access during backup", w.RequireWriteAccess);
  // The per-user choice asks before it changes.
  cbSepConfig = new QCheckBox(QStringLiteral("Separate config per user"), page);
  cbSepConfig->setObjectName(QStringLiteral("cbSepConfig"));
  // clicked, unlike toggled, fires only for the user, so SetControls' setChecked never reaches the
  // editor. The editor returns the state to show. When that differs from the click, for example
  // because the user declined, the box is set back; that setChecked emits no clicked, so there is
  // no loop.
  QObject::connect(cbSepConfig, &QCheckBox::clicked, &Q, [this](bool Checked) {
    const bool shown = Editor.ChangeSepConfigPerUser(Checked);
    if (shown != Checked) cbSepConfig->setChecked(shown);
  });
  LogCMHandlesCB = CheckBox(page, "LogCMHandlesCB", "Log management of handles", w.LogCMHandles);
  LogCMThreadCB = CheckBox(page, "LogCMThreadCB", "Log management of threads", w.LogCMThreads);
  cbNotifyCompleted =
      CheckBox(page, "cbNotifyCompleted", "Notify me also when a backup completes", w.NotifyWhenCompleted);
  // This order is the on-screen order.
  const QList<QCheckBox*> boxes{StartWithWindowsCB,   FormOnAppBar,      CentreWindowsCheckBox, cbHeapCompaction,
                                cbShowExceptions,     cbEncryptSettings, cbMinimizeOnClose,     cbAutoUpdateLog,
                                cbRequireWriteAccess, cbSepConfig,       LogCMHandlesCB,        LogCMThreadCB,
                                cbNotifyCompleted};
  // The boxes fill two columns row by row: box i sits at row i / 2, column i % 2. The thirteenth
  // box (i = 12) therefore stands alone on row 6, column 0.
  for (int i = 0; i < boxes.size(); ++i) checks->addWidget(boxes[i], i / 2, i % 2);

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(grid);
  layout->addSpacing(8);
  layout->addLayout(checks);
  layout->addStretch(1);
  return page;
}

// Each entry is a caption row spanning both columns, with the edit and its "..." button on the row
// beneath.
QWidget* TConfigurationDialog::TPrivate::BuildDirectoriesPage() {
  auto* page = new QWidget;
  TConfiguration& w = Work();
  auto* grid = new QGridLayout(page);
  int row = 0;
  auto addRow = [&](const char* Caption, QLineEdit* Edit, QPushButton* Browse) {
    grid->addWidget(new QLabel(QString::fromUtf8(Caption)), row++, 0, 1, 2);
    grid->addWidget(Edit, row, 0);
    grid->addWidget(Browse, row++, 1);
  };
  LogFilePathEdit = LineEdit(page, "LogFilePathEdit", w.Logfile);
  auto* specifyLog = Button(page, "SpecifyLogFileButton", "...");
  addRow("Log file", LogFilePathEdit, specifyLog);
  TempDirEdit = LineEdit(page, "TempDirEdit", w.ZipTempDir);
  auto* browseTemp = Button(page, "BrowseForTempButton", "...");
  addRow("Temp directory", TempDirEdit, browseTemp);
  ZipUtilityEdit = LineEdit(page, "ZipUtilityEdit", w.ZipFileUtility);
  auto* findZip = Button(page, "FindZipUtility", "...");
  addRow("ZIP Viewing utility", ZipUtilityEdit, findZip);
  RegDatFileEdit = LineEdit(page, "RegDatFileEdit", w.RegistryDataFile);
  auto* regDat = Button(page, "RegDatFile", "...");
  addRow("Tarnwall settings - backup file", RegDatFileEdit, regDat);
  // After four entries of two rows each, row is 8; that empty row takes the spare height so the
  // entries stay at the top.
  grid->setRowStretch(row, 1);

  // The log file need not exist yet and gets ".log" when typed without a suffix; the settings
  // backup likewise gets ".QZS". Only the ZIP utility must be an existing file.
  QObject::connect(specifyLog, &QPushButton::clicked, &Q,
                   [this] { ChooseFile(LogFilePathEdit, "log", "Log files (*.log)", false); });
  // Programs carry no extension here, so every file is offered.
  QObject::connect(findZip, &QPushButton::clicked, &Q,
                   [this] { ChooseFile(ZipUtilityEdit, "", "Programs (*)", true); });
  QObject::connect(regDat, &QPushButton::clicked, &Q,
                   [this] { ChooseFile(RegDatFileEdit, "QZS", "Settings files (*.qzs *.QZS)", false); });
  // The temporary directory is chosen as a folder, not a file.
  QObject::connect(browseTemp, &QPushButton::clicked, &Q, [this] { ChooseFolder(TempDirEdit); });
  return page;
}

// The e-mail address spans the full width; the FTP temporary folder has its browse button beside
// it.
QWidget* TConfigurationDialog::TPrivate::BuildInternetPage() {
  auto* page = new QWidget;
  TConfiguration& w = Work();
  auto* grid = new QGridLayout(page);
  EMailAddressEdit = LineEdit(page, "EMailAddressEdit", w.EmailAddress);
  FTPTempFolderEdit = LineEdit(page, "FTPTempFolderEdit", w.FTPTempDir);
  auto* ftpTemp = Button(page, "FTPTempButton", "...");
  grid->addWidget(new QLabel(QStringLiteral("EMail address")), 0, 0, 1, 2);
  grid->addWidget(EMailAddressEdit, 1, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Directory for temporary FTP files")), 2, 0, 1, 2);
  grid->addWidget(FTPTempFolderEdit, 3, 0);
  grid->addWidget(ftpTemp, 3, 1);
  grid->setRowStretch(4, 1);
  QObject::connect(ftpTemp, &QPushButton::clicked, &Q, [this] { ChooseFolder(FTPTempFolderEdit); });
  return page;
}

// Fills every control from the working copy. The filling flag stops the priority slider from
// calling the editor and silences the Network page's limit handlers. The check boxes, spin boxes
// and edits still write back: each stores its value as the control holds it, so a spin box clamps
// to its range, and the path fields receive their shown form.
void TConfigurationDialog::TPrivate::SetControls() {
  filling = true;
  const TConfiguration& w = Work();
  rxEditDelayStart->setValue(w.StartDelay);
  const int position = Editor.PriorityPosition();
  ThreadPriorityTrackBar->setValue(position);
  // setValue emits valueChanged only when the position actually changes, so the label is set here
  // as well. Otherwise a position equal to the slider's current one would leave the label blank.
  PriorityLabel->setText(QString::fromUtf8(PriorityCaption(position)));
  rxEditMaxThreads->setValue(w.MaxConcurrentThreads);
  rxLogThreshhold->setValue(w.MaxLogfileSize);
  StartWithWindowsCB->setChecked(w.StartWithWindows);
  FormOnAppBar->setChecked(w.FormOnTaskBar);
  CentreWindowsCheckBox->setChecked(w.CentreWindowsOverMouse);
  cbHeapCompaction->setChecked(w.PerformHeapCompaction);
  cbShowExceptions->setChecked(w.ShowUnhandledException);
  cbEncryptSettings->setChecked(w.Encrypted);
  cbMinimizeOnClose->setChecked(w.MinimizeOnClose);
  cbAutoUpdateLog->setChecked(w.AutoRefreshLog);
  cbRequireWriteAccess->setChecked(w.RequireWriteAccess);
  cbSepConfig->setChecked(w.SepConfigPerUser);
  LogCMHandlesCB->setChecked(w.LogCMHandles);
  LogCMThreadCB->setChecked(w.LogCMThreads);
  cbNotifyCompleted->setChecked(w.NotifyWhenCompleted);
  // The edits write back on change, so take the texts before setting them.
  const std::string logfile = w.Logfile, tempDir = w.ZipTempDir, zipUtility = w.ZipFileUtility,
                    regDat = w.RegistryDataFile, email = w.EmailAddress, ftpTemp = w.FTPTempDir;
  // Paths as the user reads them; OK stores them in drive form again.
  LogFilePathEdit->setText(Qs(ShownPath(logfile)));
  TempDirEdit->setText(Qs(ShownPath(tempDir)));
  ZipUtilityEdit->setText(Qs(ShownPath(zipUtility)));
  RegDatFileEdit->setText(Qs(ShownPath(regDat)));
  EMailAddressEdit->setText(Qs(email));
  FTPTempFolderEdit->setText(Qs(ShownPath(ftpTemp)));
  // toggled is likewise not emitted when the box already shows the value, so the group's enabled
  // state is set directly.
  cbSpeedChecking->setChecked(w.PerformSpeedCheck);
  SpeedCheckGroup->setEnabled(w.PerformSpeedCheck);
  filling = false;
}

// Maps the field named by OK's outcome to its edit. A field without an edit gives nullptr and so
// receives no focus.
QLineEdit* TConfigurationDialog::TPrivate::FieldEdit(TConfigField Field) const {
  switch (Field) {
  case TConfigField::Logfile:
    return LogFilePathEdit;
  case TConfigField::TempDir:
    return TempDirEdit;
  case TConfigField::ZipUtility:
    return ZipUtilityEdit;
  case TConfigField::RegDatFile:
    return RegDatFileEdit;
  case TConfigField::FTPTempDir:
    return FTPTempFolderEdit;
  default:
    return nullptr;
  }
}

// Any running estimate is stopped before the editor checks and writes the copy. On success
// QDialog::accept is called by name, because calling accept() would come back here through the
// override.
void TConfigurationDialog::TPrivate::Ok() {
  StopEstimate();
  const TOkOutcome outcome = Editor.Ok();
  if (outcome.Accepted) {
    Q.QDialog::accept();
    return;
  }
  // OK may have completed the paths (drive form, trailing backslash).
  SetControls();
  // A refused OK names the page holding the offending field. Any other page value leaves the
  // current tab as it is.
  switch (outcome.Page) {
  case TConfigPage::Directories:
    Pages->setCurrentIndex(pgDirectories);
    break;
  case TConfigPage::Internet:
    Pages->setCurrentIndex(pgInternet);
    break;
  default:
    break;
  }
  if (QLineEdit* edit = FieldEdit(outcome.Focus)) edit->setFocus();
}

// Opens a file chooser in the folder that FileChooserStart derives from the edit's current text,
// with its file name preselected. An empty Suffix sets no default suffix. Cancelling, or accepting
// with nothing selected, leaves the edit unchanged. Otherwise the chosen file goes through
// ChosenFileToField and ShownPath into the edit, whose textChanged stores it in the working copy.
void TConfigurationDialog::TPrivate::ChooseFile(QLineEdit* Edit, const char* Suffix, const char* Filter,
                                                bool MustExist) {
  const TFileChooserStart start = FileChooserStart(S(Edit->text()));
  QFileDialog chooser(&Q, QString(), Qs(start.HostFolder));
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setFileMode(MustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  chooser.setNameFilter(QString::fromUtf8(Filter));
  if (*Suffix != '\0') chooser.setDefaultSuffix(QString::fromUtf8(Suffix));
  chooser.selectFile(Qs(start.FileName));
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  Edit->setText(Qs(ShownPath(ChosenFileToField(S(chooser.selectedFiles().first())))));
}

// Starts from the same folder as ChooseFile. getExistingDirectory returns an empty string when
// cancelled, which leaves the edit unchanged.
void TConfigurationDialog::TPrivate::ChooseFolder(QLineEdit* Edit) {
  const TFileChooserStart start = FileChooserStart(S(Edit->text()));
  const QString folder = QFileDialog::getExistingDirectory(&Q, QString(), Qs(start.HostFolder));
  if (folder.isEmpty()) return;
  Edit->setText(Qs(ShownPath(ChosenFileToField(S(folder)))));
}

// ---------------------------------------------------------------- dialog

TConfigurationDialog::TConfigurationDialog(TConfiguration& Configuration, TMirrorItemList& ItemList, TUsefull& Store,
                                           QWidget* Parent)
    : QDialog(Parent), d_(std::make_unique<TPrivate>(*this, Configuration, ItemList, Store)) {
  Build();
}

// The tabs are added in TPage order, so each enum value is its tab's index for ShowPage and for
// the checks below.
void TConfigurationDialog::Build() {
  setObjectName(QStringLiteral("ConfigurationForm"));
  setWindowTitle(QStringLiteral("Configuration"));
  d_->Pages = new QTabWidget(this);
  d_->Pages->setObjectName(QStringLiteral("PageControl"));
  d_->Pages->addTab(d_->BuildGeneralPage(), QStringLiteral("General"));
  d_->Pages->addTab(d_->BuildDirectoriesPage(), QStringLiteral("Directories"));
  d_->Pages->addTab(d_->BuildInternetPage(), QStringLiteral("Internet settings"));
  d_->Pages->addTab(d_->BuildNetworkPage(), QStringLiteral("Network"));
  auto* buttons = new QDialogButtonBox(this);
  d_->OKButton = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  d_->OKButton->setObjectName(QStringLiteral("OKButton"));
  d_->OKButton->setDefault(true);
  d_->CancelButton = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  d_->CancelButton->setObjectName(QStringLiteral("CancelButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &TConfigurationDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TConfigurationDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(d_->Pages);
  layout->addWidget(buttons);

  // The controls are filled only after every page exists, because SetControls touches widgets on
  // all four pages.
  d_->SetControls();
  d_->Pages->setCurrentIndex(pgGeneral);
  // The Network page scans devices lazily, on its first showing. The connection is made after the
  // General tab is selected, and ShowPage(pgNetwork) triggers the scan as well.
  connect(d_->Pages, &QTabWidget::currentChanged, this, [this](int Index) {
    if (Index == pgNetwork) d_->NetworkPageShown();
  });
  // adjustSize runs first, so a store without a remembered place leaves the laid-out size as the
  // default.
  adjustSize();
  TFormPosition position{"ConfigurationForm", x(), y(), width(), height()};
  try {
    d_->Store.RestoreFormPosition(position);
    // A remembered place with zero or negative size is ignored.
    if (position.Width > 0 && position.Height > 0) {
      move(position.Left, position.Top);
      resize(position.Width, position.Height);
    }
  } catch (const std::exception&) {
    // A window without a remembered place opens where the system puts it.
  }
}

// The estimate worker is stopped and joined while TPrivate still exists. The window's place is
// saved whatever exec() returned.
TConfigurationDialog::~TConfigurationDialog() {
  d_->StopEstimate();
  try {
    d_->Store.SaveFormPosition({"ConfigurationForm", x(), y(), width(), height()});
  } catch (const std::exception&) {
    // Only the window's place is lost.
  }
}

void TConfigurationDialog::ShowPage(TPage Page) { d_->Pages->setCurrentIndex(Page); }

const TConfiguration& TConfigurationDialog::WorkingCopy() const { return d_->Work(); }

// The OK button and the Enter key also come here, since OK is the default button.
void TConfigurationDialog::accept() { d_->Ok(); }

// Escape and closing the window also come here; the worker is joined before the dialog hides.
void TConfigurationDialog::reject() {
  d_->StopEstimate();
  QDialog::reject();
}

} // namespace tarnwall::app
