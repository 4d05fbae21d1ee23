// The item editor's controls and handlers, shared by the files that build
// its pages (MirrorItemDialog*.cpp). Not part of the window's contract.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <array>
#include <memory>

#include "app/FormatEditor.h"
#include "app/MirrorItemDialog.h"
#include "app/SftpPage.h"
#include "config/Usefull.h"
#include "views/ArchiveEncryptionEditor.h"
#include "views/HostPaths.h"
#include "views/ItemEditorSession.h"

namespace tarnwall::app {

// Holds the item editor's state and a pointer to each of its controls. The controls start null,
// and the Build* methods fill them in. The handlers in MirrorItemDialog*.cpp read and write the
// working copy through Session.
struct TMirrorItemDialog::TPrivate {
  // q refers back to the owning dialog, and Session is built over the item list. Configuration and
  // CopyManager are kept only as references, so they must outlive this object.
  TPrivate(TMirrorItemDialog& Dialog, TMirrorItemList& List, TConfiguration& Config, TCopyManager& Manager)
      : q(Dialog), Session(List), Configuration(Config), CopyManager(Manager) {}

  TMirrorItemDialog& q;
  // Owns the working copy that Work() returns. Rule and constraint edits go through its AddRule,
  // AddConstraint, DeleteRule, DeleteConstraint, SetRuleFolder and SetText, not straight to the
  // item.
  TItemEditorSession Session;
  TConfiguration& Configuration;
  TCopyManager& CopyManager;
  std::unique_ptr<TUsefull> Placement; // the window's place in the settings store
  // ShowRuleState saves this flag, sets it while it fills the panel and then restores the saved
  // value, so nested fills keep the outer state. The S3 handlers' guard skips its work while the
  // flag is set, so filling a control never writes back into the working copy.
  bool Loading = false;                // the controls are being filled: no handlers
  bool Finishing = false;              // OK saved or Cancel ran: closing needs no more
  // TextEditLeft sets this flag while it runs, so the second focus-out that its own question
  // causes returns at once.
  bool CheckingExtension = false;
  // Points into the working copy's rules. RuleTreeSelectionChanged sets it, and FillRuleTree and
  // DeleteRule clear it. CurrentConstraint is only set together with it, and then to a constraint
  // of this rule.
  TRule* CurrentRule = nullptr;
  TRuleItem* CurrentConstraint = nullptr;
  // QPointer turns null by itself once an editor is destroyed, so a stale entry reads as no open
  // editor.
  QMap<int, QPointer<TFFormatEditor>> FormatEditors; // by UniqueID

  // --- controls (named as the window's resource names them) ---
  QWidget* Body = nullptr; // everything but the message boxes, for EnableControls
  QLineEdit* ItemNameEdit = nullptr;
  QLineEdit* DestinationFolderEdit = nullptr;
  QPushButton* DestinatioBrowseButton = nullptr;
  QComboBox* CopyTypeCombo = nullptr;
  QCheckBox* ToFTPSiteCheckBox = nullptr;
  // Object storage (MirrorItemDialogS3.cpp).
  QCheckBox* ToS3CheckBox = nullptr;
  QWidget* S3Page = nullptr;
  QLineEdit* S3EndpointEdit = nullptr;
  QLineEdit* S3RegionEdit = nullptr;
  QLineEdit* S3BucketEdit = nullptr;
  QComboBox* S3KeySourceCombo = nullptr;
  QLineEdit* S3AccessKeyEdit = nullptr;
  QLineEdit* S3SecretKeyEdit = nullptr;
  QLineEdit* S3ProfileEdit = nullptr;
  QPushButton* S3TestButton = nullptr;
  QLabel* S3TestResultLabel = nullptr;
  // Only creates the widgets. ConnectS3 dereferences these pointers, so it must run after this
  // method.
  QWidget* BuildS3Page();
  void ConnectS3();
  // Fills the page from the working copy and ends with RefreshS3.
  void LoadS3();
  // Sets the enables of the key fields and the test button from the stored S3 options, and shows
  // any endpoint refusal or warning.
  void RefreshS3();
  QTabWidget* Pages = nullptr;
  QWidget* RulePage = nullptr;
  QWidget* SchedulerPage = nullptr;
  QWidget* OptionsPage = nullptr;
  QWidget* ExternalPage = nullptr;
  QWidget* ZipPage = nullptr;
  QWidget* FtpPage = nullptr;
  TSftpPage* SftpPage = nullptr;

  // Rule editor
  QTreeWidget* RuleTreeView = nullptr;
  QPushButton* AddNewRuleButton = nullptr;
  QPushButton* ToolbarButton971 = nullptr; // add and browse
  QPushButton* AddConstraintButton = nullptr;
  QPushButton* DeleteRuleButton = nullptr;
  QPushButton* DeleteConstraintButton = nullptr;
  QGroupBox* RulePanel = nullptr;
  QLineEdit* SourceFolderFileEdit = nullptr;
  QPushButton* BrowseForSourceButton = nullptr;
  QCheckBox* IncludeSubDirs = nullptr;
  QCheckBox* OnFileChange = nullptr;
  QLabel* lblDrivePrefix = nullptr;
  QGroupBox* ConstraintPanel = nullptr;
  QComboBox* OperationCBB = nullptr;
  QComboBox* IfCBB = nullptr;
  QComboBox* OperandCBB = nullptr;
  QLineEdit* TextEdit = nullptr;
  QCheckBox* SortRuleListCheckBox = nullptr;
  QPushButton* VerifyButton = nullptr;

  // Scheduler
  std::array<QCheckBox*, 7> Days{};
  QDateEdit* NextDate = nullptr;
  QTimeEdit* NextTime = nullptr;
  QGroupBox* IntervalBox = nullptr;
  QSlider* HoursTrackBar = nullptr;
  QLabel* hoursLabel = nullptr;
  QSlider* ThreadPriorityTrack = nullptr;
  QLabel* ThreadPriorityLabel = nullptr;
  QLabel* ThreadPriorityWarningLabel = nullptr;

  // Options
  QCheckBox* ReplicateEmptyDirsCB = nullptr;
  QCheckBox* DelFilesDeletedFromSourceCheckBox = nullptr;
  QCheckBox* PromptForVolumeCheckBox = nullptr;
  QLineEdit* VolumeNameEdit = nullptr;
  QPushButton* BrowseForVolumeNameButton = nullptr;
  QGroupBox* replicateRadioGroup = nullptr;
  QButtonGroup* ReplicateButtons = nullptr;
  QSpinBox* rxKeepLastNBackups = nullptr;
  QCheckBox* ThinHistoryCB = nullptr;
  QSpinBox* rxThinDays = nullptr;
  QSpinBox* rxThinWeeks = nullptr;
  QSpinBox* rxThinMonths = nullptr;
  QGroupBox* DelayBox = nullptr;
  QCheckBox* WaitForCB = nullptr;
  QSpinBox* rxMinsInactivity = nullptr;
  QCheckBox* DumpFilesCheckBox = nullptr;
  QCheckBox* DumpActualCB = nullptr;
  QCheckBox* DumpDeletedFilesCheckBox = nullptr;
  QCheckBox* FTPActivityCheckBox = nullptr;
  QCheckBox* cbOpenFileHandling = nullptr;
  QButtonGroup* OpenFileButtons = nullptr;
  QRadioButton* rdSkipFiles = nullptr;
  QRadioButton* rdWaitForFile = nullptr;
  QSpinBox* sedtWaitForFileTime = nullptr;

  // External
  QLineEdit* edtProgRunBefore = nullptr;
  QLineEdit* edtProgParametersBefore = nullptr;
  QCheckBox* chkProgBefore = nullptr;
  QPushButton* btnFindProgBefore = nullptr;
  QLineEdit* edtProgAfter = nullptr;
  QLineEdit* edtParametersAfter = nullptr;
  QCheckBox* chkRunIfBackupFails = nullptr;
  QPushButton* btnFindProgAfter = nullptr;

  // Zip Options
  QCheckBox* UseFullPathsCB = nullptr;
  QSlider* TrackCompression = nullptr;
  QLabel* CompressionLabel = nullptr;
  QCheckBox* ZipActivityCB = nullptr;
  QCheckBox* cbUseSpecificTemp = nullptr;
  QLineEdit* edtTempFolderName = nullptr;
  QPushButton* btnFindFolder = nullptr;
  // Encryption: the password typed twice (kept in Encryption, never in the
  // item), or a password file.
  QCheckBox* EncryptCB = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QLineEdit* RepeatPasswordEdit = nullptr;
  QLineEdit* PasswordFileEdit = nullptr;
  TArchiveEncryptionEditor Encryption;

  // FTP Options
  QLineEdit* FTPServerAddressEdit = nullptr;
  QLineEdit* FTPUsernameEdit = nullptr;
  QLineEdit* FTPPasswordEdit = nullptr;
  QSpinBox* rxPortNumber = nullptr;
  QCheckBox* cbPASVTransferMode = nullptr;
  QCheckBox* cbUseTLS = nullptr;
  QLabel* TLSCertificateLabel = nullptr;
  QSlider* TrackBarFTPTimeout = nullptr;
  QLabel* TimeoutLabel = nullptr;
  QCheckBox* GetZIPFileFromHostCheckBox = nullptr;
  QListWidget* RxCheckListBox = nullptr;
  QPushButton* NewFormatButton = nullptr;
  QPushButton* EditFormatButton = nullptr;
  QPushButton* RemoveFormatButton = nullptr;

  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  // --- building (MirrorItemDialogPages.cpp) ---
  void Build();
  QWidget* BuildTop();
  QWidget* BuildRulePage();
  QWidget* BuildSchedulerPage();
  QWidget* BuildOptionsPage();
  QWidget* BuildExternalPage();
  QWidget* BuildZipPage();
  QWidget* BuildFtpPage();
  void Connect();

  // --- the whole window (MirrorItemDialog.cpp) ---
  TMirrorItem& Work() const { return Session.WorkItem(); }
  void UpdateForm();
  // Enables, visibility and labels from the working copy.
  void RefreshEnables();
  void RefreshLabels();
  // AddRule calls it to bring the rule page forward before selecting the new node.
  void ShowPage(QWidget* Page);
  void FocusOn(const TEditorFocus& Focus);
  // BrowseForSource treats an empty result as a cancelled choice and changes nothing.
  QString ChooseFolder(const QString& Caption, const QString& Current);
  QString ChooseFile(const QString& Caption, const QString& Filter);
  void OKButtonClick();
  void CancelButtonClick();
  // Cancel without closing: OnAccept hears of it, the item loses its editor.
  void CancelEditing();
  void WriteDays();

  // --- rule tree (MirrorItemDialogRules.cpp) ---
  void FillRuleTree();
  // Adds a top-level node that shows the rule's folder and carries the rule pointer.
  QTreeWidgetItem* AddRuleNode(TRule* Rule);
  // Adds a child node under RuleNode that shows the constraint's description and carries the
  // constraint pointer.
  QTreeWidgetItem* AddConstraintNode(QTreeWidgetItem* RuleNode, TRuleItem* Item);
  // Finds the top-level node that carries Rule by comparing the stored pointers, or returns null.
  QTreeWidgetItem* NodeOfRule(const TRule* Rule) const;
  // Maps the tree's current item to CurrentRule and CurrentConstraint, then refreshes the panels.
  void RuleTreeSelectionChanged();
  void ShowRuleState();
  void AddRule(bool Browse);
  void AddConstraint();
  void DeleteRule();
  void DeleteConstraint();
  void BrowseForSource();
  // TreeKeyAction decides, from the key and the current selection, which of the four tree commands
  // runs, if any.
  void TreeKey(TTreeKey Key);
  void RefreshConstraintNode();
  void TextEditLeft();

  // --- listing formats (MirrorItemDialogFormats.cpp) ---
  void FillFormats();
  TFormatItem* SelectedFormat() const;
  void FormatChecked(QListWidgetItem* Entry);
  void NewFormat();
  void EditFormat();
  void RemoveFormat();
  void OpenFormatEditor(TFormatItem* Target);
};

} // namespace tarnwall::app
