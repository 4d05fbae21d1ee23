/*
 * Builds a tool window that edits a working copy of one listing format, tests it against a sample
 * line and against the item's server, and stores it on OK. The constructor copies the target into
 * TPrivate::WorkFormat, builds four tab pages, and binds each control so every edit lands in the
 * working copy at once; the target itself is written only by SaveEditedFormat in OKButtonClick.
 * Server requests go to TFormatEditorServer, whose OnEvents callback queues ShowServerEvents onto
 * this object; that method drains the events into the pages and re-enables the buttons on
 * ekFinished. Closing while the server is busy cancels it, hides the window and defers the close
 * until ekFinished arrives.
 */
#include "app/FormatEditor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/QtMessageBox.h"
#include "views/FormatEditorLogic.h"

namespace tarnwall::app {

namespace {

QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Sets the object name and hands the widget back, so each control is made and named in one
// expression.
template <class W> W* Named(W* Widget, const char* Name) {
  Widget->setObjectName(QString::fromLatin1(Name));
  return Widget;
}

} // namespace

// Configuration and Item are references held for the window's whole life, so the caller's objects
// must outlive it.
struct TFFormatEditor::TPrivate {
  TConfiguration& Configuration;
  // May be null for a new format; it is passed on unchanged to SaveEditedFormat.
  TFormatItem* TargetFormat;
  const TMirrorItem& Item;
  // The only format the controls edit; it starts default-constructed and is filled from
  // TargetFormat only when one is given.
  TFormatItem WorkFormat;
  // Created with the window and reset first thing in the destructor; ShowServerEvents checks for
  // null because of that reset.
  std::unique_ptr<TFormatEditorServer> Server = std::make_unique<TFormatEditorServer>();
  bool ClosePending = false; // closed while the server work ran
  bool Closing = false;      // being destroyed: events are no longer shown

  QTabWidget* Pages = nullptr;
  QWidget* EditorPage = nullptr;
  QLineEdit* NameEdit = nullptr;
  QPlainTextEdit* ExpressionMemo = nullptr;
  QLineEdit* ListCommandEdit = nullptr;
  QLineEdit* IgnoreEdit = nullptr;
  QCheckBox* ChmodBox = nullptr;
  QCheckBox* SizeBox = nullptr;
  QCheckBox* DateTimeBox = nullptr;
  QCheckBox* SkipLineBox = nullptr;
  QPlainTextEdit* ParserMemo = nullptr;
  QLineEdit* SampleEdit = nullptr;
  QLabel* FileDataLabel = nullptr;
  QLabel* ReliabilityLabel = nullptr;
  QPushButton* GetDirectoryButton = nullptr;
  QPushButton* ReparseButton = nullptr;
  QPushButton* FullTestButton = nullptr;
  QLabel* StatusLeft = nullptr;
  QLabel* StatusRight = nullptr;
  QListWidget* ListOutput = nullptr;
  QListWidget* ServerOutput = nullptr;
  QTreeWidget* FullList = nullptr;

  TPrivate(TConfiguration& C, TFormatItem* T, const TMirrorItem& I) : Configuration(C), TargetFormat(T), Item(I) {}
};

TFFormatEditor::TFFormatEditor(QWidget* Owner, TConfiguration& Configuration, TFormatItem* TargetFormat,
                               const TMirrorItem& Item)
    : QDialog(Owner, Qt::Tool), d_(std::make_unique<TPrivate>(Configuration, TargetFormat, Item)) {
  // An accepted close deletes the window, so closeEvent's ignore is what keeps it alive while
  // server work runs.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("FTP Format Editor"));
  setSizeGripEnabled(true);
  TPrivate& d = *d_;
  // The copy is taken under the global format-items lock that guards the shared formats; with no
  // target the working copy keeps its default values.
  if (TargetFormat != nullptr) {
    std::lock_guard lock(GlobalFormatItemsLock());
    d.WorkFormat.Assign(TargetFormat);
  }
  // A reference into the heap-held TPrivate, whose address stays fixed while the window lives, so
  // the lambdas below may capture it by reference.
  TFormatItem& work = d.WorkFormat;

  // ---- the editor page
  d.Pages = Named(new QTabWidget(this), "FTPOptionsPageControl");
  // Kept so OKButtonClick can bring this page forward when a field fails to save.
  d.EditorPage = new QWidget;
  auto* editor = new QVBoxLayout(d.EditorPage);

  auto* fields = new QFormLayout;
  d.NameEdit = Named(new QLineEdit(Q(work.Name)), "FTPListFormatNameEdit");
  d.ListCommandEdit = Named(new QLineEdit(Q(work.ListCommand)), "CustomListCommandEdit");
  d.IgnoreEdit = Named(new QLineEdit(Q(work.SkipIfBeginsWith)), "IgnoreIfContainsEdit");
  fields->addRow(QStringLiteral("Format name:"), d.NameEdit);
  fields->addRow(QStringLiteral("List command:"), d.ListCommandEdit);
  fields->addRow(QStringLiteral("Ignore line if it begins with any of:"), d.IgnoreEdit);
  editor->addLayout(fields);

  auto* expressionBox = new QGroupBox(QStringLiteral("LIST Expression"));
  auto* expressionLayout = new QVBoxLayout(expressionBox);
  d.ExpressionMemo = Named(new QPlainTextEdit(Q(work.FileExp)), "FileREMemo");
  d.ExpressionMemo->setMinimumHeight(60);
  expressionLayout->addWidget(d.ExpressionMemo);
  // Stretch 2 here against 1 for the parser results gives the expression twice their share of any
  // extra height.
  editor->addWidget(expressionBox, 2);

  auto* options = new QHBoxLayout;
  auto* leftOptions = new QVBoxLayout;
  auto* rightOptions = new QVBoxLayout;
  d.ChmodBox = Named(new QCheckBox(QStringLiteral("Supports SITE CHMOD")), "CHMODCheckBox");
  d.SizeBox = Named(new QCheckBox(QStringLiteral("Use file size in comparisions")), "UseFileSizeCheckBox");
  d.DateTimeBox = Named(new QCheckBox(QStringLiteral("Use date/time in comparisions")), "UseDateTimeCheckBox");
  d.SkipLineBox = Named(new QCheckBox(QStringLiteral("Skip line if it fails parsing")), "SkipLineFailCheckBox");
  d.ChmodBox->setChecked(work.SupportsCHMOD);
  d.SizeBox->setChecked(work.IsSizeReliable);
  d.DateTimeBox->setChecked(work.IsDateTimeReliable);
  d.SkipLineBox->setChecked(work.SkipFailures);
  leftOptions->addWidget(d.ChmodBox);
  leftOptions->addWidget(d.SkipLineBox);
  rightOptions->addWidget(d.SizeBox);
  rightOptions->addWidget(d.DateTimeBox);
  options->addLayout(leftOptions);
  options->addLayout(rightOptions);
  options->addStretch();
  editor->addLayout(options);

  editor->addWidget(new QLabel(QStringLiteral("Parser results:")));
  d.ParserMemo = Named(new QPlainTextEdit, "ParserErrorMemo");
  d.ParserMemo->setReadOnly(true);
  d.ParserMemo->setMinimumHeight(50);
  editor->addWidget(d.ParserMemo, 1);

  auto* sampleBox = new QGroupBox(QStringLiteral("First LIST entry (from current server) and it's intepretation"));
  auto* sampleLayout = new QVBoxLayout(sampleBox);
  // Editable: typing a line re-parses it at once through the textChanged connection below.
  d.SampleEdit = Named(new QLineEdit, "SampleListEntryLabel");
  d.SampleEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  d.FileDataLabel = Named(new QLabel, "FTPFileDataLabel");
  d.FileDataLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  d.ReliabilityLabel = Named(new QLabel(QStringLiteral("Date/Time value is unreliable")), "DateTimeReliabilityLabel");
  d.ReliabilityLabel->setStyleSheet(QStringLiteral("color: #b00000"));
  // Hidden until a parse reports the date/time as unreliable.
  d.ReliabilityLabel->setVisible(false);
  sampleLayout->addWidget(d.SampleEdit);
  sampleLayout->addWidget(d.FileDataLabel);
  sampleLayout->addWidget(d.ReliabilityLabel);
  editor->addWidget(sampleBox);

  auto* serverButtons = new QHBoxLayout;
  d.GetDirectoryButton = Named(new QPushButton(QStringLiteral("&Get server directory")), "GetDirectoryFromServer");
  d.ReparseButton = Named(new QPushButton(QStringLiteral("&Re parse expr.")), "ReParseButton");
  d.FullTestButton = Named(new QPushButton(QStringLiteral("Full &test ")), "FullFTPParseTestButton");
  serverButtons->addWidget(d.GetDirectoryButton);
  serverButtons->addWidget(d.ReparseButton);
  serverButtons->addWidget(d.FullTestButton);
  serverButtons->addStretch();
  editor->addLayout(serverButtons);
  d.Pages->addTab(d.EditorPage, QStringLiteral("Format editor"));

  // ---- the other pages
  d.ListOutput = Named(new QListWidget, "FTPListOutputListBox");
  d.ListOutput->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  d.Pages->addTab(d.ListOutput, QStringLiteral("LIST Output"));
  d.ServerOutput = Named(new QListWidget, "FTPServerOutputListBox");
  d.ServerOutput->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  d.Pages->addTab(d.ServerOutput, QStringLiteral("FTP Server Output"));
  d.FullList = Named(new QTreeWidget, "FTPFullListView");
  d.FullList->setRootIsDecorated(false);
  d.FullList->setUniformRowHeights(true);
  d.FullList->setHeaderLabels({QStringLiteral("Directory"), QStringLiteral("Filename"), QStringLiteral("Size"),
                               QStringLiteral("Date/Time"), QStringLiteral("Attributes")});
  d.Pages->addTab(d.FullList, QStringLiteral("Results of full parse"));

  // ---- status and the window's buttons
  auto* status = Named(new QStatusBar, "FTPStatusBar");
  status->setSizeGripEnabled(false);
  d.StatusLeft = new QLabel(QStringLiteral("Idle"));
  d.StatusLeft->setMinimumWidth(160);
  d.StatusRight = new QLabel;
  status->addWidget(d.StatusLeft);
  status->addWidget(d.StatusRight, 1);

  auto* okButton = Named(new QPushButton(QStringLiteral("&OK")), "OKButton");
  auto* cancelButton = Named(new QPushButton(QStringLiteral("&Cancel")), "CancelButton");
  // Enter in the dialog triggers OK.
  okButton->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(okButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(d.Pages, 1);
  layout->addWidget(status);
  layout->addLayout(buttons);
  resize(640, 620);

  // ---- bindings: every change goes into the working copy at once
  connect(d.NameEdit, &QLineEdit::textChanged, this, [&work](const QString& T) { work.Name = S(T); });
  // The controls were filled before these connections exist, so construction writes nothing back
  // into the working copy.
  connect(d.ListCommandEdit, &QLineEdit::textChanged, this, [&work](const QString& T) { work.ListCommand = S(T); });
  connect(d.IgnoreEdit, &QLineEdit::textChanged, this, [&work](const QString& T) { work.SkipIfBeginsWith = S(T); });
  // QPlainTextEdit's textChanged carries no text, so the lambda reads the memo through d_.
  connect(d.ExpressionMemo, &QPlainTextEdit::textChanged, this,
          [this, &work] { work.FileExp = S(d_->ExpressionMemo->toPlainText()); });
  connect(d.ChmodBox, &QCheckBox::toggled, this, [&work](bool On) { work.SupportsCHMOD = On; });
  connect(d.SizeBox, &QCheckBox::toggled, this, [&work](bool On) { work.IsSizeReliable = On; });
  connect(d.DateTimeBox, &QCheckBox::toggled, this, [&work](bool On) { work.IsDateTimeReliable = On; });
  // WarnSkipFailures is called only when the box becomes checked, and before the value is stored;
  // unchecking stores silently.
  connect(d.SkipLineBox, &QCheckBox::toggled, this, [&work](bool On) {
    if (On) WarnSkipFailures();
    work.SkipFailures = On;
  });

  // ---- the sample
  auto parseSample = [this] {
    // Parses the sample with the working format as it stands, so an edited expression takes effect
    // only on Re parse or a change of the sample.
    TPrivate& p = *d_;
    const TSampleResult r = ParseSampleLine(p.WorkFormat, S(p.SampleEdit->text()));
    p.ParserMemo->setPlainText(MessageText(r.ParserText));
    p.FileDataLabel->setText(Q(r.FileData));
    p.ReliabilityLabel->setVisible(r.DateTimeUnreliable);
    // The blocker keeps the toggled binding from running, so this update changes only what the box
    // shows and does not write IsDateTimeReliable through the binding.
    if (r.DateTimeOptionCleared) {
      const QSignalBlocker quiet(p.DateTimeBox);
      p.DateTimeBox->setChecked(false);
    }
  };
  connect(d.SampleEdit, &QLineEdit::textChanged, this, parseSample);
  connect(d.ReparseButton, &QPushButton::clicked, this, parseSample);
  // A clicked listing line becomes the sample, and the sample's textChanged re-parses it.
  connect(d.ListOutput, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* Line) { d_->SampleEdit->setText(Line->text()); });

  // ---- server work: its events come back through the event loop
  // Called by name: the queued call carries nothing of ours across threads
  // (the events wait in the server's own locked queue).
  d.Server->OnEvents = [this] { QMetaObject::invokeMethod(this, "ShowServerEvents", Qt::QueuedConnection); };
  // The buttons are disabled only when the server actually starts; ShowServerEvents re-enables
  // them on ekFinished.
  connect(d.GetDirectoryButton, &QPushButton::clicked, this, [this] {
    TPrivate& p = *d_;
    if (p.Server->StartGetDirectory(p.Item, p.Configuration.EmailAddress, p.WorkFormat)) SetServerButtons(false);
  });
  connect(d.FullTestButton, &QPushButton::clicked, this, [this] {
    TPrivate& p = *d_;
    // Rows from an earlier test are dropped; the new ones arrive as ekRow events.
    p.FullList->clear();
    if (p.Server->StartFullTest(p.Item, p.Configuration.EmailAddress, p.WorkFormat)) SetServerButtons(false);
  });

  connect(okButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { close(); });
}

TFFormatEditor::~TFFormatEditor() {
  // Join the worker while every member still stands: the join lets queued
  // events run, and they must find nothing to show.
  d_->Closing = true;
  d_->Server.reset();
}

// Re parse stays enabled throughout because it parses locally without the server.
void TFFormatEditor::SetServerButtons(bool Enabled) {
  d_->GetDirectoryButton->setEnabled(Enabled);
  d_->FullTestButton->setEnabled(Enabled);
}

// Takes every event the server has collected since the last call and applies them in order.
void TFFormatEditor::ShowServerEvents() {
  TPrivate& d = *d_;
  // Closing is set, and Server reset, by the destructor; events queued before then must touch no
  // widget.
  if (d.Closing || !d.Server) return;
  bool finished = false;
  for (TFormatEditorEvent& e : d.Server->TakeEvents()) {
    switch (e.Kind) {
    case TFormatEditorEvent::ekStatus:
      d.StatusLeft->setText(Q(e.Left));
      d.StatusRight->setText(Q(e.Right));
      break;
    case TFormatEditorEvent::ekServerLine:
      d.ServerOutput->addItem(Q(e.Text));
      break;
    case TFormatEditorEvent::ekListing: {
      d.ListOutput->clear();
      for (const std::string& line : e.Lines) d.ListOutput->addItem(Q(line));
      const QString first = e.Lines.empty() ? QString() : Q(e.Lines.front());
      // Setting the same text would not emit textChanged, so an unchanged first line is re-parsed
      // through the button instead; an empty listing clears the sample.
      if (first == d.SampleEdit->text())
        d.ReparseButton->click();
      else
        d.SampleEdit->setText(first);
      break;
    }
    case TFormatEditorEvent::ekRow: {
      const TFullListRow& r = e.Row;
      // The item is owned by FullList through its parent argument.
      new QTreeWidgetItem(d.FullList, {Q(r.Directory), Q(r.FileName), Q(r.Size), Q(r.Date), Q(r.Attributes)});
      break;
    }
    case TFormatEditorEvent::ekFinished:
      finished = true;
      break;
    }
  }
  d.ServerOutput->scrollToBottom();
  // On finish, a close deferred by closeEvent runs again; close() passes through closeEvent, which
  // accepts it once the server no longer reports Busy.
  if (!finished) return;
  SetServerButtons(true);
  if (d.ClosePending) close();
}

// SaveEditedFormat names the first failing field; ffName focuses the name, ffListCommand the list
// command, and any other failure the expression.
void TFFormatEditor::OKButtonClick() {
  TPrivate& d = *d_;
  const TFormatField failed = SaveEditedFormat(d.WorkFormat, d.TargetFormat);
  if (failed != TFormatField::ffNone) {
    d.Pages->setCurrentWidget(d.EditorPage);
    QWidget* field = failed == TFormatField::ffName          ? static_cast<QWidget*>(d.NameEdit)
                     : failed == TFormatField::ffListCommand ? static_cast<QWidget*>(d.ListCommandEdit)
                                                             : static_cast<QWidget*>(d.ExpressionMemo);
    field->setFocus();
    return;
  }
  // Runs before close, so the callback still sees the window and its data.
  if (OnFormatSaved) OnFormatSaved(*this);
  close();
}

// Busy server work is cancelled and the close is held back (ClosePending) until ShowServerEvents
// sees ekFinished.
void TFFormatEditor::closeEvent(QCloseEvent* Event) {
  TPrivate& d = *d_;
  if (d.Server && d.Server->Busy()) {
    d.Server->Cancel();
    d.ClosePending = true;
    hide();
    Event->ignore();
    return;
  }
  // Not QDialog's: it would reject(), which closes again.
  Event->accept();
}

// Escape goes through close(), so the busy check in closeEvent applies to it too.
void TFFormatEditor::reject() { close(); }

} // namespace tarnwall::app
