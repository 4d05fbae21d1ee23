/*
 * The main window keeps one QStandardItemModel of backup items, shown either by a details tree
 * view or by an icon list view; both share one selection model. Named actions are shared by the
 * menus, toolbar, pop-up menu and tray menu, and are looked up by object name. The window owns the
 * shell and gives itself to it as the view, and the shell calls back with status, volume prompts,
 * run results and ticks. Each row reaches its item through an ID stored on its first cell, while
 * the item points back at that cell. The filling_ flag marks the window's own model edits so they
 * are not taken as user renames or sorted row by row. Editors are tracked through QPointer and
 * freed once they finish. Exit asks the shell first and then quits the event loop.
 */
#include "app/MainForm.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#ifdef TARNWALL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#endif
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "app/ActivityForm.h"
#include "app/ConfigurationDialog.h"
#include "app/Help.h"
#include "app/Icons.h"
#include "app/InsertVolumeForm.h"
#include "app/Launcher.h"
#include "app/MirrorItemDialog.h"
#include "app/RestoreForm.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "views/FormPlacement.h"
#include "views/ToolbarLayout.h"
#include "views/WindowLife.h"

#ifndef TARNWALL_VERSION
// The version shown in the About box when the build supplies none.
#define TARNWALL_VERSION "0.0"
#endif

namespace tarnwall::app {

namespace {

// Column 0 of each row stores the item's ID here; ItemOfRow finds the item by it.
constexpr int IdRole = Qt::UserRole + 1;
// The state image shown on the row, with -1 for none. RefreshRow compares against it to skip
// redrawing an unchanged icon.
constexpr int StateRole = Qt::UserRole + 2;
// Used as the window's object name and as the key for its saved position and toolbar layout.
const char* const FormName = "MirrorMainForm";

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

// A row's picture: the state image (16 pixels) left of the item image, 32
// pixels in the large icon style and 16 otherwise. A missing picture leaves
// its place empty.
QIcon RowIcon(int State, bool Large) {
  // Static cache keyed by (state, large), kept for the whole program run. A null icon is cached
  // too, so a missing picture is looked up only once per key.
  static std::map<std::pair<int, bool>, QIcon> cache;
  const auto key = std::make_pair(State, Large);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  const int itemSize = Large ? 32 : 16;
  const QPixmap item = AppPixmap(Large ? QStringLiteral("LISTVIEW_LARGE") : QStringLiteral("LISTVIEW_SMALL"), itemSize);
  // State -1 draws no state picture. Any other value indexes StateImageNames, so it must be within
  // that list.
  const QPixmap state = State >= 0 ? AppPixmap(Q(StateImageNames()[static_cast<std::size_t>(State)]), 16) : QPixmap();
  QIcon icon;
  if (!item.isNull() || !state.isNull()) {
    // For example, when large the canvas is 48x32: the state picture sits at (0,16) in the
    // bottom-left 16x16, and the item picture at (16,0) at 32x32. When small it is 32x16, with
    // both at 16 pixels. These sizes match the icon sizes ApplyStyle sets.
    QPixmap canvas(16 + itemSize, itemSize);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    if (!state.isNull()) painter.drawPixmap(QRect(0, itemSize - 16, 16, 16), state);
    if (!item.isNull()) painter.drawPixmap(QRect(16, 0, itemSize, itemSize), item);
    painter.end();
    icon = QIcon(canvas);
  }
  cache.emplace(key, icon);
  return icon;
}

// Centres Widget over a point (the pointer's by default) inside the screen's
// free area.
void CentreOverMouse(QWidget& Widget, std::optional<QPoint> Centre = std::nullopt) {
  const QPoint point = Centre.value_or(QCursor::pos());
  // Uses the screen under the point, falls back to the primary screen, and leaves the widget where
  // it is if there is no screen.
  QScreen* screen = QGuiApplication::screenAt(point);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  TScreenInfo info;
  // The extent is measured from 0: a free area spanning x 0..1919 gives Width 1920.
  info.Width = area.right() + 1;
  info.Height = area.bottom() + 1;
  info.PointerX = point.x();
  info.PointerY = point.y();
  const QSize size = Widget.size();
  TFormGeometry form{Widget.x(), Widget.y(), size.width(), size.height()};
  CentreFormOverMouse(form, info);
  // The result is clamped so the widget never starts left of or above the free area, for example
  // past a panel docked on the left.
  Widget.move(std::max(form.Left, area.left()), std::max(form.Top, area.top()));
}

// The freedesktop notification service on the session bus; false when there
// is none (no bus, no service, or Qt without D-Bus). Urgency: 1 normal,
// 2 critical. The call does not wait for the answer.
bool SendDesktopNotification(const QString& Title, const QString& Text, int Urgency) {
#ifdef TARNWALL_HAVE_DBUS
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  // The service counts if it is running now or if the bus can start it on demand. If neither reply
  // is valid and positive, the function gives up.
  const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(service);
  const QDBusReply<QStringList> activatable = bus.call(
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")));
  if (!(registered.isValid() && registered.value()) &&
      !(activatable.isValid() && activatable.value().contains(service)))
    return false;
  QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"), service,
                                                     QStringLiteral("Notify"));
  QVariantMap hints;
  // The urgency hint is sent as a byte.
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(Urgency)));
  // Notify's arguments in order: application name, id 0 (a new notification rather than a
  // replacement), no icon, summary, body, no actions, hints, and timeout -1 (the server's
  // default).
  call << QStringLiteral("Tarnwall") << 0u << QString() << Title << Text << QStringList() << hints << -1;
  // send only queues the message; true does not mean the notification was shown.
  return bus.send(call);
#else
  (void)Title;
  (void)Text;
  (void)Urgency;
  return false;
#endif
}

} // namespace

TMirrorMainForm::TMirrorMainForm(TCommon& Common, QWidget* Parent) : QMainWindow(Parent) {
  setObjectName(QString::fromLatin1(FormName));
  setWindowTitle(QStringLiteral("Tarnwall"));
  // The shell takes this window as its view. Everything below that touches shell_ depends on this
  // line running first.
  shell_ = std::make_unique<TShell>(Common, *this);
  notifier_ = std::make_unique<TExceptionNotifier>();
  // Unhandled Exception objects now reach UnhandledHandler; the destructor removes the same
  // handler before the shell goes.
  notifier_->AddDerivedInterest(UnhandledHandler(), {"Exception"});
  // Run control over the shell's copy manager, used through Runs() by commands and control states.
  runs_ = std::make_unique<TCopyManagerRunControl>(*shell_->CopyManager);
  DefaultListColumns(columns_);
  CreateList();
  // Menus, toolbar and tray find their actions by object name, so the actions must exist before
  // them. CreateList's ApplyStyle runs before this, and its lookup of a checked button finds
  // nothing yet.
  CreateActions();
  CreateMenus();
  CreateToolbar();
  CreateTray();

  statusPanel_ = new QLabel(this);
  auto* first = new QLabel(QStringLiteral("Status"), this);
  first->setFixedWidth(50);
  statusPanel_->setMinimumWidth(400);
  statusBar()->addWidget(first);
  statusBar()->addWidget(statusPanel_, 1);
  overall_ = new QProgressBar(this);
  // Hidden until Ticked reports a percentage of 0 or more.
  overall_->setObjectName(QStringLiteral("OverallProgress"));
  overall_->setRange(0, 100);
  overall_->setMaximumWidth(220);
  overall_->setVisible(false);
  statusBar()->addPermanentWidget(overall_);
  resize(1100, 520);
  // Depends on model_, stack_ and emptyHint_, all made by CreateList.
  RefreshEmptyHint();
}

TMirrorMainForm::~TMirrorMainForm() {
  try {
    TUsefull& store = shell_->Common.Helper;
    // The window's own geometry is saved through the helper. A store error skips both this and the
    // toolbar state.
    TFormPosition position{FormName, x(), y(), width(), height()};
    store.SaveFormPosition(position);
    // The toolbar's place beside it, in Qt's own form.
    const QByteArray toolbars = saveState();
    platform::TRegistry registry(store.RootKey());
    WriteToolbarLayout(registry, FormName, std::vector<uint8_t>(toolbars.begin(), toolbars.end()));
  } catch (const std::exception&) {
    // The place is a convenience.
  }
  // Editors and the prompt are children: they go now, while the shell they
  // report to still exists.
  const std::vector<TMirrorItemDialog*> editors = Editors(); // each deletion edits editors_
  for (TMirrorItemDialog* editor : editors) delete editor;
  // volumePrompt_ is a QPointer, so a prompt already freed gives null here and the delete does
  // nothing.
  delete volumePrompt_.data();
  // Detach only when ShowActivity attached the adapter, which happens only when AutoRefreshLog was
  // on.
  if (activity_ && activityAttached_) shell_->CopyManager->Detach(&activity_->Adapter());
  activity_.reset();
  // The handler is removed before the shell is reset, since the handler reaches the shell's logger
  // and configuration.
  notifier_->RemoveDerivedInterest(UnhandledHandler(), {"Exception"});
  // After this, handlers for editors destroyed later see a null shell_ and return early.
  shell_.reset();
}

TExceptionHandler TMirrorMainForm::UnhandledHandler() {
  // Owner and Id are the same each time this is called, so the registration and the later removal
  // describe the same handler.
  TExceptionHandler handler;
  handler.Owner = this;
  handler.Id = 1;
  handler.Handle = [this](TExceptionNotifier*, const Exception& E) {
    // The message is always logged; a box is shown only when ShowUnhandledException is set. The
    // handler returns true in both cases.
    shell_->Common.Logger.AppendTypedEntry(nullptr, "Unhandeled Execption: " + E.Message(), TLogMessageType::lmtError);
    if (shell_->Configuration.ShowUnhandledException)
      platform::ShowMessageBox(E.Message(), "Tarnwall", platform::mbOK, platform::miError);
    return true;
  };
  return handler;
}

void TMirrorMainForm::HandleUnhandled(const std::exception& E) {
  // A std::exception that is not an Exception is wrapped using its what() text, so both kinds
  // reach the notifier the same way.
  if (const auto* own = dynamic_cast<const Exception*>(&E))
    notifier_->HandleException(*own);
  else
    notifier_->HandleException(Exception(E.what()));
}

// --- construction ---

QAction* TMirrorMainForm::NewAction(const char* Name, const QString& Text, void (TMirrorMainForm::*Slot)()) {
  // The action is a child of the window, which is how Action() finds it by name. With a null Slot
  // it is either connected by a lambda in CreateActions or read for its checked state.
  auto* action = new QAction(Text, this);
  action->setObjectName(QString::fromLatin1(Name));
  if (Slot != nullptr) connect(action, &QAction::triggered, this, Slot);
  return action;
}

void TMirrorMainForm::CreateList() {
  // The model is created with ListColumnCount columns; rows are added by AddListRow.
  model_ = new QStandardItemModel(0, ListColumnCount, this);
  QStringList headers;
  for (const std::string& caption : ListColumnCaptions()) headers << Q(caption);
  model_->setHorizontalHeaderLabels(headers);
  model_->horizontalHeaderItem(lcStatus)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // itemChanged also fires for the window's own setText, setIcon and setData calls. RowRenamed
  // ignores those through filling_ and its column check.
  connect(model_, &QStandardItemModel::itemChanged, this, &TMirrorMainForm::RowRenamed);

  details_ = new QTreeView(this);
  details_->setObjectName(QStringLiteral("MirrorListView"));
  details_->setModel(model_);
  details_->setRootIsDecorated(false);
  details_->setUniformRowHeights(true);
  details_->setAllColumnsShowFocus(true);
  details_->header()->setStretchLastSection(false);
  details_->header()->setSectionsClickable(false);

  icons_ = new QListView(this);
  icons_->setObjectName(QStringLiteral("MirrorIconView"));
  icons_->setModel(model_);
  // The icon view shares the details view's selection model. The selection survives a style
  // switch, and SelectedItems reads it from the details view in every style.
  icons_->setSelectionModel(details_->selectionModel());

  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(details_), static_cast<QAbstractItemView*>(icons_)}) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Editing starts only from F2 or from clicking an already selected row. AddListRow makes only
    // the description cell editable.
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter turns Enter, Insert and Delete into commands; see eventFilter.
    view->installEventFilter(this);
    connect(view, &QAbstractItemView::doubleClicked, this, [this] { EditSelectedItems(); });
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& At) {
      // The enabled states are brought up to date before the menu opens, so they match the current
      // selection and runs.
      RefreshControls();
      popup_->exec(view->viewport()->mapToGlobal(At));
    });
  }
  connect(details_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { RefreshControls(); });

  stack_ = new QStackedWidget(this);
  stack_->addWidget(details_);
  stack_->addWidget(icons_);
  // The list stays hidden until showEvent, which first runs the shell's activation.
  stack_->setVisible(false); // until the first activation
  setCentralWidget(stack_);
  // Over the pages, not one of them: the keys still reach the list.
  emptyHint_ = new QLabel(QString::fromUtf8(EmptyListHintText), stack_);
  emptyHint_->setObjectName(QStringLiteral("EmptyListHint"));
  emptyHint_->setAlignment(Qt::AlignCenter);
  emptyHint_->setEnabled(false); // the palette's quiet text
  // Clicks pass through the hint to the page underneath.
  emptyHint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack_->installEventFilter(this);
  // The hint follows the row count after every insert, removal and reset.
  for (auto signal : {&QStandardItemModel::rowsInserted, &QStandardItemModel::rowsRemoved})
    connect(model_, signal, this, [this] { RefreshEmptyHint(); });
  connect(model_, &QStandardItemModel::modelReset, this, [this] { RefreshEmptyHint(); });
  ApplyColumns();
  // The window starts in the large icon style; Start and ConfigurationApplied may switch it.
  ApplyStyle(vsIcon);
}

void TMirrorMainForm::CreateActions() {
  using F = TMirrorMainForm;
  // Menus.
  NewAction("MenuPreviewItemsNow", QStringLiteral("&Preview item(s) now"), nullptr);
  NewAction("MenuEditRunItemNow", QStringLiteral("&Run item(s) now"), nullptr);
  NewAction("MenuEditStopItem", QStringLiteral("&Stop item(s)"), &F::StopSelected);
  NewAction("Exit1", QStringLiteral("E&xit"), &F::ExitProgram);
  NewAction("MenuEditInsertItem", QStringLiteral("&Insert item ..."), &F::NewItem);
  NewAction("EditSelectedItem", QStringLiteral("&Edit item ..."), &F::EditSelectedItems);
  NewAction("MenuEditDeleteItem", QStringLiteral("&Delete item"), &F::DeleteSelectedItems);
  NewAction("PriorityLow", QStringLiteral("&Low"), nullptr)->setCheckable(true);
  NewAction("PriorityNormal", QStringLiteral("&Normal"), nullptr)->setCheckable(true);
  NewAction("mnuDuplicate", QStringLiteral("&Duplicate item ..."), &F::DuplicateItem);
  NewAction("Checkallrules1", QStringLiteral("Check all rules"), &F::CheckAllRules);
  NewAction("Options1", QStringLiteral("&Configuration ..."), &F::ShowConfiguration)
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F2));
  NewAction("RestoreQZSettings", QStringLiteral("&Restore settings from file"), &F::RestoreSettings);
  NewAction("MenuEditViewContents", QStringLiteral("&Item Contents"), &F::ViewContents);
  NewAction("MenuEditRestoreItem", QStringLiteral("Res&tore ..."), &F::RestoreSelected);
  NewAction("Debugform1", QStringLiteral("&Latest activity ..."), &F::ShowActivity);
  NewAction("Stresscopymanager1", QStringLiteral("&Stress copy manager"), nullptr)->setCheckable(true);
  NewAction("Deletebackupfiles1", QStringLiteral("&Delete backup files"), nullptr)->setCheckable(true);
  NewAction("Contents1", QStringLiteral("&Contents"), nullptr);
  NewAction("About1", QStringLiteral("&About"), &F::ShowAbout);
  // Toolbar.
  NewAction("NewItemButton", QStringLiteral("Insert item"), &F::NewItem);
  NewAction("DeleteItemButton", QStringLiteral("Delete item"), &F::DeleteSelectedItems);
  NewAction("ConfigurationButton", QStringLiteral("Edit configuration"), &F::ShowConfiguration);
  NewAction("ShowLargeIcons", QStringLiteral("Large icons"), nullptr);
  NewAction("ShowDetailsList", QStringLiteral("Details"), nullptr);
  NewAction("ShowSmallIcon", QStringLiteral("Small icons"), nullptr);
  NewAction("ShowSmallList", QStringLiteral("List"), nullptr);
  NewAction("RunItemNow", QStringLiteral("Run selected item(s) now"), nullptr);
  NewAction("EditItemButton", QStringLiteral("Edit selected item"), &F::EditSelectedItems);
  NewAction("ShowActivityButton", QStringLiteral("Show activity log"), &F::ShowActivity);
  NewAction("PreviewItemNow", QStringLiteral("Preview selected item(s) "), nullptr);
  NewAction("StopItemNow", QStringLiteral("Stop selected item(s)"), &F::StopSelected);
  // Pop-up menu.
  NewAction("PreviewPopup", QStringLiteral("&Preview"), nullptr);
  NewAction("RunPopup", QStringLiteral("&Run"), nullptr);
  NewAction("StopPopup", QStringLiteral("&Stop"), &F::StopSelected);
  NewAction("DeleteItemPopup", QStringLiteral("&Delete item"), &F::DeleteSelectedItems);
  NewAction("ViewContentsPopup", QStringLiteral("&View contents"), &F::ViewContents);
  NewAction("RestoreItemPopup", QStringLiteral("Res&tore ..."), &F::RestoreSelected);
  NewAction("ItemPropertiesPopup", QStringLiteral("&Properties ..."), &F::EditSelectedItems);
  // Tray.
  NewAction("SystemTrayShow", QStringLiteral("&Show"), &F::ShowFromTray);
  NewAction("SystemTrayExit", QStringLiteral("E&xit"), &F::ExitProgram);

  // Each run or preview command has a menu, toolbar and pop-up entry sharing one handler; true
  // means preview only.
  for (const char* name : {"MenuEditRunItemNow", "RunItemNow", "RunPopup"})
    connect(Action(QString::fromLatin1(name)), &QAction::triggered, this, [this] { RunSelected(false); });
  for (const char* name : {"MenuPreviewItemsNow", "PreviewItemNow", "PreviewPopup"})
    connect(Action(QString::fromLatin1(name)), &QAction::triggered, this, [this] { RunSelected(true); });
  connect(Action(QStringLiteral("PriorityLow")), &QAction::triggered, this, [this] { SetPriority(true); });
  connect(Action(QStringLiteral("PriorityNormal")), &QAction::triggered, this, [this] { SetPriority(false); });
  connect(Action(QStringLiteral("Contents1")), &QAction::triggered, this, [this] { ShowHelp(this); });

  // The group makes the four style buttons mutually exclusive; ApplyStyle checks the one that
  // matches.
  styleGroup_ = new QActionGroup(this);
  const std::pair<const char*, TViewStyle> styles[] = {{"ShowLargeIcons", vsIcon},
                                                       {"ShowSmallIcon", vsSmallIcon},
                                                       {"ShowSmallList", vsList},
                                                       {"ShowDetailsList", vsReport}};
  for (const auto& [name, style] : styles) {
    QAction* action = Action(QString::fromLatin1(name));
    action->setCheckable(true);
    styleGroup_->addAction(action);
    // The init-capture copies the structured binding, which a lambda cannot capture directly here.
    connect(action, &QAction::triggered, this, [this, style = style] { SetViewStyle(style); });
  }

  // F1: the manual at this window.
  auto* help = new QAction(this);
  help->setShortcut(QKeySequence::HelpContents);
  help->setShortcutContext(Qt::WindowShortcut);
  connect(help, &QAction::triggered, this, [this] { ShowHelp(this, QStringLiteral("main-window")); });
  addAction(help);
}

// Searches children recursively and returns null for an unknown name. Callers use it directly,
// without a null check, for names made in CreateActions.
QAction* TMirrorMainForm::Action(const QString& Name) const { return findChild<QAction*>(Name); }

void TMirrorMainForm::CreateMenus() {
  // A null name in the list adds a separator.
  auto add = [this](QMenu* Menu, std::initializer_list<const char*> Names) {
    for (const char* name : Names) {
      if (name == nullptr)
        Menu->addSeparator();
      else
        Menu->addAction(Action(QString::fromLatin1(name)));
    }
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  add(file, {"MenuPreviewItemsNow", "MenuEditRunItemNow", "MenuEditStopItem", nullptr, "Exit1"});
  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  // The Edit menu ends in a separator here, and the Priority submenu follows it before the
  // remaining entries.
  add(edit, {"MenuEditInsertItem", "EditSelectedItem", "MenuEditDeleteItem", nullptr});
  QMenu* priority = edit->addMenu(QStringLiteral("&Tarnwall Priority"));
  priority->setObjectName(QStringLiteral("PrioritySubMenu"));
  add(priority, {"PriorityLow", "PriorityNormal"});
  add(edit, {"mnuDuplicate", "Checkallrules1", nullptr, "Options1", "RestoreQZSettings"});
  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  add(view, {"MenuEditViewContents", "MenuEditRestoreItem", "Debugform1"});
  testMenu_ = menuBar()->addMenu(QStringLiteral("&Test"));
  testMenu_->setObjectName(QStringLiteral("Test1"));
  add(testMenu_, {"Stresscopymanager1", "Deletebackupfiles1"});
  // The Test menu is built but kept hidden. Its two checkable actions still drive the stress loop
  // in Ticked.
  testMenu_->menuAction()->setVisible(false);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  add(help, {"Contents1", "About1"});

  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("ItemPopupMenu"));
  add(popup_, {"PreviewPopup", "RunPopup", "StopPopup", nullptr, "DeleteItemPopup", "ViewContentsPopup",
               "RestoreItemPopup", nullptr, "ItemPropertiesPopup"});
  connect(popup_, &QMenu::aboutToShow, this, [this] { RefreshControls(); });
}

void TMirrorMainForm::CreateToolbar() {
  QToolBar* bar = addToolBar(QStringLiteral("Toolbar"));
  bar->setObjectName(QStringLiteral("Toolbar"));
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // A null name adds a separator; the pixmap paired with it is not used.
  const std::pair<const char*, QStyle::StandardPixmap> buttons[] = {
      {"NewItemButton", QStyle::SP_FileIcon},
      {"DeleteItemButton", QStyle::SP_TrashIcon},
      {"ConfigurationButton", QStyle::SP_FileDialogInfoView},
      {nullptr, QStyle::SP_CustomBase},
      {"ShowLargeIcons", QStyle::SP_DesktopIcon},
      {"ShowDetailsList", QStyle::SP_FileDialogDetailedView},
      {"ShowSmallIcon", QStyle::SP_FileDialogContentsView},
      {"ShowSmallList", QStyle::SP_FileDialogListView},
      {nullptr, QStyle::SP_CustomBase},
      {"RunItemNow", QStyle::SP_MediaPlay},
      {"EditItemButton", QStyle::SP_FileDialogStart},
      {"ShowActivityButton", QStyle::SP_MessageBoxInformation},
      {"PreviewItemNow", QStyle::SP_MediaSeekForward},
      {"StopItemNow", QStyle::SP_MediaStop},
  };
  for (const auto& [name, pixmap] : buttons) {
    if (name == nullptr) {
      bar->addSeparator();
      continue;
    }
    QAction* action = Action(QString::fromLatin1(name));
    action->setIcon(style()->standardIcon(pixmap));
    // The tooltip repeats the action's text, since the buttons show only icons.
    action->setToolTip(action->text());
    bar->addAction(action);
  }
}

void TMirrorMainForm::CreateTray() {
  trayMenu_ = new QMenu(this);
  trayMenu_->setObjectName(QStringLiteral("SystemTrayPopupMenu"));
  QAction* show = Action(QStringLiteral("SystemTrayShow"));
  QFont bold = show->font();
  bold.setBold(true); // the default command
  show->setFont(bold);
  trayMenu_->addAction(show);
  trayMenu_->addAction(Action(QStringLiteral("SystemTrayExit")));

  tray_ = new QSystemTrayIcon(this);
  tray_->setObjectName(QStringLiteral("WinTaskbar"));
  tray_->setToolTip(QStringLiteral("Tarnwall"));
  tray_->setContextMenu(trayMenu_);
  const QIcon first = AppIcon(QStringLiteral("ICON_1"));
  // If ICON_1 is missing, a style icon takes its place, and the window icon follows whatever the
  // tray shows.
  tray_->setIcon(first.isNull() ? style()->standardIcon(QStyle::SP_DriveHDIcon) : first);
  setWindowIcon(tray_->icon());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
    // Both a single click and a double click on the tray icon bring the window back.
    if (Reason == QSystemTrayIcon::DoubleClick || Reason == QSystemTrayIcon::Trigger) ShowFromTray();
  });
}

// --- start ---

bool TMirrorMainForm::Start(const std::vector<std::string>& Arguments) {
  // Set only when a stored size exists and its top-left corner lies inside the virtual desktop.
  // For example, Left 3000 on a 2560-wide desktop leaves it false, and the window is centred over
  // the pointer instead.
  bool placed = false;
  try {
    TFormPosition position{FormName};
    shell_->Common.Helper.RestoreFormPosition(position);
    if (position.Width > 0 && position.Height > 0) {
      // Left and Top place the frame, Width and Height are the inside.
      resize(position.Width, position.Height);
      move(position.Left, position.Top);
      const QScreen* screen = QGuiApplication::primaryScreen();
      const QRect area = screen != nullptr ? screen->virtualGeometry() : QRect();
      placed = area.width() > position.Left && area.height() > position.Top;
    }
    platform::TRegistry registry(shell_->Common.Helper.RootKey());
    const std::vector<uint8_t> toolbars = ReadToolbarLayout(registry, FormName);
    // An empty result means no toolbar layout is stored, and Qt's default placement stays.
    if (!toolbars.empty())
      restoreState(QByteArray(reinterpret_cast<const char*>(toolbars.data()), static_cast<qsizetype>(toolbars.size())));
  } catch (const std::exception&) {
    // A first run: no place stored.
  }
  if (!placed) CentreOverMouse(*this);
  // The shell starts after the window is placed, and before the tray icon is shown.
  shell_->Startup(Arguments);
  tray_->show();
  const TConfiguration& config = shell_->Configuration;
  // StartShow decides from the stored minimised flag, FormOnTaskBar and whether a tray exists.
  // Hidden returns false without showing. The other two return true, and showing is left to the
  // caller, since Start itself never calls show().
  switch (StartShow(config.IsMinimized, config.FormOnTaskBar, TrayAvailable())) {
  case TStartShow::Hidden:
    return false;
  case TStartShow::Minimized:
    // Minimised from the first show on, not one event later: a later
    // minimise would undo a second start's show. (Closing it instead, as a
    // close request with MinimizeOnClose off would, would end the program at
    // its start.)
    setWindowState(windowState() | Qt::WindowMinimized);
    return true;
  case TStartShow::Normal:
    break;
  }
  return true;
}

bool TMirrorMainForm::TrayAvailable() const {
  // When a trayAvailable_ callback is set it replaces Qt's check.
  return trayAvailable_ ? trayAvailable_() : QSystemTrayIcon::isSystemTrayAvailable();
}

// --- rows ---

void TMirrorMainForm::FillListView(TMirrorItemList& Items) {
  // filling_ keeps the itemChanged signals of new rows from being taken as renames, and stops each
  // RefreshRow from sorting. A single sort follows the loop.
  filling_ = true;
  model_->removeRows(0, model_->rowCount());
  for (int i = 0; i < Items.Count(); ++i) {
    TMirrorItem& item = *Items.GetCollectionItem(i);
    // The list is rebuilt from scratch, so old row and editor links on each item are cleared
    // before the new row is attached.
    item.ExcludeFromNameCheck = false;
    item.EditDialog = nullptr;
    AddListRow(item);
  }
  model_->sort(lcDescription);
  filling_ = false;
  // The first row becomes current and selected so commands have a target; an empty list selects
  // nothing.
  if (model_->rowCount() > 0)
    details_->selectionModel()->setCurrentIndex(model_->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TMirrorMainForm::AddListRow(TMirrorItem& Item) {
  // The earlier value is restored rather than cleared, so a call from FillListView leaves filling_
  // set for the rest of the fill.
  const bool wasFilling = filling_;
  filling_ = true;
  QList<QStandardItem*> row;
  for (int c = 0; c < ListColumnCount; ++c) {
    auto* cell = new QStandardItem;
    cell->setEditable(c == lcDescription);
    if (c == lcStatus) cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row << cell;
  }
  // The ID goes on column 0 only. StateRole starts at -1, the no-picture value, so RefreshRow sets
  // an icon as soon as a real state appears.
  row[0]->setData(Item.ID(), IdRole);
  row[0]->setData(-1, StateRole);
  model_->appendRow(row);
  // ListItem points to the column-0 cell. RefreshRow and SelectItems use it to find the row after
  // sorting has moved it.
  Item.ListItem = row[0];
  filling_ = wasFilling;
  RefreshRow(Item);
}

void TMirrorMainForm::RefreshRow(TMirrorItem& Item) {
  // An item without a row is skipped.
  auto* row = static_cast<QStandardItem*>(Item.ListItem);
  if (row == nullptr) return;
  const bool wasFilling = filling_;
  filling_ = true;
  // RowTexts gives one text per column, indexed up to ListColumnCount.
  const TRowTexts texts = RowTexts(Item, platform::Now());
  bool captionChanged = false;
  for (int c = 0; c < ListColumnCount; ++c) {
    // Other cells are found by the row's current number, which is read fresh each time and so
    // stays right after sorting.
    QStandardItem* cell = c == 0 ? row : model_->item(row->row(), c);
    const QString text = Q(texts[static_cast<std::size_t>(c)]);
    // Only changed text is written, which keeps itemChanged quiet and shows whether the caption in
    // column 0 changed.
    if (cell != nullptr && cell->text() != text) {
      cell->setText(text);
      captionChanged = captionChanged || c == 0;
    }
  }
  const int state = RowStateImage(Item, platform::Now());
  if (row->data(StateRole).toInt() != state) {
    row->setData(state, StateRole);
    // Icons are large only in the large icon style; ApplyStyle redraws them when that changes.
    row->setIcon(RowIcon(state, style_ == vsIcon));
  }
  // A changed caption re-sorts the list by description, except during a fill, which sorts once at
  // its end.
  if (captionChanged && !wasFilling) model_->sort(lcDescription);
  filling_ = wasFilling;
}

TMirrorItem* TMirrorMainForm::ItemOfRow(const QStandardItem* Row) const {
  if (Row == nullptr) return nullptr;
  // Returns null when no item has that ID any more.
  return shell_->ItemList.Collection().FindItemID(Row->data(IdRole).toInt());
}

void TMirrorMainForm::RowRenamed(QStandardItem* Cell) {
  // Model edits made by the window itself, and changes to other columns, are not renames.
  if (filling_ || Cell == nullptr || Cell->column() != lcDescription) return;
  TMirrorItem* item = ItemOfRow(Cell);
  if (item == nullptr) return;
  const std::string text = Cell->text().toStdString();
  if (text == item->Name) return;
  // If RenameItem refuses the name, the old name is put back with filling_ set, so the restore
  // does not trigger this handler again.
  if (RenameItem(shell_->ItemList, *item, text)) {
    WriteItemList();
  } else {
    filling_ = true;
    Cell->setText(Q(item->Name));
    filling_ = false;
  }
  // The sort is deferred to the event loop, after the edit's signal has returned, whatever the
  // rename's outcome.
  QTimer::singleShot(0, this, [this] { model_->sort(lcDescription); });
}

std::vector<TMirrorItem*> TMirrorMainForm::SelectedItems() const {
  QModelIndexList rows = details_->selectionModel()->selectedRows(0);
  // selectedRows comes in selection order. Sorting by row gives the items top to bottom as shown,
  // and front() is the topmost.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<TMirrorItem*> items;
  for (const QModelIndex& index : rows)
    if (TMirrorItem* item = ItemOfRow(model_->itemFromIndex(index))) items.push_back(item);
  return items;
}

void TMirrorMainForm::SelectItems(const std::vector<TMirrorItem*>& Items) {
  QItemSelection selection;
  for (TMirrorItem* item : Items)
    if (auto* row = static_cast<QStandardItem*>(item->ListItem)) {
      const QModelIndex index = row->index();
      selection.select(index, index);
    }
  details_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The first item becomes current without changing the selection just made.
  if (!Items.empty() && Items.front()->ListItem != nullptr)
    details_->selectionModel()->setCurrentIndex(static_cast<QStandardItem*>(Items.front()->ListItem)->index(),
                                                QItemSelectionModel::NoUpdate);
}

void TMirrorMainForm::RefreshControls() {
  // A call that comes before the list exists does nothing.
  if (details_ == nullptr) return;
  // ControlStates works out every enabled state from the selection, the runs and the
  // configuration. Edit, delete, run and preview are enabled or disabled together.
  const TControlStates states = ControlStates(SelectedItems(), Runs(), shell_->Configuration);
  auto enable = [this](std::initializer_list<const char*> Names, bool On) {
    for (const char* name : Names) Action(QString::fromLatin1(name))->setEnabled(On);
  };
  enable({"EditSelectedItem", "EditItemButton", "ItemPropertiesPopup", "MenuEditDeleteItem", "DeleteItemButton",
          "DeleteItemPopup", "MenuEditRunItemNow", "RunItemNow", "RunPopup", "MenuPreviewItemsNow", "PreviewItemNow",
          "PreviewPopup"},
         states.Edit);
  enable({"mnuDuplicate"}, states.Duplicate);
  enable({"MenuEditStopItem", "StopItemNow", "StopPopup"}, states.Stop);
  enable({"MenuEditViewContents", "ViewContentsPopup"}, states.ViewContents);
  Action(QStringLiteral("PriorityLow"))->setChecked(states.PriorityLow);
  // The two priority entries act as a pair: exactly one of them is checked.
  Action(QStringLiteral("PriorityNormal"))->setChecked(!states.PriorityLow);
}

// --- view styles and columns ---

QAbstractItemView* TMirrorMainForm::CurrentView() const {
  // Only the report style uses the tree view; the other three styles share the list view.
  return style_ == vsReport ? static_cast<QAbstractItemView*>(details_) : static_cast<QAbstractItemView*>(icons_);
}

void TMirrorMainForm::SetViewStyle(TViewStyle Style) {
  // StyleChangeSavesColumns decides from the old and new style whether the column layout is
  // written. A write error is shown, and the style still changes.
  if (StyleChangeSavesColumns(style_, Style)) {
    try {
      WriteListViewColumns(shell_->Common.Helper, shell_->Configuration.Encrypted);
    } catch (const std::exception& e) {
      platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
    }
  }
  ApplyStyle(Style);
}

void TMirrorMainForm::ApplyStyle(TViewStyle Style) {
  // Icon size changes only when entering or leaving the large icon style. For example, list to
  // small icons keeps the icons, while large icons to details redraws every row at 16 pixels.
  const bool sizeChanged = (style_ == vsIcon) != (Style == vsIcon);
  style_ = Style;
  if (sizeChanged) {
    const bool wasFilling = filling_;
    filling_ = true;
    for (int r = 0; r < model_->rowCount(); ++r) {
      QStandardItem* row = model_->item(r, 0);
      // Each row is redrawn from its stored state, so a row at -1 gets only the item picture.
      row->setIcon(RowIcon(row->data(StateRole).toInt(), Style == vsIcon));
    }
    filling_ = wasFilling;
  }
  const char* button = "ShowLargeIcons";
  if (Style == vsReport) {
    stack_->setCurrentWidget(details_);
    // 32x16 fits the small composite: a 16-pixel state picture and a 16-pixel item picture.
    details_->setIconSize(QSize(32, 16));
    button = "ShowDetailsList";
  } else {
    icons_->setResizeMode(QListView::Adjust);
    icons_->setMovement(QListView::Static);
    icons_->setWrapping(true);
    icons_->setUniformItemSizes(false);
    if (Style == vsIcon) {
      icons_->setViewMode(QListView::IconMode);
      // 48x32 fits the large composite; the 110x72 grid leaves room for a wrapped caption under
      // it.
      icons_->setIconSize(QSize(48, 32));
      icons_->setGridSize(QSize(110, 72));
      icons_->setWordWrap(true);
      icons_->setFlow(QListView::LeftToRight);
    } else {
      icons_->setViewMode(QListView::ListMode);
      icons_->setIconSize(QSize(32, 16));
      // An empty size clears any grid left over from icon mode.
      icons_->setGridSize(QSize());
      icons_->setWordWrap(false);
      icons_->setSpacing(2);
      // Small icons fill rows from left to right; List fills columns from top to bottom, which
      // wrapping then lays side by side.
      icons_->setFlow(Style == vsSmallIcon ? QListView::LeftToRight : QListView::TopToBottom);
      button = Style == vsSmallIcon ? "ShowSmallIcon" : "ShowSmallList";
    }
    stack_->setCurrentWidget(icons_);
  }
  emptyHint_->raise(); // the stack raises its current page
  // The group unchecks the other style buttons. Before the actions exist the lookup returns null
  // and nothing is checked.
  if (QAction* action = Action(QString::fromLatin1(button))) action->setChecked(true);
}

void TMirrorMainForm::ApplyColumns() {
  QHeaderView* header = details_->header();
  // Limited by both the stored layout and the model's columns, so a layout with more or fewer
  // entries is safe to apply.
  for (int c = 0; c < columns_.Count() && c < ListColumnCount; ++c) {
    const TListColumn& column = *columns_.Items(c);
    // Stored widths below 10 pixels become 10, so a column never disappears.
    header->resizeSection(c, std::max(column.Width, 10));
    // Right-justified maps to right, centred to centre, and anything else to left.
    const Qt::Alignment alignment = column.Alignment == taRightJustify ? Qt::AlignRight
                                    : column.Alignment == taCenter     ? Qt::AlignHCenter
                                                                       : Qt::AlignLeft;
    model_->horizontalHeaderItem(c)->setTextAlignment(alignment | Qt::AlignVCenter);
  }
}

void TMirrorMainForm::CaptureColumns() {
  QHeaderView* header = details_->header();
  for (int c = 0; c < columns_.Count() && c < ListColumnCount; ++c) {
    const int width = header->sectionSize(c);
    // A zero width keeps the stored width instead of saving a column that has vanished.
    if (width > 0) columns_.Items(c)->Width = width;
  }
}

void TMirrorMainForm::ReadListViewColumns(TUsefull& Store, bool Encrypted) {
  try {
    ReadListColumns(Store, Encrypted, columns_);
  } catch (const std::exception&) {
    // An unreadable layout: the defaults stay.
  }
  // Applied whether or not the read succeeded.
  ApplyColumns();
}

void TMirrorMainForm::WriteListViewColumns(TUsefull& Store, bool Encrypted) {
  // The header's current sizes go into columns_ first, so the layout written is the one on screen.
  CaptureColumns();
  WriteListColumns(Store, Encrypted, columns_);
}

// --- the shell's view ---

void TMirrorMainForm::SetTrayIcon(int Index) {
  // The index selects the resource by name: 3 gives "ICON_3".
  const QIcon icon = AppIcon(QStringLiteral("ICON_%1").arg(Index));
  if (icon.isNull()) {
    shell_->Common.Logger.AppendTypedEntry(nullptr, "Unable to load icon: " + std::to_string(Index),
                                           TLogMessageType::lmtWarning);
    // If the picture is missing, a warning is logged, the system beeps, and the tray keeps its
    // previous icon.
    QApplication::beep();
    return;
  }
  tray_->setIcon(icon);
}

void TMirrorMainForm::ShowStatus(const std::string& Text) { statusPanel_->setText(Q(Text)); }
QString TMirrorMainForm::StatusText() const { return statusPanel_->text(); }

void TMirrorMainForm::ShowVolumePrompt(const TVolumeChangeCollection& Pending) {
  // A closed prompt is done with (it is freed later): a new table needs a
  // new one.
  if (volumePrompt_ && !volumePrompt_->isVisible()) volumePrompt_ = nullptr;
  // A new prompt is made only for a non-empty table. An empty table with no prompt open does
  // nothing.
  if (!volumePrompt_ && Pending.Count() > 0) {
    auto* prompt = new TfrmInsertVolume(*shell_, this);
    // However it ends, a prompt is done with then: freed once its close has
    // returned.
    connect(prompt, &QDialog::finished, prompt, &QObject::deleteLater);
    volumePrompt_ = prompt;
    // The table is set before showing, so the prompt appears with its caption and rows.
    prompt->SetPending(Pending);
    if (shell_->Configuration.CentreWindowsOverMouse) CentreOverMouse(*prompt);
    prompt->show();
    return;
  }
  // An open prompt takes the new table, and an empty table makes it close itself.
  if (volumePrompt_) volumePrompt_->SetPending(Pending);
}

void TMirrorMainForm::BringToFront() {
  // Un-minimises and shows the window first; raising and activating only work on a shown window.
  ShowFromTray();
  raise();
  activateWindow();
}

bool TMirrorMainForm::EditorsOpen() const { return !Editors().empty(); }

std::vector<TMirrorItemDialog*> TMirrorMainForm::Editors() const {
  std::vector<TMirrorItemDialog*> open;
  // A QPointer is null once its editor is destroyed, so only live editors are listed.
  for (const QPointer<TMirrorItemDialog>& editor : editors_)
    if (editor) open.push_back(editor.data());
  return open;
}

void TMirrorMainForm::SaveWindowState(TConfiguration& Configuration) {
  // The geometry is recorded only when not minimised, so a minimised window does not overwrite the
  // normal size and place.
  if (!Configuration.IsMinimized) {
    Configuration.WindowWidth = width();
    Configuration.WindowHeight = height();
    Configuration.WindowTop = y();
    Configuration.WindowLeft = x();
  }
  // The style is recorded in every case.
  Configuration.ListViewStyle = style_;
}

void TMirrorMainForm::ConfigurationApplied(const TConfiguration& Configuration) {
  ApplyStyle(Configuration.ListViewStyle);
  RefreshControls();
}

void TMirrorMainForm::RunCompleted(const TMirrorItem& Item) {
  RefreshControls();
  // Preview runs only update the controls: no tray text, no notice.
  if (Item.Options().PreviewOnly) return;
  lastRunName_ = Item.Name;
  lastRunState_ = Item.LastExecutionState;
  RefreshTrayToolTip();
  const std::string problem =
      Item.LastExecutionState == stCompleted ? std::string() : FirstProblemOfLastRun(shell_->Common.Logger, Item.Name);
  const TRunNotice notice = RunEndedNotice(Item, shell_->Configuration.NotifyWhenCompleted, problem);
  // RunEndedNotice decides from NotifyWhenCompleted and the outcome whether a notice is due.
  if (notice.Due) Notify(notice);
}

void TMirrorMainForm::RefreshTrayToolTip() {
  int running = 0;
  TMirrorItemList& items = shell_->ItemList;
  for (int i = 0; i < items.Count(); ++i)
    if (items.GetCollectionItem(i)->RunState() != 0) ++running;
  const QString tip = Q(TrayToolTip(running, lastRunName_, lastRunState_));
  // This runs on every tick, so the tooltip is set only when its text changes.
  if (tray_->toolTip() != tip) tray_->setToolTip(tip);
}

// Through the tray where one shows the icon, else the desktop's notification
// service, else standard error: never silently dropped.
void TMirrorMainForm::Notify(const TRunNotice& Notice) {
  // The notice and the route it took are recorded for later reading, and trayMessages_ counts the
  // tray messages.
  lastNotice_ = Notice;
  const QString title = Q(Notice.Title), text = Q(Notice.Text);
  if (TrayAvailable()) {
    ++trayMessages_;
    // Errors show as Critical, problems as Warning and everything else as Information, with a
    // 10-second display hint.
    tray_->showMessage(title, text,
                       Notice.Error     ? QSystemTrayIcon::Critical
                       : Notice.Problem ? QSystemTrayIcon::Warning
                                        : QSystemTrayIcon::Information,
                       10000);
    lastNoticeRoute_ = TNoticeRoute::Tray;
    return;
  }
  // Urgency 2 (critical) for errors and 1 (normal) otherwise.
  if (SendDesktopNotification(title, text, Notice.Error ? 2 : 1)) {
    lastNoticeRoute_ = TNoticeRoute::DesktopService;
    return;
  }
  // With neither a tray nor a notification service, the notice goes to standard error.
  std::fprintf(stderr, "tarnwall: %s: %s\n", Notice.Title.c_str(), Notice.Text.c_str());
  lastNoticeRoute_ = TNoticeRoute::Log;
}

void TMirrorMainForm::Ticked() {
  RefreshTrayToolTip();
  const int percent = OverallProgress(shell_->ItemList);
  // A negative percentage means there is nothing to show: the bar is hidden and keeps its last
  // value.
  if (percent >= 0) overall_->setValue(percent);
  overall_->setVisible(percent >= 0);
  // The hidden test menu: every item forced on every tick.
  if (!Action(QStringLiteral("Stresscopymanager1"))->isChecked()) return;
  const bool deleteArchives = Action(QStringLiteral("Deletebackupfiles1"))->isChecked();
  TMirrorItemList& items = shell_->ItemList;
  for (int i = 0; i < items.Count(); ++i) {
    TMirrorItem& item = *items.GetCollectionItem(i);
    if (deleteArchives && item.Options().CopyType == moctZIP && !item.IsFTPItem)
      (void)platform::Fs().DeleteFile(item.DestinationPath() + item.Name + ".zip");
    // Every item is forced, and the log is truncated once for each item in the loop.
    item.Options().Forced = true;
    shell_->Common.Logger.Truncate();
  }
}

void TMirrorMainForm::RequestClose() {
  // ExitProgram runs from the event loop, so the caller returns before the window closes.
  QTimer::singleShot(0, this, [this] { ExitProgram(); });
}

// --- window events ---

void TMirrorMainForm::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  // The shell is activated on a show for as long as it reports the list columns unread, normally
  // only the first show. The list is then made visible.
  if (!shell_->ListViewColumnsRead) shell_->Activate();
  stack_->setVisible(true);
}

void TMirrorMainForm::closeEvent(QCloseEvent* Event) {
  // Exit sets closed_ and hides the window, so a close arriving after that is simply accepted.
  if (closed_) {
    Event->accept();
    return;
  }
  // Otherwise the close is refused, and CloseAction picks exit, hide to tray or minimise from
  // MinimizeOnClose and whether a tray exists.
  Event->ignore();
  switch (CloseAction(shell_->Configuration.MinimizeOnClose, TrayAvailable())) {
  case TCloseAction::Exit:
    ExitProgram();
    break;
  case TCloseAction::HideToTray:
    // Bumping the generation cancels any hide still pending from a minimise.
    ++showGeneration_;
    // Marked minimised so the next start respects it.
    shell_->Configuration.IsMinimized = true;
    hide();
    // The hidden-to-tray message appears only the first time in a program run.
    if (!trayNoticeGiven_) {
      trayNoticeGiven_ = true;
      ++trayMessages_;
      tray_->showMessage(QString::fromUtf8(HiddenToTrayTitle), QString::fromUtf8(HiddenToTrayText),
                         QSystemTrayIcon::Information, 8000);
    }
    break;
  case TCloseAction::Minimize:
    showMinimized();
    break;
  }
}

void TMirrorMainForm::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  // A hidden window's state changes come from the window manager (a logout
  // tidying up), not from the user: they must not decide the next start.
  if (Event->type() != QEvent::WindowStateChange || closed_ || !isVisible()) return;
  TConfiguration& config = shell_->Configuration;
  if (isMinimized()) {
    config.IsMinimized = true;
    // Off the taskbar: the tray icon is the way back, when there is one. The
    // hide waits for the minimise to finish; a show in between cancels it.
    if (HideWhenMinimized(config.FormOnTaskBar, TrayAvailable())) {
      // The captured generation goes stale if ShowFromTray or a hide to tray happens first, and
      // the deferred hide then does nothing.
      const unsigned generation = ++showGeneration_;
      QTimer::singleShot(0, this, [this, generation] {
        if (generation == showGeneration_ && isMinimized() && !closed_) hide();
      });
    }
  } else if (config.IsMinimized) {
    config.IsMinimized = false;
    for (TMirrorItemDialog* editor : Editors()) {
      editor->show();
      editor->raise();
    }
  }
}

void TMirrorMainForm::RefreshEmptyHint() {
  // The hint covers the whole stack, stays above the current page, and is shown only while the
  // model has no rows.
  emptyHint_->setGeometry(stack_->rect());
  emptyHint_->setVisible(model_->rowCount() == 0);
  emptyHint_->raise();
}

bool TMirrorMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  // Keeps the hint the same size as the stack when the stack is resized.
  if (Watched == stack_ && Event->type() == QEvent::Resize) emptyHint_->setGeometry(stack_->rect());
  if (Event->type() == QEvent::KeyPress && (Watched == details_ || Watched == icons_)) {
    // While a caption is edited the keys go to the editor, not the view.
    switch (static_cast<QKeyEvent*>(Event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      EditSelectedItems();
      // The key is consumed, so the view does not act on it too.
      return true;
    case Qt::Key_Insert:
      NewItem();
      return true;
    case Qt::Key_Delete:
      DeleteSelectedItems();
      return true;
    default:
      break;
    }
  }
  return QMainWindow::eventFilter(Watched, Event);
}

// --- commands ---

void TMirrorMainForm::WriteItemList() {
  try {
    TConfiguration& config = shell_->Configuration;
    // The item list is written to the helper's store with the configured encryption and data file.
    // An error is shown rather than thrown.
    shell_->ItemList.WriteToStore(shell_->Common.Helper, config.Encrypted, config.RegistryDataFile);
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
  }
}

void TMirrorMainForm::WriteFormatItems() {
  try {
    // The shared format-items lock is held for the whole write, keeping out other users of the
    // collection.
    std::lock_guard lock(GlobalFormatItemsLock());
    shell_->Common.Helper.WriteCollection("FormatItems", &shell_->FormatItems, shell_->Configuration.Encrypted);
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
  }
}

// Where the user is looking (views/FormPlacement.h).
void TMirrorMainForm::PlaceDialog(QWidget& Dialog) {
  const QRect frame = frameGeometry();
  const QPoint pointer = QCursor::pos();
  // DialogAnchor picks the pointer, the centre of this window, or the middle of the primary
  // screen's free area. It bases the choice on CentreWindowsOverMouse and on whether this window
  // is visible and not minimised.
  switch (DialogAnchor(shell_->Configuration.CentreWindowsOverMouse, isVisible() && !isMinimized(),
                       TFormGeometry{frame.x(), frame.y(), frame.width(), frame.height()}, pointer.x(), pointer.y())) {
  case TDialogAnchor::Pointer:
    CentreOverMouse(Dialog);
    break;
  case TDialogAnchor::Owner:
    CentreOverMouse(Dialog, frame.center());
    break;
  case TDialogAnchor::Screen:
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      CentreOverMouse(Dialog, screen->availableGeometry().center());
    break;
  }
}

void TMirrorMainForm::TrackEditor(TMirrorItemDialog* Dialog) {
  // Stored as a QPointer, so a destroyed editor becomes null instead of dangling.
  editors_.emplace_back(Dialog);
  // Any finish frees the editor after its handlers return.
  connect(Dialog, &QDialog::finished, Dialog, &QObject::deleteLater);
  // On destruction, any item still pointing at this editor is cleared and null entries are pruned.
  // A null shell_ means the window itself is being destroyed, and the work is skipped.
  connect(Dialog, &QObject::destroyed, this, [this, Dialog] {
    if (!shell_) return;
    TMirrorItemList& items = shell_->ItemList;
    for (int i = 0; i < items.Count(); ++i)
      if (items.GetCollectionItem(i)->EditDialog == Dialog) items.GetCollectionItem(i)->EditDialog = nullptr;
    editors_.erase(std::remove_if(editors_.begin(), editors_.end(),
                                  [](const QPointer<TMirrorItemDialog>& p) { return p.isNull(); }),
                   editors_.end());
  });
}

void TMirrorMainForm::NewItem() {
  TShell& shell = *shell_;
  auto* dialog = new TMirrorItemDialog(this, shell.ItemList, &shell.Configuration, *shell.CopyManager);
  // The fresh item lives as long as the editor that may still look at it.
  auto fresh = std::make_shared<TMirrorItem>(nullptr);
  fresh->KeepNOlderBackups = TMirrorItem::NewItemKeptBackups;
  fresh->EditDialog = dialog;
  dialog->OnAccept = [this, fresh](TMirrorItemDialog& Sender, TMirrorItem*& Original, bool& Abort, bool Cancelled,
                                   TMirrorItem& Work) {
    // Cancelling adds nothing. If AcceptNewItem refuses, Abort is set and the dialog stays open.
    // Otherwise a new list item is added and handed back through Original, already linked to this
    // editor.
    if (Cancelled) return;
    if (!AcceptNewItem(shell_->ItemList, Work)) {
      Abort = true;
      return;
    }
    TMirrorItem* added = shell_->ItemList.Add();
    added->EditDialog = &Sender;
    Original = added;
  };
  dialog->OnDone = [this](TMirrorItemDialog&, TMirrorItem& Item) {
    // The new ID is registered with the run control before the row appears.
    Runs().RegisterItemHandles(Item.ID());
    AddListRow(Item);
    model_->sort(lcDescription);
    // The new item is the one the user means next (Run, Edit).
    SelectItems({&Item});
    RefreshControls();
    WriteItemList();
    // Both the item list and the format items are saved.
    WriteFormatItems();
  };
  TrackEditor(dialog);
  dialog->SetMirrorItem(*fresh);
  PlaceDialog(*dialog);
  dialog->show();
}

void TMirrorMainForm::EditSelectedItems() {
  for (TMirrorItem* item : SelectedItems()) {
    // An item that already has an editor is brought forward, and the loop stops there; items
    // selected after it do not get an editor.
    if (item->EditDialog != nullptr) {
      auto* open = static_cast<TMirrorItemDialog*>(item->EditDialog);
      PlaceDialog(*open);
      open->show();
      open->raise();
      open->activateWindow();
      return;
    }
    TShell& shell = *shell_;
    auto* dialog = new TMirrorItemDialog(this, shell.ItemList, &shell.Configuration, *shell.CopyManager);
    try {
      dialog->OnAccept = [this](TMirrorItemDialog&, TMirrorItem*& Original, bool& Abort, bool Cancelled,
                                TMirrorItem& Work) {
        // A cancelled edit, or one with no original item, changes nothing. A refusal from
        // AcceptEditedItem sets Abort and keeps the dialog open.
        if (Cancelled || Original == nullptr) return;
        if (!AcceptEditedItem(shell_->ItemList, *Original, Work, Runs())) Abort = true;
      };
      dialog->OnDone = [this](TMirrorItemDialog&, TMirrorItem& Done) {
        // A finished item without a row gets an error box, and nothing is saved.
        if (Done.ListItem == nullptr) {
          platform::ShowMessageBox("No association to a list item", "Tarnwall", platform::mbOK, platform::miError);
          return;
        }
        RefreshRow(Done);
        WriteItemList();
        RefreshControls();
      };
      TrackEditor(dialog);
      item->EditDialog = dialog;
      dialog->SetMirrorItem(*item);
      PlaceDialog(*dialog);
      dialog->show();
    } catch (const std::exception& e) {
      platform::ShowMessageBox("Exception during editing of item: " + std::string(e.what()), "Error editing item",
                               platform::mbOK, platform::miExclamation);
      // If setting up fails, the link is cleared and the dialog deleted. When it was already
      // tracked, its destroyed handler tidies up too.
      item->EditDialog = nullptr;
      delete dialog;
    }
  }
}

void TMirrorMainForm::DeleteSelectedItems() {
  const std::vector<TMirrorItem*> selected = SelectedItems();
  if (selected.empty()) return;
  // DeleteItems returns the row cells of the items it deleted; null entries are skipped.
  const std::vector<void*> rows = DeleteItems(shell_->ItemList, selected, Runs());
  for (void* row : rows)
    if (auto* cell = static_cast<QStandardItem*>(row)) model_->removeRow(cell->row());
  // The list is saved only if something was deleted.
  if (!rows.empty()) WriteItemList();
  RefreshControls();
}

void TMirrorMainForm::DuplicateItem() {
  const std::vector<TMirrorItem*> selected = SelectedItems();
  if (selected.empty()) return;
  // The qualified name calls the free function, not this member. The copy is based on the topmost
  // selected item.
  TMirrorItem& copy = tarnwall::DuplicateItem(shell_->ItemList, *selected.front(), Runs());
  AddListRow(copy);
  model_->sort(lcDescription);
  WriteItemList();
}

void TMirrorMainForm::RunSelected(bool Preview) { RunItems(SelectedItems(), Preview, Runs()); }

void TMirrorMainForm::StopSelected() { StopItems(SelectedItems(), Runs()); }

void TMirrorMainForm::ViewContents() {
  tarnwall::ViewContents(
      SelectedItems(), shell_->Configuration, [this](const std::string& Text) { ShowStatus(Text); },
      [this](const std::vector<std::string>& Arguments) {
        QStringList command;
        for (const std::string& argument : Arguments) command << Q(argument);
        // The last argument is taken as the thing being opened.
        const std::string target = Arguments.back();
        // Started; whether anything opened is known a moment later.
        LaunchOpener(this, command, [target](int) {
          // If the opener fails, OfferCopyOfUnopened asks the user; a yes puts the target's path
          // on the clipboard. The exit status is not used.
          if (OfferCopyOfUnopened(target)) QGuiApplication::clipboard()->setText(Q(target));
        });
        // Returns true right away: the opener was started, and any failure is reported later
        // through the callback above.
        return true;
      });
}

void TMirrorMainForm::RestoreSelected() {
  const std::vector<TMirrorItem*> items = SelectedItems();
  if (items.empty()) return;
  auto* form = new TfrmRestore(*shell_, *items.front(), this);
  // The restore window frees itself when closed. Backups load after it is shown, so it is visible
  // while they load.
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  form->LoadBackups();
}

void TMirrorMainForm::CheckAllRules() { tarnwall::CheckAllRules(shell_->ItemList); }

void TMirrorMainForm::SetPriority(bool Low) {
  SetProcessPriority(Low, shell_->Configuration, shell_->Common.Logger);
  RefreshControls();
}

void TMirrorMainForm::ShowConfiguration() {
  TShell& shell = *shell_;
  // The current geometry and style go into the configuration first, so the dialog edits up-to-date
  // values.
  SaveWindowState(shell.Configuration);
  std::unique_ptr<TConfigurationDialog> dialog;
  try {
    // If the dialog cannot be created, a message box is shown and nothing else happens.
    dialog = std::make_unique<TConfigurationDialog>(shell.Configuration, shell.ItemList, shell.Common.Helper, this);
  } catch (const std::exception&) {
    platform::ShowMessageBox("Unable to create configuration windows - out of memory ?", "Cant create window",
                             platform::mbOK, platform::miExclamation);
    return;
  }
  PlaceDialog(*dialog);
  const int result = dialog->exec();
  // The dialog is destroyed before the configuration is applied, and only an accepted result goes
  // on.
  dialog.reset();
  if (result != QDialog::Accepted) return;
  // Marks the configuration as read, applies it through the shell, then writes it; a write error
  // is shown.
  shell.ConfigurationRead = true;
  shell.ApplyConfiguration();
  try {
    WriteConfiguration(shell.Common.Helper, &shell.Configuration);
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what(), "Tarnwall", platform::mbOK, platform::miError);
  }
}

void TMirrorMainForm::ShowActivity() {
  if (!activity_) {
    // Created once and kept: later openings only show the hidden window again.
    activity_ = std::make_unique<TActivityForm>(shell_->Common.Logger, shell_->Configuration);
    activity_->UsePlacementStore(shell_->Common.Helper);
    if (shell_->Configuration.AutoRefreshLog) {
      // The adapter is attached only if AutoRefreshLog is on at creation; activityAttached_ tells
      // the destructor to detach it.
      shell_->CopyManager->Attach(&activity_->Adapter());
      activityAttached_ = true;
    }
    PlaceDialog(*activity_);
  }
  // Every opening shows the warnings and errors (the window is only hidden
  // between openings).
  shell_->UnreadShown();
  activity_->show();
  activity_->raise();
  activity_->activateWindow();
}

void TMirrorMainForm::ShowFromTray() {
  // Marks the window as not minimised.
  ++showGeneration_; // a hide still pending is void
  shell_->Configuration.IsMinimized = false;
  // Un-minimised before it is mapped (a maximised window stays maximised).
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TMirrorMainForm::RestoreSettings() {
  // The restore replaces every item: an open editor would write into one
  // that is gone.
  if (EditorsOpen()) {
    platform::ShowMessageBox("Please close the open item dialogs before restoring settings from a file",
                             "Items are being edited", platform::mbOK, platform::miExclamation);
    return;
  }
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Select QZ Registry file"), QString(),
                                                    QStringLiteral("QZ Settings files (*.QZS *.qzs)"));
  // An empty file name means the file dialog was cancelled.
  if (file.isEmpty()) return;
  shell_->RestoreSettings(file.toStdString());
  RefreshControls();
}

void TMirrorMainForm::ShowAbout() {
  QMessageBox::about(this, QStringLiteral("About Tarnwall"),
                     QStringLiteral("<b>Tarnwall</b><br>Resident backup for this workstation<br><br>Version %1<br>"
                                    "Build %2")
                         .arg(QStringLiteral(TARNWALL_VERSION), QStringLiteral(TARNWALL_BUILD)));
}

void TMirrorMainForm::Exit(bool Ask) {
  // Once closed, further exit requests do nothing.
  if (closed_) return;
  // A signal (logout, a service stop) waits for no one: refusing it only
  // gets the program killed. Open editors close without saving.
  if (!Ask) {
    // When exit is not asked, open editors are discarded and deleted from a snapshot, since each
    // deletion changes editors_.
    for (TMirrorItemDialog* editor : Editors()) {
      editor->Discard();
      delete editor;
    }
  }
  // The shell may refuse when asked; the window then stays as it is.
  if (!shell_->CloseQuery(Ask)) return;
  // closed_ is set before hiding, so closeEvent and changeEvent treat what follows as the program
  // ending.
  closed_ = true;
  for (TMirrorItemDialog* editor : Editors()) editor->hide();
  if (activity_) activity_->hide();
  tray_->hide();
  hide();
  // Only the event loop is stopped here; the window is destroyed by whoever owns it.
  QCoreApplication::quit();
}

} // namespace tarnwall::app
