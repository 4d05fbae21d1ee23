/*
 * Implements the restore dialog around one TRestoreSession, which the dialog owns and which does
 * all reading, choosing and running. LoadBackups fills the backup list and the parallel Numbers
 * vector, and changing the list row rebuilds the tree through ShowGeneration. Restore and Verify
 * start the session's work; Poll then runs at once and every 200 ms, mirroring the session's state
 * in the buttons, progress bar and status label. Once the work has ended, Poll stops the timer,
 * waits on the session and shows its report. Closing the dialog stops and waits on the session
 * first.
 */
#include "app/RestoreForm.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "model/MirrorItem.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "views/RestoreSession.h"

namespace tarnwall::app {

// Private state behind d_. The widgets belong to the Qt parent chain, while the session and the
// timer are owned here.
struct TfrmRestore::TPrivate {
  TShell* Shell = nullptr;
  std::unique_ptr<TRestoreSession> Session;
  // Generation numbers in the same order as the rows of Backups, so list row i stands for
  // Numbers[i]; GenerationRows fills it in LoadBackups.
  std::vector<int> Numbers;
  QListWidget* Backups = nullptr;
  QTreeWidget* Tree = nullptr;
  QRadioButton* Original = nullptr;
  QRadioButton* ToFolder = nullptr;
  QLineEdit* Folder = nullptr;
  QPushButton* Restore = nullptr;
  QPushButton* Verify = nullptr;
  QPushButton* Stop = nullptr;
  QProgressBar* Progress = nullptr;
  QLabel* Status = nullptr;
  QPlainTextEdit* Report = nullptr;
  // Fires Poll while a restore or verify runs and is stopped otherwise.
  QTimer Timer;
};

TfrmRestore::TfrmRestore(TShell& Shell, const TMirrorItem& Item, QWidget* Owner)
    : QDialog(Owner), d_(std::make_unique<TPrivate>()) {
  setObjectName(QStringLiteral("RestoreForm"));
  setWindowTitle(QStringLiteral("Restore - ") + QString::fromStdString(Item.Name));
  resize(860, 560);
  d_->Shell = &Shell;
  // The session is built from the item and the configured e-mail address and lives exactly as long
  // as the dialog.
  d_->Session = std::make_unique<TRestoreSession>(Item, Shell.Configuration.EmailAddress);

  auto* layout = new QVBoxLayout(this);
  auto* split = new QSplitter(this);
  auto* left = new QWidget(split);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->addWidget(new QLabel(QStringLiteral("Backups (newest first):"), left));
  d_->Backups = new QListWidget(left);
  d_->Backups->setObjectName(QStringLiteral("BackupList"));
  leftLayout->addWidget(d_->Backups);
  d_->Tree = new QTreeWidget(split);
  d_->Tree->setObjectName(QStringLiteral("BackupTree"));
  d_->Tree->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Size and date")});
  d_->Tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  d_->Tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  d_->Tree->header()->setStretchLastSection(false);
  d_->Tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Initial pixel widths of the backup list and the tree.
  split->setSizes({310, 550});
  d_->Tree->setTextElideMode(Qt::ElideLeft); // the end of a long path tells most
  layout->addWidget(split, 1);

  auto* where = new QHBoxLayout();
  d_->Original = new QRadioButton(QStringLiteral("To the &original places"), this);
  d_->Original->setChecked(true);
  d_->ToFolder = new QRadioButton(QStringLiteral("To the &folder:"), this);
  d_->ToFolder->setObjectName(QStringLiteral("ToFolderButton"));
  d_->Folder = new QLineEdit(this);
  d_->Folder->setObjectName(QStringLiteral("FolderEdit"));
  d_->Folder->setPlaceholderText(QStringLiteral("/home/you/Restored or ~/Restored"));
  auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
  where->addWidget(d_->Original);
  where->addWidget(d_->ToFolder);
  where->addWidget(d_->Folder, 1);
  where->addWidget(browse);
  layout->addLayout(where);

  auto* progress = new QHBoxLayout();
  d_->Progress = new QProgressBar(this);
  d_->Status = new QLabel(this);
  progress->addWidget(d_->Progress);
  progress->addWidget(d_->Status, 1);
  layout->addLayout(progress);
  d_->Report = new QPlainTextEdit(this);
  d_->Report->setObjectName(QStringLiteral("ReportText"));
  d_->Report->setReadOnly(true);
  d_->Report->setMaximumHeight(120);
  layout->addWidget(d_->Report);

  auto* buttons = new QHBoxLayout();
  d_->Restore = new QPushButton(QStringLiteral("&Restore"), this);
  d_->Restore->setObjectName(QStringLiteral("RestoreButton"));
  d_->Verify = new QPushButton(QStringLiteral("&Verify"), this);
  d_->Verify->setObjectName(QStringLiteral("VerifyButton"));
  d_->Stop = new QPushButton(QStringLiteral("&Stop"), this);
  // Stop stays off until Poll sees a run in progress.
  d_->Stop->setEnabled(false);
  auto* close = new QPushButton(QStringLiteral("&Close"), this);
  buttons->addStretch(1);
  for (QPushButton* b : {d_->Restore, d_->Verify, d_->Stop, close}) buttons->addWidget(b);
  layout->addLayout(buttons);

  // Selecting a backup rebuilds the tree; a row of -1 (no selection) only clears it.
  connect(d_->Backups, &QListWidget::currentRowChanged, this, [this](int Row) { ShowGeneration(Row); });
  connect(d_->Restore, &QPushButton::clicked, this, [this] { RestoreClick(); });
  connect(d_->Verify, &QPushButton::clicked, this, [this] { VerifyClick(); });
  connect(d_->Stop, &QPushButton::clicked, this, [this] { StopClick(); });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  // The picker opens at the folder already typed. A cancelled picker returns an empty string and
  // changes nothing, while a picked folder also switches to folder mode.
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Restore to"), d_->Folder->text());
    if (folder.isEmpty()) return;
    d_->Folder->setText(folder);
    d_->ToFolder->setChecked(true);
  });
  connect(&d_->Timer, &QTimer::timeout, this, [this] { Poll(); });
}

TfrmRestore::~TfrmRestore() = default;

// Any exception from the session goes to the report box instead of out of the method. Restore and
// Verify are enabled only when at least one backup number came back.
void TfrmRestore::LoadBackups() {
  d_->Backups->clear();
  d_->Numbers.clear();
  try {
    for (const std::string& row : d_->Session->GenerationRows(d_->Numbers))
      d_->Backups->addItem(QString::fromStdString(row));
  } catch (const std::exception& e) {
    d_->Report->setPlainText(QString::fromStdString(e.what()));
  }
  const bool any = !d_->Numbers.empty();
  d_->Restore->setEnabled(any);
  d_->Verify->setEnabled(any);
  if (!any) {
    // Keeps an error written by the catch above instead of covering it with the "no backups" text.
    if (d_->Report->toPlainText().isEmpty())
      d_->Report->setPlainText(QStringLiteral("There are no backups of this item yet."));
    return;
  }
  // Selects the newest backup, which fires currentRowChanged and so fills the tree.
  d_->Backups->setCurrentRow(0);
}

void TfrmRestore::ShowGeneration(int Row) {
  d_->Tree->clear();
  // Guards against -1 from a cleared list and against rows beyond Numbers.
  if (Row < 0 || Row >= static_cast<int>(d_->Numbers.size())) return;
  try {
    // The rows come in display order: a row's parent is the last one above
    // it with a smaller depth.
    std::vector<QTreeWidgetItem*> parents;
    int index = 0;
    for (const TRestoreTreeRow& r : d_->Session->Tree(d_->Numbers[static_cast<std::size_t>(Row)])) {
      // parents works as a stack of open folders: cutting it to the row's depth leaves the row's
      // parent on top. Example: folder A at depth 0, file B at depth 1, file C at depth 0; A
      // becomes top-level and is pushed, B becomes A's child, and C cuts the stack to empty and
      // becomes top-level.
      parents.resize(static_cast<std::size_t>(r.Depth));
      QTreeWidgetItem* node = parents.empty() ? new QTreeWidgetItem(d_->Tree) : new QTreeWidgetItem(parents.back());
      node->setText(0, QString::fromStdString(r.Shown));
      node->setToolTip(0, QString::fromStdString(r.HostPath.empty() ? r.Shown : r.HostPath));
      node->setText(1, QString::fromStdString(r.Detail));
      // Stores the row's position in the session's tree; RestoreClick reads it back to tell the
      // session which rows are selected.
      node->setData(0, Qt::UserRole, index++);
      if (r.Folder) parents.push_back(node);
    }
    // Expands only the top-level items, so their direct children are visible.
    d_->Tree->expandToDepth(0);
  } catch (const std::exception& e) {
    d_->Report->setPlainText(QString::fromStdString(e.what()));
  }
}

void TfrmRestore::RestoreClick() {
  const int row = d_->Backups->currentRow();
  // Does nothing without a chosen backup or while the session reports a run in progress.
  if (row < 0 || d_->Session->Running()) return;
  std::vector<int> selected;
  // The values are the tree indexes stored by ShowGeneration, passed on in Qt's selection order.
  for (QTreeWidgetItem* node : d_->Tree->selectedItems()) selected.push_back(node->data(0, Qt::UserRole).toInt());
  TRestoreChoice choice = d_->Session->Choose(d_->Numbers[static_cast<std::size_t>(row)], selected,
                                              d_->ToFolder->isChecked(), d_->Folder->text().toStdString());
  // A non-empty message means the session refused the choice; it is shown and nothing starts.
  if (!choice.Message.empty()) {
    platform::ShowMessageBox(choice.Message, "Restore", platform::mbOK, platform::miWarning);
    if (d_->ToFolder->isChecked()) d_->Folder->setFocus();
    return;
  }
  TRestoreRequest& request = choice.Request;
  // Each conflict is asked about, or all at once.
  bool all = false, allYes = false;
  try {
    for (const TRestoreLine& c : d_->Session->Conflicts(request)) {
      bool yes = allYes;
      if (!all) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Restore"),
            QStringLiteral("%1\nis %2.\nReplace it with the backup's copy?")
                .arg(QString::fromStdString(platform::ToHostPath(c.Target)), QString::fromStdString(c.Reason)),
            QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll | QMessageBox::Cancel,
            QMessageBox::No);
        // Cancel leaves without starting anything.
        if (answer == QMessageBox::Cancel) return;
        // Example: Yes replaces only this target, while YesToAll replaces this one and, without
        // asking, every later one.
        yes = answer == QMessageBox::Yes || answer == QMessageBox::YesToAll;
        all = answer == QMessageBox::YesToAll || answer == QMessageBox::NoToAll;
        allYes = answer == QMessageBox::YesToAll;
      }
      if (!yes) request.Keep.push_back(c.Target);
    }
  } catch (const std::exception& e) {
    d_->Report->setPlainText(QString::fromStdString(e.what()));
    return;
  }
  request.Overwrite = true; // what the user declined is in Keep
  // The run logs through the shell's common logger.
  d_->Session->Start(request, &d_->Shell->Common.Logger);
  // An immediate Poll disables Restore and Verify and enables Stop without waiting for the first
  // timer tick.
  Poll();
  d_->Timer.start(200);
}

void TfrmRestore::VerifyClick() {
  const int row = d_->Backups->currentRow();
  if (row < 0 || d_->Session->Running()) return;
  d_->Session->StartVerify(d_->Numbers[static_cast<std::size_t>(row)], &d_->Shell->Common.Logger);
  Poll();
  d_->Timer.start(200);
}

// Only asks the session to stop; Poll notices the end of the run and collects the report.
void TfrmRestore::StopClick() { d_->Session->Stop(); }

void TfrmRestore::Poll() {
  const bool running = d_->Session->Running();
  d_->Restore->setEnabled(!running);
  d_->Verify->setEnabled(!running);
  d_->Stop->setEnabled(running);
  // Shows 100 once the run has ended, whatever the last percentage was.
  d_->Progress->setValue(running ? d_->Session->Percent() : 100);
  d_->Status->setText(QString::fromStdString(running ? d_->Session->ProgressText() : std::string()));
  if (running) return;
  d_->Timer.stop();
  // Reached only after Running has returned false; the session's report is read after the wait.
  d_->Session->Wait();
  QString text;
  // Each report line ends with a newline, and the whole text replaces what the box held before.
  for (const std::string& line : d_->Session->Report()) text += QString::fromStdString(line) + QLatin1Char('\n');
  d_->Report->setPlainText(text);
}

void TfrmRestore::closeEvent(QCloseEvent* Event) {
  // Stopping and then waiting keeps the session's work from running on after the dialog is closed.
  d_->Session->Stop();
  d_->Session->Wait();
  QDialog::closeEvent(Event);
}

} // namespace tarnwall::app
