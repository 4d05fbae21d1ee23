// The item editor, one picture per page: a direct copy with two rules for the
// rule, schedule, option and external pages, a ZIP item to an FTP site for
// the ZIP and FTP pages.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <mutex>

#include "Screenshots.h"
#include "app/MirrorItemDialog.h"
#include "devices/FormatCollection.h"
#include "platform/Clock.h"
#include "views/MainWindowModel.h"

namespace {

using namespace tarnwall;

// Adds one rule for Folder with its on-change flag, then one rule item per tuple, in the given
// order, from (operation, condition, operand, text).
void AddRule(TMirrorItem& Item, const char* Folder, bool OnChange,
             std::initializer_list<std::tuple<TRuleOperation, TRuleIf, TRuleOperand, const char*>> Items) {
  TRule* rule = Item.Rules().Add();
  rule->SourceDirectory = Folder;
  rule->OnFileChange = OnChange;
  for (const auto& [op, cond, operand, text] : Items) {
    TRuleItem* i = rule->RuleItems().Add();
    i->Operation = op;
    i->IfCond = cond;
    i->Operand = operand;
    i->Text = text;
  }
}

// An editor on Item, shown as a window of its own.
app::TMirrorItemDialog* OpenEditor(tarnwall::shots::TShotContext& C, TMirrorItem& Item) {
  // Parented to the main window, but the Qt::Window flag makes it a top-level window, so it is
  // placed and grabbed on its own rather than inside the main window.
  auto* editor =
      new app::TMirrorItemDialog(&C.MainWindow, C.Shell.ItemList, &C.Shell.Configuration, *C.Shell.CopyManager);
  editor->setWindowFlags(Qt::Window);
  editor->SetMirrorItem(Item);
  editor->resize(820, 600);
  editor->show();
  return editor;
}

// Picks the tab whose caption matches exactly; with no match the current page stays, and with
// several the last one wins.
void Page(app::TMirrorItemDialog& Dialog, const char* Caption) {
  auto* pages = Dialog.findChild<QTabWidget*>(QStringLiteral("PageControl"));
  for (int i = 0; i < pages->count(); ++i)
    if (pages->tabText(i) == QLatin1String(Caption)) pages->setCurrentIndex(i);
}

tarnwall::shots::TRegisterShot shot("20-item-editor", [](tarnwall::shots::TShotContext& C) {
  using enum TRuleOperation;
  using enum TRuleIf;
  using enum TRuleOperand;
  TMirrorItem copy(nullptr);
  copy.Name = "Documents";
  copy.SetDestinationPath("R:\\Backup\\Documents\\"); // the removable stick: shown with its label
  copy.Interval = 6;
  copy.KeepNOlderBackups = 3;
  copy.DeleteDeletedFiles = true;
  copy.VolumeNameSpecified = true;
  copy.VolumeName = "USBSTICK";
  copy.ThreadPriority = tpHighest;
  // The working days plus Saturday.
  copy.Options().OnDays = WorkDays | DayBit(dtSaturday);
  copy.Options().OpenFileCheckType = ofctWait;
  copy.Options().OpenFileCheckTime = 10;
  copy.Options().BeforeProg = "C:\\usr\\local\\bin\\mount-backup.sh";
  copy.Options().BeforeParams = "/media/usb";
  copy.Options().AfterProg = "C:\\usr\\local\\bin\\eject-backup.sh";
  AddRule(copy, "C:\\home\\ann\\Documents\\", false,
          {{trtInclude, triFile, troMatches, "*"},
           {trtExclude, triExtension, troEquals, ".tmp"},
           {trtExclude, triPath, troContains, "\\cache\\"}});
  AddRule(copy, "C:\\home\\ann\\Projects\\", true, {{trtInclude, triFile, troMatches, "*.cpp"}});
  // Called once both rules are in place.
  copy.RebuildCommonPrefixes();

  auto* editor = OpenEditor(C, copy);
  auto* tree = editor->findChild<QTreeWidget*>(QStringLiteral("RuleTreeView"));
  // Selects the second child of the first top-level entry, which requires the first rule to have
  // at least two items.
  tree->setCurrentItem(tree->topLevelItem(0)->child(1));
  C.Save(*editor, QStringLiteral("item-editor-rules"));
  Page(*editor, "Scheduler");
  C.Save(*editor, QStringLiteral("item-editor-scheduler"));
  Page(*editor, "Options");
  C.Save(*editor, QStringLiteral("item-editor-options"));
  Page(*editor, "External");
  C.Save(*editor, QStringLiteral("item-editor-external"));
  editor->close();

  // A second item, edited in a new editor once the first one is closed.
  TMirrorItem zip(nullptr);
  zip.Name = "Photos to the server";
  zip.IsFTPItem = true;
  zip.SetDestinationPath("/backup/photos/");
  zip.Options().CopyType = moctZIP;
  zip.Compression = 6;
  zip.Options().TempFolderVal = 1;
  zip.Options().TempFolder = "C:\\var\\tmp\\";
  zip.FTPOptions().ServerAddr = "nas.example.org";
  zip.FTPOptions().UserName = "ann";
  zip.FTPOptions().Password = "secret";
  zip.FTPOptions().PassiveMode = true;
  zip.FTPOptions().Timeout = 60;
  zip.FTPOptions().GetZipFromHost = true;
  {
    // The global format list is read under its lock; when it is empty the item's format ID is left
    // as it is.
    std::lock_guard<std::mutex> lock(GlobalFormatItemsLock());
    if (GlobalFormatItems().Count() > 0) zip.FTPOptions().FormatItemID = GlobalFormatItems().Items(0)->UniqueID;
  }
  AddRule(zip, "C:\\home\\ann\\Pictures\\", false, {{trtInclude, triExtension, troEquals, ".jpg"}});
  editor = OpenEditor(C, zip);
  Page(*editor, "Zip Options");
  C.Save(*editor, QStringLiteral("item-editor-zip"));
  Page(*editor, "FTP Options");
  C.Save(*editor, QStringLiteral("item-editor-ftp"));
  editor->close();
});

// OK on a new item whose destination does not exist yet: the question names
// the folder as it was typed (a host path), and nothing is made (No).
tarnwall::shots::TRegisterShot question("21-item-editor-question", [](tarnwall::shots::TShotContext& C) {
  TMirrorItem fresh(nullptr);
  // Filled in as a new item would be at the current time, so OK treats it as new.
  PrepareNewItem(fresh, platform::Now());
  AddRule(fresh, "S:\\docs\\letters\\", false,
          {{TRuleOperation::trtInclude, TRuleIf::triFile, TRuleOperand::troMatches, "*"}});
  auto* editor = OpenEditor(C, fresh);
  auto* name = editor->findChild<QLineEdit*>(QStringLiteral("ItemNameEdit"));
  name->setText(QStringLiteral("Letters"));
  // setText does not emit textEdited, so it is emitted by hand and the dialog reacts as it would
  // to typing.
  Q_EMIT name->textEdited(name->text());
  const QString typed = QDir::homePath() + QStringLiteral("/Backups/letters");
  editor->findChild<QLineEdit*>(QStringLiteral("DestinationFolderEdit"))->setText(typed);
  // Each box OK brings up: the first is the picture (answered No), the rest
  // (the refusal that follows) are closed.
  bool saved = false;
  QTimer boxes;
  // Clicking OK below runs each message box's own modal loop, and this 200 ms timer fires inside
  // that loop: the first box found is saved and answered No, and any later box is closed so that
  // the click can return.
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    if (!saved) {
      saved = true;
      C.Save(*box, QStringLiteral("item-editor-destination-question"));
      if (QAbstractButton* no = box->button(QMessageBox::No)) no->click();
      return;
    }
    box->close();
  });
  boxes.start(200);
  // Blocks until every box it brings up has been answered or closed.
  editor->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
  boxes.stop();
  if (!saved) std::fprintf(stderr, "tarnwall-screenshots: no destination question\n");
  delete editor;
});

} // namespace
