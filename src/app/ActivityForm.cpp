#include "app/ActivityForm.h"

#include <algorithm>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMainWindow>
#include <QProgressBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Icons.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "views/HostPaths.h"
#include "views/ToolbarLayout.h"

namespace tarnwall::app {

namespace {

// The tree widget as the logger's dump target. Every node refuses editing.
// A long dump lets pending events run now and then so that the window stays
// responsive even when the logger reports no progress (no size limit).
class TTreeWidgetView final : public TLogTreeView {
public:
  TTreeWidgetView(QTreeWidget& Tree, const QList<QIcon>& Icons) : tree_(Tree), icons_(Icons) { clock_.start(); }

  void BeginUpdate() override { tree_.setUpdatesEnabled(false); }
  void EndUpdate() override { tree_.setUpdatesEnabled(true); }
  void Clear() override { tree_.clear(); }
  TNode AddNode(TNode Parent, const std::string& Text, int ImageIndex) override {
    auto* item =
        Parent == nullptr ? new QTreeWidgetItem(&tree_) : new QTreeWidgetItem(static_cast<QTreeWidgetItem*>(Parent));
    item->setText(0, QString::fromStdString(ShownPathsIn(Text))); // the log keeps the stored form
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (ImageIndex >= 0 && ImageIndex < icons_.size()) item->setIcon(0, icons_[ImageIndex]);
    if (++added_ % 256 == 0 && clock_.elapsed() > 50) {
      QCoreApplication::processEvents();
      clock_.restart();
    }
    return item;
  }

private:
  QTreeWidget& tree_;
  const QList<QIcon>& icons_;
  QElapsedTimer clock_;
  int added_ = 0;
};

constexpr const char* PlacementName = "ActivityForm";

bool OpenInDesktopViewer(const std::string& HostPath) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(HostPath)));
}

} // namespace

struct TActivityForm::TPrivate {
  TPrivate(TAppLogger& L, TConfiguration& C, TActivityForm* Form)
      // The copy manager notifies from inside its tick: refresh afterwards,
      // from the event loop, not in the middle of it.
      : Logger(L), Configuration(C), Adapter([Form] { QTimer::singleShot(0, Form, [Form] { Form->Refresh(); }); }) {}
  TAppLogger& Logger;
  TConfiguration& Configuration;
  TActivityRefreshAdapter Adapter;
  TRefreshGate Gate;
  QList<QIcon> Icons;
  TTextViewerLauncher Launch = OpenInDesktopViewer;
  TUsefull* Placement = nullptr;
  QTreeWidget* Tree = nullptr;
  QProgressBar* Progress = nullptr;
  QMainWindow* Frame = nullptr;
  QToolBar* Toolbar = nullptr;
};

TActivityForm::TActivityForm(TAppLogger& Logger, TConfiguration& Configuration, QWidget* Parent)
    : QWidget(Parent, Qt::Window), d_(std::make_unique<TPrivate>(Logger, Configuration, this)) {
  setWindowTitle(QString::fromLatin1(ActivityFormCaption));
  setObjectName(QStringLiteral("ActivityForm"));
  resize(640, 420);
  for (int i = 0; i < LogImageCount; ++i)
    d_->Icons << AppIcon(QString::fromStdString(LogImageName(static_cast<TLogMessageType>(i))));

  // The toolbar may be docked on any side of the window (Alt+F5 puts it
  // back at the bottom); the docking lives in an inner frame.
  // (A main window is a window of its own until told otherwise.)
  d_->Frame = new QMainWindow(this);
  d_->Frame->setWindowFlags(Qt::Widget);
  d_->Frame->setVisible(true);
  auto* centre = new QWidget(d_->Frame);

  d_->Tree = new QTreeWidget(centre);
  d_->Tree->setObjectName(QStringLiteral("TreeView"));
  d_->Tree->setHeaderHidden(true);
  d_->Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  d_->Tree->setUniformRowHeights(true);

  d_->Progress = new QProgressBar(centre);
  d_->Progress->setObjectName(QStringLiteral("ProgressBar"));
  d_->Progress->setRange(0, 100);
  d_->Progress->setVisible(false);

  auto* centreLayout = new QVBoxLayout(centre);
  centreLayout->setContentsMargins(0, 0, 0, 0);
  centreLayout->addWidget(d_->Tree, 1);
  centreLayout->addWidget(d_->Progress);
  d_->Frame->setCentralWidget(centre);

  auto* toolbar = new QToolBar(d_->Frame);
  toolbar->setObjectName(QStringLiteral("ActivityToolbar"));
  toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  d_->Toolbar = toolbar;
  auto add = [&](const char* Name, const QString& Text, auto Slot) {
    QAction* action = toolbar->addAction(Text);
    action->setObjectName(QString::fromLatin1(Name));
    connect(action, &QAction::triggered, this, Slot);
    return action;
  };
  add("CloseTBButton", tr("&Close"), [this] { close(); });
  add("RefreshTBButton", tr("&Refresh"), [this] { Refresh(); });
  add("ClearLogTBButton", tr("&Clear Log"), [this] { ClearLog(); });
  toolbar->addSeparator();
  add("ViewAsTextTBButton", tr("&View as text"), [this] { ViewAsText(); });
  d_->Frame->addToolBar(Qt::BottomToolBarArea, toolbar);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(d_->Frame);

  try {
    platform::TRegistry registry(platform::HKEY_CURRENT_USER);
    const std::vector<uint8_t> stored = ReadToolbarLayout(registry, PlacementName);
    if (!stored.empty())
      d_->Frame->restoreState(
          QByteArray(reinterpret_cast<const char*>(stored.data()), static_cast<int>(stored.size())));
  } catch (const Exception&) {
    // an unreadable layout leaves the toolbar at the bottom
  }
}

TActivityForm::~TActivityForm() = default;

TObserver& TActivityForm::Adapter() { return d_->Adapter; }

void TActivityForm::SetIconImageList(const QList<QIcon>& Icons) { d_->Icons = Icons; }

void TActivityForm::UsePlacementStore(TUsefull& Store) {
  d_->Placement = &Store;
  TFormPosition position{PlacementName, x(), y(), width(), height()};
  try {
    Store.RestoreFormPosition(position);
    // The place is the frame's (as x() and y() give it), the size the inside's.
    if (position.Width > 0 && position.Height > 0) {
      resize(position.Width, position.Height);
      move(position.Left, position.Top);
    }
  } catch (const Exception&) {
    // an unreadable store keeps the window where it is
  }
  SavePlacement();
}

void TActivityForm::SavePlacement() {
  if (d_->Placement == nullptr) return;
  try {
    d_->Placement->SaveFormPosition({PlacementName, x(), y(), width(), height()});
  } catch (const Exception&) {
    // the place is a convenience; nothing else depends on it
  }
}

void TActivityForm::SetTextViewerLauncher(TTextViewerLauncher Launch) { d_->Launch = std::move(Launch); }

void TActivityForm::Refresh() {
  d_->Gate.Run([this] {
    TAppLogger& logger = d_->Logger;
    const TLogProgressEvent previous = logger.OnProgress;
    logger.OnProgress = [this](TAppLogger*, int Percent) { ProgressChanged(Percent); };
    struct TRestore {
      TAppLogger& Logger;
      const TLogProgressEvent& Previous;
      QProgressBar* Bar;
      ~TRestore() {
        Logger.OnProgress = Previous;
        Bar->setVisible(false);
      }
    } restore{logger, previous, d_->Progress};
    d_->Progress->setValue(0);
    d_->Progress->setVisible(true);
    TTreeWidgetView view(*d_->Tree, d_->Icons);
    const platform::DriveTablePin pin; // one look at the drive table for all the lines
    logger.AssignTo(view);
  });
}

void TActivityForm::ProgressChanged(int Percent) {
  if (!d_->Progress->isVisible()) return;
  d_->Progress->setValue(std::clamp(Percent, 0, 100));
  d_->Progress->repaint();
  QCoreApplication::processEvents();
}

void TActivityForm::ClearLog() {
  if (ConfirmAndClearLog(d_->Logger, platform::TMessageBox::Current())) Refresh();
}

void TActivityForm::ViewAsText() {
  ViewLogAsText(d_->Logger, LogTextFilePath(), d_->Launch, platform::TMessageBox::Current());
}

void TActivityForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Let the window appear first, then fill it.
  QTimer::singleShot(0, this, [this] { Refresh(); });
}

void TActivityForm::ResetToolbarLayout() {
  d_->Frame->removeToolBar(d_->Toolbar);
  d_->Frame->addToolBar(Qt::BottomToolBarArea, d_->Toolbar);
  d_->Toolbar->setVisible(true);
}

void TActivityForm::keyReleaseEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_F5 && !Event->isAutoRepeat()) {
    if (Event->modifiers() & Qt::AltModifier)
      ResetToolbarLayout();
    else
      Refresh();
    return;
  }
  QWidget::keyReleaseEvent(Event);
}

void TActivityForm::closeEvent(QCloseEvent* Event) {
  // The main window keeps the one window; closing hides it.
  SavePlacement();
  try {
    platform::TRegistry registry(platform::HKEY_CURRENT_USER);
    const QByteArray state = d_->Frame->saveState();
    WriteToolbarLayout(registry, PlacementName, std::vector<uint8_t>(state.begin(), state.end()));
  } catch (const Exception&) {
    // the layout is a convenience; the window closes all the same
  }
  Event->accept();
}

} // namespace tarnwall::app
