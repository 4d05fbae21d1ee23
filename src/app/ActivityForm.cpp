#include "app/ActivityForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QProgressBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Icons.h"
#include "platform/MessageBox.h"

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
    item->setText(0, QString::fromStdString(Text));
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
};

TActivityForm::TActivityForm(TAppLogger& Logger, TConfiguration& Configuration, QWidget* Parent)
    : QWidget(Parent, Qt::Window), d_(std::make_unique<TPrivate>(Logger, Configuration, this)) {
  setWindowTitle(QString::fromLatin1(ActivityFormCaption));
  setObjectName(QStringLiteral("ActivityForm"));
  resize(640, 420);
  for (int i = 0; i < LogImageCount; ++i)
    d_->Icons << AppIcon(QString::fromStdString(LogImageName(static_cast<TLogMessageType>(i))));

  d_->Tree = new QTreeWidget(this);
  d_->Tree->setObjectName(QStringLiteral("TreeView"));
  d_->Tree->setHeaderHidden(true);
  d_->Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  d_->Tree->setUniformRowHeights(true);

  d_->Progress = new QProgressBar(this);
  d_->Progress->setObjectName(QStringLiteral("ProgressBar"));
  d_->Progress->setRange(0, 100);
  d_->Progress->setVisible(false);

  auto* toolbar = new QToolBar(this);
  toolbar->setObjectName(QStringLiteral("ActivityToolbar"));
  toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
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

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(d_->Tree, 1);
  layout->addWidget(d_->Progress);
  layout->addWidget(toolbar);
}

TActivityForm::~TActivityForm() = default;

TObserver& TActivityForm::Adapter() { return d_->Adapter; }

void TActivityForm::SetIconImageList(const QList<QIcon>& Icons) { d_->Icons = Icons; }

namespace {
constexpr const char* PlacementName = "ActivityForm";
} // namespace

void TActivityForm::UsePlacementStore(TUsefull& Store) {
  d_->Placement = &Store;
  TFormPosition position{PlacementName, x(), y(), width(), height()};
  try {
    Store.RestoreFormPosition(position);
    if (position.Width > 0 && position.Height > 0)
      setGeometry(position.Left, position.Top, position.Width, position.Height);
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

void TActivityForm::keyReleaseEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_F5 && !Event->isAutoRepeat()) {
    Refresh();
    return;
  }
  QWidget::keyReleaseEvent(Event);
}

void TActivityForm::closeEvent(QCloseEvent* Event) {
  // The main window keeps the one window; closing hides it.
  SavePlacement();
  Event->accept();
}

} // namespace tarnwall::app
