/*
 * A dialog that keeps a TVolumePromptState for its caption, rows and countdown. A one-second
 * QTimer drives CountdownStep. SetPending fills the report from each new pending table, or
 * finishes and shuts when the state says nothing waits. Answers leave through the TAnswers
 * callbacks, which go to the shell by default. OK asks for a recheck later from the event loop.
 * Cancel, closing the window and the end of the countdown all go through Finish, which reports
 * once. Shut runs at most once: it saves the column widths, ends the dialog and calls OnClosed.
 */
#include "app/InsertVolumeForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "copy/CopyBase.h"
#include "views/ColumnWidths.h"
#include "views/VolumePrompt.h"

namespace tarnwall::app {

namespace {
// The registry section that holds the report's column widths; reading and writing use the same
// name.
constexpr const char* ColumnSection = "VolLoadDialog";
}

// State shared by the handlers. Finished and ClosedReported are one-way flags that stop answers
// and closing from happening twice.
struct TfrmInsertVolume::TPrivate {
  explicit TPrivate(TShell& S) : Shell(S) {}
  TShell& Shell;
  TVolumePromptState State;
  TAnswers Answers;
  std::function<void()> Beep = [] { QApplication::beep(); };
  QTreeWidget* Report = nullptr;
  QPushButton* Ok = nullptr;
  QPushButton* Cancel = nullptr;
  QTimer Countdown;
  // Once set, CountdownStep and OK do nothing, and Finish no longer reports.
  bool Finished = false; // the waiting runs were answered, or none wait
  // Set by the first Shut; later calls return at once, so OnClosed fires only once.
  bool ClosedReported = false;
};

TfrmInsertVolume::TfrmInsertVolume(TShell& Shell, QWidget* Owner)
    : QDialog(Owner), d_(std::make_unique<TPrivate>(Shell)) {
  setObjectName(QStringLiteral("frmInsertVolume"));
  setWindowTitle(QStringLiteral("Correct volume not loaded"));
  // These defaults send answers straight to the shell; SetAnswers replaces both.
  d_->Answers.Recheck = [this] { d_->Shell.RecheckVolumes(); };
  d_->Answers.Cancel = [this](std::uint8_t Answer) { d_->Shell.CancelVolumeRequests(Answer); };

  auto* text = new QLabel(QString::fromLatin1(VolumePromptText), this);
  text->setWordWrap(true);

  d_->Report = new QTreeWidget(this);
  d_->Report->setObjectName(QStringLiteral("ReportList"));
  d_->Report->setRootIsDecorated(false);
  d_->Report->setEditTriggers(QAbstractItemView::NoEditTriggers);
  d_->Report->setSelectionMode(QAbstractItemView::SingleSelection);
  QStringList columns;
  for (const std::string& c : VolumePromptColumns()) columns << QString::fromStdString(c);
  d_->Report->setHeaderLabels(columns);
  d_->Report->header()->setStretchLastSection(true);
  // These widths are set first. A stored width replaces one only when it is positive, so a zero or
  // missing entry keeps the default here.
  const int defaults[] = {140, 110, 170};
  for (int i = 0; i < 3; ++i) d_->Report->setColumnWidth(i, defaults[i]);
  try {
    platform::TRegistry registry(platform::HKEY_CURRENT_USER);
    // Reads as many widths as there are columns; a registry error skips the whole loop.
    const std::vector<int> widths = ReadColumnWidths(registry, ColumnSection, static_cast<int>(columns.size()));
    for (size_t i = 0; i < widths.size(); ++i)
      if (widths[i] > 0) d_->Report->setColumnWidth(static_cast<int>(i), widths[i]);
  } catch (const Exception&) {
    // an unreadable registry leaves the default widths
  }

  auto* warning = new QLabel(QString::fromLatin1(VolumePromptWarning), this);
  warning->setWordWrap(true);

  auto* buttons = new QDialogButtonBox(this);
  d_->Ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  d_->Ok->setObjectName(QStringLiteral("OKButton"));
  // OK never becomes the default on focus. Cancel is the default, so Enter cancels instead of
  // rechecking.
  d_->Ok->setAutoDefault(false);
  d_->Cancel = buttons->addButton(QString::fromStdString(d_->State.CancelCaption()), QDialogButtonBox::RejectRole);
  d_->Cancel->setObjectName(QStringLiteral("CancelButton"));
  d_->Cancel->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &TfrmInsertVolume::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TfrmInsertVolume::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(d_->Report, 1);
  layout->addWidget(warning);
  layout->addWidget(buttons);
  resize(640, 320);

  d_->Countdown.setInterval(1000);
  connect(&d_->Countdown, &QTimer::timeout, this, &TfrmInsertVolume::CountdownStep);
  // The countdown runs from construction, before the first table arrives.
  d_->Countdown.start();
}

TfrmInsertVolume::~TfrmInsertVolume() = default;

void TfrmInsertVolume::SetAnswers(TAnswers Answers) { d_->Answers = std::move(Answers); }

void TfrmInsertVolume::SetBeep(std::function<void()> Beep) { d_->Beep = std::move(Beep); }

void TfrmInsertVolume::SetPending(const TVolumeChangeCollection& Pending) {
  // False means the table no longer holds a waiting run. The prompt then counts as answered, and
  // no cancel is reported.
  if (!d_->State.SetPending(Pending)) {
    // Nothing waits any more.
    d_->Finished = true;
    Shut();
    return;
  }
  setWindowTitle(QString::fromStdString(d_->State.Caption()));
  const TListRows rows = d_->State.Rows();
  // The selection is kept by first-column text. If two rows share a caption, the last one that
  // matches becomes current.
  const QString selected = d_->Report->currentItem() != nullptr ? d_->Report->currentItem()->text(0) : QString();
  d_->Report->clear();
  for (const TListRow& row : rows.Rows) {
    auto* item = new QTreeWidgetItem(d_->Report);
    item->setText(0, QString::fromStdString(row.Caption));
    for (size_t i = 0; i < row.SubItems.size(); ++i)
      item->setText(static_cast<int>(i) + 1, QString::fromStdString(row.SubItems[i]));
    if (!selected.isEmpty() && item->text(0) == selected) d_->Report->setCurrentItem(item);
  }
  // A timer stopped while runs still wait starts again here.
  if (!d_->Finished && !d_->Countdown.isActive()) d_->Countdown.start();
}

void TfrmInsertVolume::CountdownStep() {
  // Steps after finishing, including direct calls, change nothing and do not beep.
  if (d_->Finished) return;
  if (d_->Beep) d_->Beep();
  // Tick counts the state down and returns true when the count has run out. The Cancel caption
  // shows the new count either way.
  const bool ended = d_->State.Tick();
  d_->Cancel->setText(QString::fromStdString(d_->State.CancelCaption()));
  if (ended) Finish(vaTimedOut);
}

void TfrmInsertVolume::accept() {
  // OK: look again; the window stays until the table empties.
  if (d_->Finished) return;
  // Restart resets the countdown. The recheck runs later from the event loop, not inside the
  // button's handler, and it checks Finished again because the window may have been cancelled or
  // emptied in the meantime.
  d_->State.Restart();
  QTimer::singleShot(0, this, [this] {
    if (!d_->Finished && d_->Answers.Recheck) d_->Answers.Recheck();
  });
}

// Cancel, Escape and the Cancel button all end as a cancellation.
void TfrmInsertVolume::reject() { Finish(vaCancelled); }

// Answer is vaCancelled or vaTimedOut. Finished is set before the callback so that a re-entrant
// SetPending with an empty table cannot report a second time.
void TfrmInsertVolume::Finish(std::uint8_t Answer) {
  if (!d_->Finished) {
    d_->Finished = true;
    d_->Countdown.stop();
    // May come back here through SetPending with the emptied table.
    if (d_->Answers.Cancel) d_->Answers.Cancel(Answer);
  }
  // Shut runs even after an earlier finish; its own flag makes it a no-op the second time.
  Shut();
}

void TfrmInsertVolume::Shut() {
  // Reached from SetPending, Finish and closeEvent; only the first call does the work.
  if (d_->ClosedReported) return;
  d_->ClosedReported = true;
  d_->Countdown.stop();
  try {
    platform::TRegistry registry(platform::HKEY_CURRENT_USER);
    std::vector<int> widths;
    // The widths are read from the report as shown, one per column.
    for (int i = 0; i < d_->Report->columnCount(); ++i) widths.push_back(d_->Report->columnWidth(i));
    WriteColumnWidths(registry, ColumnSection, widths);
  } catch (const Exception&) {
    // the widths are a convenience; the prompt closes all the same
  }
  // done() hides the dialog and emits QDialog::finished. It does so before OnClosed runs, so
  // listeners on finished go first.
  QDialog::done(QDialog::Rejected);
  if (OnClosed) OnClosed();
}

void TfrmInsertVolume::closeEvent(QCloseEvent* Event) {
  // The close is always accepted; Finish then reports the cancellation if no other answer came
  // first.
  Event->accept();
  // Closing the window gives the waiting runs up, as Cancel does.
  Finish(vaCancelled);
}

} // namespace tarnwall::app
