// The activity window with a log of runs that went well, with warnings and in
// error, and the volume prompt with two waiting runs.
#include <QTreeWidget>

#include "Screenshots.h"
#include "app/ActivityForm.h"
#include "app/InsertVolumeForm.h"

namespace {

using namespace tarnwall;
using M = TLogMessageType;

// A log worth looking at, when the sample folder's log has none of its own.
void LogSampleRuns(TAppLogger& Log) {
  // Entries with a null parent are top-level runs; the returned items are used as parents for the
  // lines nested under them, down to file names two levels deep.
  Log.InsertTypedEntry(nullptr, "Tarnwall started", M::lmtInformation);
  TLogItem* docs = Log.InsertTypedEntry(nullptr, "Documents - completed at 09:00:12", M::lmtTick);
  TLogItem* copied = Log.AppendTypedEntry(docs, "Copied files", M::lmtInformation);
  Log.AppendTypedEntry(copied, "/home/user/Documents/report.odt", M::lmtFile);
  Log.AppendTypedEntry(copied, "/home/user/Documents/budget.ods", M::lmtFile);
  Log.AppendTypedEntry(docs, "3 files examined, 2 copied", M::lmtInformation);
  TLogItem* photos = Log.InsertTypedEntry(nullptr, "Photos - completed with warnings", M::lmtWarning);
  TLogItem* errors = Log.AppendTypedEntry(photos, "Errors", M::lmtWarning);
  Log.AppendTypedEntry(errors, "Unable to open /home/user/Pictures/locked.raw: Permission denied", M::lmtWarning);
  Log.AppendTypedEntry(photos, "Preview only: 12 files would be copied", M::lmtQuestion);
  TLogItem* ftp = Log.InsertTypedEntry(nullptr, "Web site - terminated", M::lmtError);
  Log.AppendTypedEntry(ftp, "Unable to connect to ftp.example.net: Connection refused", M::lmtError);
  Log.AppendEntry(ftp, "Next execution 14:00");
}

tarnwall::shots::TRegisterShot activity("30-activity", [](tarnwall::shots::TShotContext& C) {
  TAppLogger& log = C.Shell.Common.Logger;
  bool worthShowing = false;
  // Only the top-level entries' types are checked; the sample runs are added only when none of
  // them is a warning or an error, so a log that already shows problems is pictured as it is.
  for (int i = 0; i < log.Count(); ++i) {
    const M type = log.Root()->GetChild(i)->MsgType();
    worthShowing = worthShowing || type == M::lmtWarning || type == M::lmtError;
  }
  if (!worthShowing) LogSampleRuns(log);
  app::TActivityForm form(log, C.Shell.Configuration);
  form.resize(700, 420);
  form.show();
  // The form is shown and the loop runs for 200 ms before Refresh and expanding, so the tree is
  // filled before expandAll opens every level.
  C.Wait(200);
  form.Refresh();
  // Looked up by object name; when no such tree is found the picture is taken as the form shows
  // it.
  if (auto* tree = form.findChild<QTreeWidget*>(QStringLiteral("TreeView"))) tree->expandAll();
  C.Save(form, "activity-window");
});

tarnwall::shots::TRegisterShot volume("31-volume-prompt", [](tarnwall::shots::TShotContext& C) {
  // Two pending rows, so the prompt's caption is the plural one.
  TVolumeChangeCollection pending;
  pending.Add(1, "Documents", "/media/usb-backup/", "BACKUP-A", "<no volume loaded>");
  pending.Add(2, "Photos", "/media/tape/", "TAPE-7", "TAPE-3");
  app::TfrmInsertVolume prompt(C.Shell);
  // An empty function in place of the beep, so taking the picture makes no sound.
  prompt.SetBeep([] {});
  prompt.SetPending(pending);
  C.Save(prompt, "volume-prompt");
  TVolumeChangeCollection none;
  prompt.SetPending(none); // closes without giving anything up
});

} // namespace
