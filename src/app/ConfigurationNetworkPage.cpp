// The configuration window's "Network" page: the devices with their speed
// limits and the transfer-rate estimate.
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ConfigurationDialogPrivate.h"
#include "platform/MessageBox.h"
#include "views/DeviceTree.h"

namespace tarnwall::app {

namespace {

// These are the same UTF-8 conversions as in the dialog's other source file.
QString Qs(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Each item keeps its text from before an edit under this role, because itemChanged reports only
// the new text. NodeEdited compares the two.
constexpr int OldTextRole = Qt::UserRole;

// Adds Nodes under Parent recursively. Only direct children of the top-level user-defined group
// can be renamed, and only when CanEditNode allows it for that name. Their own children, and nodes
// under any other group, stay read-only.
void AddNodes(QTreeWidgetItem* Parent, const std::vector<TDeviceNode>& Nodes, const TSpeedLimitCollection& Limits) {
  for (const TDeviceNode& node : Nodes) {
    auto* item = new QTreeWidgetItem(Parent, {Qs(node.Text), Qs(node.Detail)});
    item->setData(0, OldTextRole, Qs(node.Text));
    if (Parent->parent() == nullptr && Parent->text(0) == QString::fromUtf8(UserDefinedGroupText) &&
        CanEditNode(Limits, node.Text))
      item->setFlags(item->flags() | Qt::ItemIsEditable);
    AddNodes(item, node.Children, Limits);
  }
}

// Collects, depth first, the column-0 texts under Item. It skips Except itself but not Except's
// children. NodeEdited passes the edited node, so its new name is not counted against it.
void CollectTexts(QTreeWidgetItem* Item, const QTreeWidgetItem* Except, std::vector<std::string>& Texts) {
  if (Item != Except) Texts.push_back(S(Item->text(0)));
  for (int i = 0; i < Item->childCount(); ++i) CollectTexts(Item->child(i), Except, Texts);
}

} // namespace

// Builds the page's widgets and wiring only; the devices are scanned when the page is first shown.
// The speed-check box enables the whole device group. The limit controls write into the selected
// entry unless filling is set or nothing is selected.
QWidget* TConfigurationDialog::TPrivate::BuildNetworkPage() {
  auto* page = new QWidget;
  cbSpeedChecking = new QCheckBox(QStringLiteral("Perform speed check before commencing backup"), page);
  cbSpeedChecking->setObjectName(QStringLiteral("cbSpeedChecking"));
  SpeedCheckGroup = new QGroupBox(page);
  SpeedCheckGroup->setObjectName(QStringLiteral("SpeedCheckGroup"));
  // There is no filling check here: when SetControls sets the box, writing the value back changes
  // nothing.
  QObject::connect(cbSpeedChecking, &QCheckBox::toggled, &Q, [this](bool Checked) {
    Work().PerformSpeedCheck = Checked;
    SpeedCheckGroup->setEnabled(Checked);
  });

  tvDevices = new QTreeWidget(SpeedCheckGroup);
  tvDevices->setObjectName(QStringLiteral("tvDevices"));
  tvDevices->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Details")});
  // Renaming starts with the edit key, a click on the selected item or a double click, and works
  // only on items flagged editable.
  tvDevices->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked |
                             QAbstractItemView::DoubleClicked);
  tvDevices->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  tvDevices->setMinimumSize(420, 200);
  QObject::connect(tvDevices, &QTreeWidget::currentItemChanged, &Q,
                   [this](QTreeWidgetItem* Current) { NodeSelected(Current); });
  // itemChanged also fires when code calls setText or setData on an item. So only a column-0
  // change outside filling counts as the user's rename. The "User defined" detail in column 1 is
  // set inside filling anyway.
  QObject::connect(tvDevices, &QTreeWidget::itemChanged, &Q, [this](QTreeWidgetItem* Node, int Column) {
    if (Column == 0 && !filling) NodeEdited(Node);
  });

  btnRefreshList = new QPushButton(Qs(RefreshCaption(Work().LastScope)), SpeedCheckGroup);
  btnRefreshList->setObjectName(QStringLiteral("btnRefreshList"));
  QObject::connect(btnRefreshList, &QPushButton::clicked, &Q, [this] { RefreshList(); });
  btnScanScope = new QPushButton(QStringLiteral("Scan &scope"), SpeedCheckGroup);
  btnScanScope->setObjectName(QStringLiteral("btnScanScope"));
  auto* scopeMenu = new QMenu(btnScanScope);
  auto* scopes = new QActionGroup(scopeMenu);
  // There is one checkable action per scope, made exclusive by the action group. Each action
  // carries its scope in data(), so SetScope can tick the right one.
  for (int scope : {ssConnected, ssGlobal, ssRemembered}) {
    QAction* action = scopeMenu->addAction(Qs(ScanScopeName(scope)));
    action->setCheckable(true);
    action->setData(scope);
    scopes->addAction(action);
    QObject::connect(action, &QAction::triggered, &Q, [this, scope] { SetScope(scope); });
  }
  btnScanScope->setMenu(scopeMenu);
  btnAddUserDefinedName = new QPushButton(QStringLiteral("&Add name"), SpeedCheckGroup);
  btnAddUserDefinedName->setObjectName(QStringLiteral("btnAddUserDefinedName"));
  QObject::connect(btnAddUserDefinedName, &QPushButton::clicked, &Q, [this] { AddUserDefinedName(); });
  btnClearAll = new QPushButton(QStringLiteral("Clear all"), SpeedCheckGroup);
  btnClearAll->setObjectName(QStringLiteral("btnClearAll"));
  btnClearAll->hide();
  QObject::connect(btnClearAll, &QPushButton::clicked, &Q, [this] { ClearAll(); });

  LimitGroup = new QGroupBox(QStringLiteral("Speed limit of the selected device"), SpeedCheckGroup);
  LimitGroup->setObjectName(QStringLiteral("LimitGroup"));
  cbAllowTransfer = new QCheckBox(QStringLiteral("Allow transfer, if rate exceeds"), LimitGroup);
  cbAllowTransfer->setObjectName(QStringLiteral("cbAllowTransfer"));
  sedtThreshold = new QDoubleSpinBox(LimitGroup);
  sedtThreshold->setObjectName(QStringLiteral("sedtThreshold"));
  sedtThreshold->setRange(0, 1e12);
  sedtThreshold->setDecimals(2);
  grpUnitOfMeasure = new QGroupBox(LimitGroup);
  grpUnitOfMeasure->setObjectName(QStringLiteral("grpUnitOfMeasure"));
  UnitButtons = new QButtonGroup(grpUnitOfMeasure);
  auto* units = new QHBoxLayout(grpUnitOfMeasure);
  // unitNames is indexed by the unit value, which is also the button's id. This relies on suBytes,
  // suKilobytes and suMegabytes being 0, 1 and 2.
  const char* unitNames[] = {"Bytes", "K-Bytes", "M-Bytes"};
  for (int unit : {suBytes, suKilobytes, suMegabytes}) {
    auto* radio = new QRadioButton(QString::fromUtf8(unitNames[unit]), grpUnitOfMeasure);
    UnitButtons->addButton(radio, unit);
    units->addWidget(radio);
  }
  sedtTestTimeMax = new QSpinBox(LimitGroup);
  sedtTestTimeMax->setObjectName(QStringLiteral("sedtTestTimeMax"));
  sedtTestTimeMax->setRange(0, 60);
  btnTestRate = new QPushButton(QStringLiteral("&Estimate transfer rate"), SpeedCheckGroup);
  btnTestRate->setObjectName(QStringLiteral("btnTestRate"));
  QObject::connect(btnTestRate, &QPushButton::clicked, &Q, [this] { TestRate(); });

  // Allowing transfer changes which value controls LimitControlState enables, so the controls are
  // redrawn.
  QObject::connect(cbAllowTransfer, &QCheckBox::toggled, &Q, [this](bool Checked) {
    if (filling || selected == nullptr) return;
    selected->ObeyLimit = Checked;
    ShowLimitControls();
  });
  QObject::connect(sedtThreshold, &QDoubleSpinBox::valueChanged, &Q, [this](double Value) {
    if (!filling && selected != nullptr) selected->Threshold = Value;
  });
  // idToggled fires for the button switched off as well as for the one switched on; only the one
  // switched on writes the unit.
  QObject::connect(UnitButtons, &QButtonGroup::idToggled, &Q, [this](int Id, bool Checked) {
    if (Checked && !filling && selected != nullptr) selected->Units = static_cast<TSpeedUnit>(Id);
  });
  QObject::connect(sedtTestTimeMax, &QSpinBox::valueChanged, &Q, [this](int Value) {
    if (!filling && selected != nullptr) selected->TestPeriod = Value;
  });

  auto* limits = new QGridLayout(LimitGroup);
  limits->addWidget(cbAllowTransfer, 0, 0);
  limits->addWidget(sedtThreshold, 0, 1);
  limits->addWidget(grpUnitOfMeasure, 1, 0, 1, 3);
  limits->addWidget(new QLabel(QStringLiteral("Test for")), 2, 0, Qt::AlignRight);
  limits->addWidget(sedtTestTimeMax, 2, 1);
  limits->addWidget(new QLabel(QStringLiteral("seconds")), 2, 2);
  limits->setColumnStretch(3, 1);

  auto* side = new QVBoxLayout;
  side->addWidget(btnRefreshList);
  side->addWidget(btnScanScope);
  side->addWidget(btnAddUserDefinedName);
  side->addWidget(btnClearAll);
  side->addStretch(1);
  side->addWidget(btnTestRate);
  auto* grid = new QGridLayout(SpeedCheckGroup);
  grid->addWidget(new QLabel(QStringLiteral("Available devices")), 0, 0);
  grid->addWidget(tvDevices, 1, 0);
  grid->addLayout(side, 1, 1);
  grid->addWidget(LimitGroup, 2, 0, 1, 2);
  grid->setRowStretch(1, 1);

  auto* layout = new QVBoxLayout(page);
  layout->addWidget(cbSpeedChecking);
  layout->addWidget(SpeedCheckGroup, 1);

  // The progress runs in tenths of a second and is polled every 100 ms.
  estimateTimer.setInterval(100);
  QObject::connect(&estimateTimer, &QTimer::timeout, &Q, [this] { PollEstimate(); });
  // With nothing selected yet, the limit controls start in their empty state.
  ShowLimitControls();
  return page;
}

// Runs once per dialog. SetScope ticks the saved scope's menu entry before the scan. Selecting the
// first top-level item then fills the limit controls through currentItemChanged. RefreshList sets
// and restores its own wait cursor, which nests inside this one.
void TConfigurationDialog::TPrivate::NetworkPageShown() {
  if (networkShown) return;
  networkShown = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  SetScope(Work().LastScope);
  RefreshList();
  if (tvDevices->topLevelItemCount() > 0) tvDevices->setCurrentItem(tvDevices->topLevelItem(0));
  QApplication::restoreOverrideCursor();
}

void TConfigurationDialog::TPrivate::SetScope(int Scope) {
  // The working copy keeps the normalised scope, which also picks the ticked action and the
  // refresh button's caption.
  Scope = NormalScanScope(Scope);
  Work().LastScope = Scope;
  for (QAction* action : btnScanScope->menu()->actions()) action->setChecked(action->data().toInt() == Scope);
  btnRefreshList->setText(Qs(RefreshCaption(Scope)));
}

// Scans the devices and rebuilds the tree for the current scope. filling stays set while items are
// created, so itemChanged does not treat them as renames. The selection is dropped first because
// every item goes. Afterwards the limit controls are refilled from whichever item is current.
void TConfigurationDialog::TPrivate::RefreshList() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TDeviceScan scan;
  ScanDevices(scan);
  const std::vector<TDeviceNode> tree = BuildDeviceTree(scan, Work().LastScope, Work().SpeedLimit(), Items);
  filling = true;
  selected = nullptr;
  doomed.clear(); // cleared with the tree
  tvDevices->clear();
  // Top-level groups are never made editable; AddNodes decides for their children.
  for (const TDeviceNode& group : tree) {
    auto* top = new QTreeWidgetItem(tvDevices, {Qs(group.Text), Qs(group.Detail)});
    top->setData(0, OldTextRole, Qs(group.Text));
    AddNodes(top, group.Children, Work().SpeedLimit());
  }
  tvDevices->expandAll();
  filling = false;
  NodeSelected(tvDevices->currentItem());
  QApplication::restoreOverrideCursor();
}

// Looks up the speed-limit entry for the node's text. If the lookup throws, the error is shown in
// a message box and nothing stays selected. Either way, the limit controls are refreshed.
void TConfigurationDialog::TPrivate::NodeSelected(QTreeWidgetItem* Node) {
  selected = nullptr;
  if (Node != nullptr) {
    try {
      selected = EntryForNode(Work().SpeedLimit(), S(Node->text(0)));
    } catch (const std::exception& e) {
      platform::ShowMessageBox(e.what(), "Configuration", platform::mbOK, platform::miError);
    }
  }
  ShowLimitControls();
}

// Sets the limit controls from the selected entry without writing back. filling is restored rather
// than cleared, so a caller that was already filling stays so. With nothing selected, only the
// check box and the threshold are reset; the unit and test period keep what they showed.
void TConfigurationDialog::TPrivate::ShowLimitControls() {
  const bool wasFilling = filling;
  filling = true;
  const TLimitControlState state = LimitControlState(selected);
  LimitGroup->setEnabled(state.Group);
  sedtThreshold->setEnabled(state.Values);
  grpUnitOfMeasure->setEnabled(state.Values);
  sedtTestTimeMax->setEnabled(state.Values);
  if (selected != nullptr) {
    cbAllowTransfer->setChecked(selected->ObeyLimit);
    sedtThreshold->setValue(selected->Threshold);
    if (QAbstractButton* unit = UnitButtons->button(selected->Units)) unit->setChecked(true);
    sedtTestTimeMax->setValue(selected->TestPeriod);
  } else {
    cbAllowTransfer->setChecked(false);
    sedtThreshold->setValue(0);
  }
  filling = wasFilling;
}

// Runs after the user commits a rename in column 0. An unchanged text is ignored. The tree's other
// names are passed to RenameUserDefined, whose result decides what happens to the node. A kept
// node shows text and takes it as its OldTextRole, so the next edit compares against this name.
void TConfigurationDialog::TPrivate::NodeEdited(QTreeWidgetItem* Node) {
  const std::string oldText = S(Node->data(0, OldTextRole).toString());
  std::string text = S(Node->text(0));
  if (text == oldText) return;
  std::vector<std::string> others;
  for (int i = 0; i < tvDevices->topLevelItemCount(); ++i) CollectTexts(tvDevices->topLevelItem(i), Node, others);
  selected = nullptr; // the entry may go
  const TRenameResult result = RenameUserDefined(Work().SpeedLimit(), oldText, text, others);
  filling = true;
  if (result == TRenameResult::Removed) {
    // The tree is still inside this item's change: it goes once that is over.
    Node->setHidden(true);
    doomed.push_back(Node);
    // A zero-delay single shot runs after the current event has been handled.
    QTimer::singleShot(0, &Q, [this] { DeleteDoomedNodes(); });
  } else {
    Node->setText(0, Qs(text));
    Node->setData(0, OldTextRole, Qs(text));
    // Only a Renamed result marks the detail column.
    if (result == TRenameResult::Renamed) Node->setText(1, QStringLiteral("User defined"));
  }
  filling = false;
  NodeSelected(tvDevices->currentItem());
}

// Frees the hidden nodes. Deleting an item removes it from the tree and may move the current item,
// so the limit controls are refilled.
void TConfigurationDialog::TPrivate::DeleteDoomedNodes() {
  filling = true;
  for (QTreeWidgetItem* node : doomed) delete node;
  doomed.clear();
  filling = false;
  NodeSelected(tvDevices->currentItem());
}

// Adds a placeholder name under the user-defined group and opens its editor, creating the group
// when the scan produced none. Committing the edit comes back through itemChanged to NodeEdited,
// with the placeholder as the old text.
void TConfigurationDialog::TPrivate::AddUserDefinedName() {
  QTreeWidgetItem* group = nullptr;
  for (int i = 0; i < tvDevices->topLevelItemCount() && group == nullptr; ++i)
    if (tvDevices->topLevelItem(i)->text(0) == QString::fromUtf8(UserDefinedGroupText))
      group = tvDevices->topLevelItem(i);
  filling = true;
  if (group == nullptr) {
    group = new QTreeWidgetItem(tvDevices, {QString::fromUtf8(UserDefinedGroupText)});
    group->setData(0, OldTextRole, group->text(0));
  }
  auto* node = new QTreeWidgetItem(group, {QString::fromUtf8(NewUserDefinedText)});
  node->setData(0, OldTextRole, node->text(0));
  node->setFlags(node->flags() | Qt::ItemIsEditable);
  filling = false;
  group->setExpanded(true);
  tvDevices->setCurrentItem(node);
  tvDevices->editItem(node, 0);
}

// selected is dropped first, since the entries may go. The tree is rebuilt only when
// ClearAllLimits reports a change.
void TConfigurationDialog::TPrivate::ClearAll() {
  selected = nullptr;
  if (ClearAllLimits(Work().SpeedLimit())) RefreshList();
  NodeSelected(tvDevices->currentItem());
}

// Starts a measurement for the selected entry unless one is already running or
// CheckEstimateSelection refuses. The e-mail address is copied into the measuring function, which
// runs on the worker while the working copy may still change. The progress maximum is ten per
// second, at least 1: 5 seconds gives 50 and 0 seconds gives 1. The window appears at once and
// stays open at its maximum, since auto close and auto reset are off, until StopEstimate deletes
// it.
void TConfigurationDialog::TPrivate::TestRate() {
  if (estimate) return;
  if (!CheckEstimateSelection(selected)) return;
  const int seconds = sedtTestTimeMax->value();
  estimateName = selected->Name;
  // An FTP entry whose item logs in with the e-mail address uses the one typed here.
  estimate = std::make_unique<TSpeedEstimate>(
      *selected, seconds,
      [Email = Work().EmailAddress](const TSpeedLimitInfo& E, int S, const TSpeedMeasureControl* C) {
        return MeasureSpeed(E, S, C, Email);
      });
  estimateProgress = new QProgressDialog(QStringLiteral("Estimating the transfer rate of %1 ...").arg(Qs(estimateName)),
                                         QStringLiteral("Cancel"), 0, std::max(1, seconds * 10), &Q);
  estimateProgress->setObjectName(QStringLiteral("EstimateProgress"));
  estimateProgress->setWindowTitle(QStringLiteral("Estimate transfer rate"));
  estimateProgress->setWindowModality(Qt::WindowModal);
  estimateProgress->setAutoClose(false);
  estimateProgress->setAutoReset(false);
  estimateProgress->setMinimumDuration(0);
  QObject::connect(estimateProgress, &QProgressDialog::canceled, &Q, [this] {
    if (estimate) estimate->Cancel();
  });
  estimateProgress->show();
  estimateTimer.start();
}

// Each tick forwards a Cancel click to the worker. Unless cancelled, it moves the bar to the
// elapsed time, capped at the maximum: 3.27 s of a 5 s test shows 32 of 50, and 6.2 s shows 50.
// Once the worker reports Finished, the result is collected and the worker and window are torn
// down. ApplyEstimate then stores the result into the entry named when the test started, and the
// controls are refreshed when it returns true.
void TConfigurationDialog::TPrivate::PollEstimate() {
  if (!estimate) return;
  if (estimateProgress != nullptr && estimateProgress->wasCanceled()) estimate->Cancel();
  if (estimateProgress != nullptr && !estimateProgress->wasCanceled())
    estimateProgress->setValue(std::min(estimateProgress->maximum(), static_cast<int>(estimate->Elapsed() * 10)));
  if (!estimate->Finished()) return;
  const TSpeedEstimate::TResult result = estimate->Wait();
  StopEstimate();
  if (ApplyEstimate(Work().SpeedLimit(), estimateName, result)) ShowLimitControls();
}

// OK, Cancel, the destructor and PollEstimate call this; with nothing running it only stops the
// timer. Cancel is sent before the reset, and the reset joins the worker.
void TConfigurationDialog::TPrivate::StopEstimate() {
  estimateTimer.stop();
  if (estimate) {
    estimate->Cancel();
    estimate.reset(); // joins the worker
  }
  if (estimateProgress != nullptr) {
    // Never called from the progress window's own signals (it only cancels).
    delete estimateProgress;
    estimateProgress = nullptr;
  }
}

} // namespace tarnwall::app
