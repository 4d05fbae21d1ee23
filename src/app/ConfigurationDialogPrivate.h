// The configuration window's widgets and wiring, shared by its two source
// files (the first three pages and OK in ConfigurationDialog.cpp, the Network
// page in ConfigurationNetworkPage.cpp).
#pragma once

#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/ConfigurationDialog.h"
#include "config/Usefull.h"
#include "views/ConfigurationEditor.h"
#include "views/HostPaths.h"
#include "views/SpeedEstimate.h"

// These forward declarations keep the Qt widget headers out of this header; each source file
// includes the ones it uses.
class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace tarnwall::app {

// Holds the state shared by the dialog's two source files: the editor with its working copy,
// pointers to the widgets (owned by their Qt parents) and the Network page's estimate. Handlers
// connected with &Q as context reach this state through this.
struct TConfigurationDialog::TPrivate {
  TPrivate(TConfigurationDialog& Dialog, TConfiguration& Live, TMirrorItemList& Items, TUsefull& Store);

  // The dialog, used as the parent for choosers and as the context for connections.
  TConfigurationDialog& Q;
  TUsefull& Store;
  TMirrorItemList& Items;
  // The editor owns the working copy that Work() returns; the controls' handlers hold references
  // into it.
  TConfigurationEditor Editor;
  TConfiguration& Work() { return Editor.Work(); }

  // Each tab's index equals its TPage value.
  QTabWidget* Pages = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  // General
  QSpinBox* rxEditDelayStart = nullptr;
  QSlider* ThreadPriorityTrackBar = nullptr;
  QLabel* PriorityLabel = nullptr;
  QSpinBox* rxEditMaxThreads = nullptr;
  QCheckBox* StartWithWindowsCB = nullptr;
  QCheckBox* FormOnAppBar = nullptr;
  QCheckBox* CentreWindowsCheckBox = nullptr;
  QCheckBox* cbHeapCompaction = nullptr;
  QCheckBox* cbShowExceptions = nullptr;
  QCheckBox* cbEncryptSettings = nullptr;
  QCheckBox* cbMinimizeOnClose = nullptr;
  QCheckBox* cbAutoUpdateLog = nullptr;
  QCheckBox* cbRequireWriteAccess = nullptr;
  QCheckBox* cbSepConfig = nullptr;
  QSpinBox* rxLogThreshhold = nullptr;
  QCheckBox* LogCMHandlesCB = nullptr;
  QCheckBox* LogCMThreadCB = nullptr;
  QCheckBox* cbNotifyCompleted = nullptr;
  // Directories
  QLineEdit* LogFilePathEdit = nullptr;
  QLineEdit* TempDirEdit = nullptr;
  QLineEdit* ZipUtilityEdit = nullptr;
  QLineEdit* RegDatFileEdit = nullptr;
  // Internet settings
  QLineEdit* EMailAddressEdit = nullptr;
  QLineEdit* FTPTempFolderEdit = nullptr;
  // Network
  QCheckBox* cbSpeedChecking = nullptr;
  QGroupBox* SpeedCheckGroup = nullptr;
  QTreeWidget* tvDevices = nullptr;
  QPushButton* btnRefreshList = nullptr;
  QPushButton* btnScanScope = nullptr;
  QPushButton* btnAddUserDefinedName = nullptr;
  QPushButton* btnClearAll = nullptr;
  QGroupBox* LimitGroup = nullptr;
  QCheckBox* cbAllowTransfer = nullptr;
  QDoubleSpinBox* sedtThreshold = nullptr;
  QGroupBox* grpUnitOfMeasure = nullptr;
  QButtonGroup* UnitButtons = nullptr;
  QSpinBox* sedtTestTimeMax = nullptr;
  QPushButton* btnTestRate = nullptr;

  // Points into Work().SpeedLimit(). It is set to null before any step that may remove or rebuild
  // entries: rename, Clear all and refresh.
  TSpeedLimitInfo* selected = nullptr; // the entry of the selected node
  // Set on the Network page's first showing, so the device scan runs once per dialog.
  bool networkShown = false;
  // Handlers that check this flag skip writing back. ShowLimitControls saves and restores it, so
  // it can run inside another filling section.
  bool filling = false;                 // controls are being set from the data
  // When RefreshList clears the tree, clear() frees these items, so the list is emptied with it
  // rather than freed twice.
  std::vector<QTreeWidgetItem*> doomed; // removed names, deleted after their edit
  // Non-null while a measurement runs; resetting it joins the worker thread.
  std::unique_ptr<TSpeedEstimate> estimate;
  // Copied because the selection may change, or its entry go, before the result arrives.
  std::string estimateName; // the entry being measured
  QProgressDialog* estimateProgress = nullptr;
  // Polls the estimate every 100 ms on the GUI thread.
  QTimer estimateTimer;

  QWidget* BuildGeneralPage();
  QWidget* BuildDirectoriesPage();
  QWidget* BuildInternetPage();
  QWidget* BuildNetworkPage();
  void SetControls();
  void Ok();
  void ChooseFile(QLineEdit* Edit, const char* Suffix, const char* Filter, bool MustExist);
  void ChooseFolder(QLineEdit* Edit);
  QLineEdit* FieldEdit(TConfigField Field) const;

  // Network page
  void NetworkPageShown();
  void SetScope(int Scope);
  void RefreshList();
  void NodeSelected(QTreeWidgetItem* Node);
  void ShowLimitControls();
  void NodeEdited(QTreeWidgetItem* Node);
  void AddUserDefinedName();
  void DeleteDoomedNodes();
  void ClearAll();
  void TestRate();
  void PollEstimate();
  void StopEstimate();
};

} // namespace tarnwall::app
