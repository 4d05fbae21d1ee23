/*
 * Turns mirror items into the main list's row texts, state images and status summary, keeps the
 * column layout in a store, and carries out the list's commands on the selected items. Row and
 * summary functions only read items and the time given to them. The commands change items and the
 * item list, and reach the copy manager only through a TItemRunControl. Every question and error
 * goes to the user through platform::ShowMessageBox before the function returns. The caller passes
 * the selection as item pointers and gets back booleans or the rows to remove.
 */
#include "views/MainWindowModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "base/AsciiCase.h"
#include "base/Published.h"
#include "config/SettingPaths.h"
#include "config/Usefull.h"
#include "devices/s3/S3Settings.h"
#include "manager/CustomCopyManager.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "system/AppLogger.h"
#include "views/HostPaths.h"

namespace tarnwall {

// --- rows ---

const TRowTexts& ListColumnCaptions() {
  static const TRowTexts captions{"Description",   "Source",         "Destination", "Options",
                                  "Last executed", "Next execution", "Status"};
  return captions;
}

std::string OptionsText(const TMirrorItem& Item) {
  // The count of on-file-change rules picks the wording: none gives the days text, all of the
  // item's rules gives "On file change", and a mix gives both, e.g. "Every day and On file change"
  // when OnDays is all seven bits.
  const int ofc = Item.NumberOfOFCRules();
  const char* days = Item.Options().OnDays == EveryDay ? "Every day" : "Specific days";
  std::string text = ofc == 0                      ? std::string(days)
                     : ofc == Item.Rules().Count() ? "On file change"
                                                   : std::string(days) + " and On file change";
  text += ", ";
  // Any copy type other than moctCopy reads as ZIP.
  text += Item.Options().CopyType == moctCopy ? "Direct copy" : "to ZIP file";
  return text;
}

std::string NextExecutionText(const TMirrorItem& Item, TDateTime Now) {
  // A time already past is not shown for an item whose every rule runs on file change.
  if (Item.AllRulesOFC() && Now > Item.NextExecution) return "N/A";
  return FormatDateTimeC(Item.NextExecution);
}

std::string AgoText(TDateTime Then, TDateTime Now) {
  // The day fraction becomes whole seconds, then whole minutes by truncating division: 59 s gives
  // 0 ("just now"), 0.5 days gives 720 min ("12 h ago"), 47 h gives 2820 min, one day
  // ("yesterday"). A Then later than Now gives a negative count and also reads "just now".
  const long long minutes = std::llround((Now - Then) * 86400.0) / 60;
  if (minutes < 1) return "just now";
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  if (minutes < 24 * 60) return std::to_string(minutes / 60) + " h ago";
  const long long days = minutes / (24 * 60);
  return days == 1 ? "yesterday" : std::to_string(days) + " days ago";
}

std::string LastRunText(const TMirrorItem& Item, TDateTime Now, const TLastRunLog& LastRun) {
  // An error is reported before the never-run test, so a failed item reads "failed" even when
  // LastExecuted is unset.
  if (Item.LastExecutionState == stError) {
    // The reason is what a user needs; the whole of it is in the log.
    constexpr std::size_t Longest = 80;
    std::string reason = ShownPathsIn(LastRun.FirstProblem);
    // A reason of 81 characters or more is cut to 77 plus "...", 80 in all.
    if (reason.size() > Longest) reason = reason.substr(0, Longest - 3) + "...";
    return reason.empty() ? "failed" : "failed: " + reason;
  }
  if (Item.LastExecuted <= 0) return "never run";
  const std::string ago = AgoText(Item.LastExecuted, Now);
  if (Item.LastExecutionState == stCompleted) return "OK, " + ago;
  // Every state that is neither stError nor stCompleted reads as warnings; without a count in the
  // log the number is left out.
  if (LastRun.Warnings <= 0) return "warnings, " + ago;
  return std::to_string(LastRun.Warnings) + (LastRun.Warnings == 1 ? " warning, " : " warnings, ") + ago;
}

TRowTexts RowTexts(const TMirrorItem& Item, TDateTime Now, const TLastRunLog& LastRun) {
  TRowTexts texts;
  texts[lcDescription] = Item.Name;
  std::string sources;
  // The sources are joined with ", " in rule order, one per rule.
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    if (i > 0) sources += ", ";
    sources += ShownPath(Item.Rules().Items(i)->SourceDirectory);
  }
  texts[lcSource] = sources;
  // An FTP destination is the server's own path: nothing to map.
  texts[lcDestination] = Item.IsFTPItem ? "(" + Item.FTPOptions().ServerAddr + ") " + Item.DestinationPath()
                                        : ShownPath(Item.DestinationPath());
  // Assigned after the line above, so an item that is also marked FTP shows the S3 form.
  if (Item.IsS3Item) texts[lcDestination] = "(" + Item.S3Options().Endpoint + ") " + ItemS3Url(Item);
  texts[lcOptions] = OptionsText(Item);
  texts[lcLastExecuted] = Item.LastExecuted <= 0 ? "Never" : FormatDateTimeC(Item.LastExecuted);
  texts[lcNextExecution] = NextExecutionText(Item, Now);
  // While it copies, what is done of the whole; then what it does now.
  const bool running = Item.RunState() != 0;
  const std::string progress = running ? ProgressText(Item.Progress()) : std::string();
  const std::string status = Item.StatusText();
  // While running, e.g. "12 of 340 files - <status>"; either part alone when the other is empty.
  texts[lcStatus] = progress.empty() ? status : status.empty() ? progress : progress + " - " + status;
  // Only an idle item with no status text falls back to the last run; a running item with neither
  // text shows an empty cell.
  if (!running && texts[lcStatus].empty()) texts[lcStatus] = LastRunText(Item, Now, LastRun);
  return texts;
}

std::string SizeText(std::int64_t Bytes) {
  // Examples: 1536 gives "1.5 KB", 1048576 gives 1024.0 KB, divided once more into "1.0 MB". The
  // loop stops at TB, so larger sizes show as thousands of TB.
  if (Bytes < 1024) return std::to_string(Bytes) + " bytes";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(Bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

std::string ProgressText(const TMirrorItem::TRunProgress& Progress) {
  // No known file total means no progress text; the size part is added only when a byte total is
  // known.
  if (Progress.FilesTotal <= 0) return "";
  std::string text = std::to_string(Progress.FilesDone) + " of " + std::to_string(Progress.FilesTotal) +
                     (Progress.FilesTotal == 1 ? " file" : " files");
  if (Progress.BytesTotal > 0) text += ", " + SizeText(Progress.BytesDone) + " of " + SizeText(Progress.BytesTotal);
  return text;
}

int OverallProgress(const TMirrorItemList& Items) {
  std::int64_t bytesDone = 0, bytesTotal = 0;
  long long filesDone = 0, filesTotal = 0;
  for (int i = 0; i < Items.Count(); ++i) {
    const TMirrorItem& item = *Items.GetCollectionItem(i);
    // Only running items count.
    if (item.RunState() == 0) continue;
    const TMirrorItem::TRunProgress p = item.Progress();
    bytesDone += p.BytesDone;
    bytesTotal += p.BytesTotal;
    filesDone += p.FilesDone;
    filesTotal += p.FilesTotal;
  }
  if (filesTotal == 0) return -1;
  // Bytes win when any running item knows them. Running items at 30 of 100 MB and 10 of 50 MB give
  // 40/150, which truncates to 26.
  const double part = bytesTotal > 0 ? static_cast<double>(bytesDone) / static_cast<double>(bytesTotal)
                                     : static_cast<double>(filesDone) / static_cast<double>(filesTotal);
  // Capped at 100 in case more is done than was counted.
  return static_cast<int>(std::min(1.0, part) * 100.0);
}

std::string ItemsSummary(const TMirrorItemList& Items) {
  const int count = Items.Count();
  if (count == 0) return "No backups yet";
  int running = 0, failed = 0, warned = 0, never = 0;
  for (int i = 0; i < count; ++i) {
    const TMirrorItem& item = *Items.GetCollectionItem(i);
    // Each item counts in the first category it matches only, running before failed before warned
    // before never run; items whose last run completed count in none.
    if (item.RunState() != 0)
      ++running;
    else if (item.LastExecutionState == stError)
      ++failed;
    else if (item.LastExecutionState == stWarning)
      ++warned;
    else if (item.LastExecuted <= 0)
      ++never;
  }
  std::string text = std::to_string(count) + (count == 1 ? " backup" : " backups");
  std::string parts;
  const std::pair<int, const char*> counts[] = {
      {running, " running"}, {failed, " failed"}, {warned, " with warnings"}, {never, " never run"}};
  for (const auto& [n, what] : counts)
    if (n > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + what;
  // With nothing to report, e.g. "3 backups, all OK", or "1 backup, OK".
  return parts.empty() ? text + (count == 1 ? ", OK" : ", all OK") : text + ": " + parts;
}

const std::vector<std::string>& StateImageNames() {
  // The index of a name is the value RowStateImage returns for it.
  static const std::vector<std::string> names{"STATE_0", "STATE_1", "STATE_2", "TREE_2", "TREE_4", "STATE_3"};
  return names;
}

// A last run that failed or warned shows on every day, not only on days the
// item does not run: a tick beside a failed backup would tell the user it
// worked.
int RowStateImage(const TMirrorItem& Item, TDateTime Now) {
  // The order of the tests is the priority: running hides any earlier result.
  if (Item.RunState() != 0) return 1;
  if (Item.LastExecutionState == stError) return 4;
  if (Item.LastExecutionState == stWarning) return 3;
  if (!Item.IsDayEnabled(Now)) return 2;
  return Item.LastExecuted <= 0 ? 5 : 0;
}

// --- columns ---

void TListColumn::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TListColumn*>(Source);
  // Any other source goes to the base class's Assign.
  if (s == nullptr) return TCollectionItem::Assign(Source);
  Alignment = s->Alignment;
  Caption = s->Caption;
  Width = s->Width;
}

const TPropList& TListColumn::Properties() const {
  static const TPropList props = {
      prop::Enumeration<TListColumn, TAlignment>("Alignment", &TListColumn::Alignment,
                                                 {"taLeftJustify", "taRightJustify", "taCenter"}, taLeftJustify),
      prop::String<TListColumn>("Caption", &TListColumn::Caption),
      prop::Integer<TListColumn>("Width", &TListColumn::Width, 50),
  };
  return props;
}

void DefaultListColumns(TListColumns& Columns) {
  // All seven fit the window's first width (1100 pixels).
  static const std::array<int, ListColumnCount> widths{140, 160, 170, 190, 125, 125, 150};
  // Cleared first, so a second call still leaves exactly seven columns.
  Columns.Clear();
  for (int i = 0; i < ListColumnCount; ++i) {
    TListColumn* column = Columns.Add();
    column->Caption = ListColumnCaptions()[static_cast<std::size_t>(i)];
    column->Width = widths[static_cast<std::size_t>(i)];
    if (i == lcStatus) column->Alignment = taRightJustify;
  }
}

void ReadListColumns(TUsefull& Store, bool Encrypted, TListColumns& Columns) {
  if (!Store.ValueExists("ListViewCollection")) return;
  // Read into a separate collection, so a refused layout leaves Columns as it was.
  TListColumns stored("TListColumn");
  Store.ReadCollection("ListViewCollection", &stored, Encrypted);
  // The list's code knows seven columns by position: a layout of another
  // shape would put texts under wrong captions.
  if (stored.Count() != ListColumnCount) return;
  for (int i = 0; i < ListColumnCount; ++i)
    if (stored.Items(i)->Caption != ListColumnCaptions()[static_cast<std::size_t>(i)]) return;
  Columns.Assign(&stored);
}

void WriteListColumns(TUsefull& Store, bool Encrypted, const TListColumns& Columns) {
  // Stored under the same key that ReadListColumns reads.
  Store.WriteCollection("ListViewCollection", &Columns, Encrypted);
}

// --- the manager adapter ---

bool TCopyManagerRunControl::IsItemRunning(int ItemID) const { return manager_.IsItemRunning(ItemID); }
int TCopyManagerRunControl::RemoveItemThread(int ItemID) { return manager_.RemoveItemThread(ItemID); }
bool TCopyManagerRunControl::RegisterItemHandles(int ItemID) { return manager_.RegisterItemHandles(ItemID); }
bool TCopyManagerRunControl::RemoveItemHandles(int ItemID) {
  // Before the manager's first tick (a start delay) no handle exists yet:
  // there is nothing to remove, which is no failure.
  if (!manager_.Handles()) return true;
  return manager_.RemoveItemHandles(ItemID);
}
bool TCopyManagerRunControl::ItemChanged(int ItemID, bool CopyTypeChanged) {
  return manager_.ItemChanged(ItemID, CopyTypeChanged);
}
void TCopyManagerRunControl::StopItem(int ItemID) { manager_.StopItem(ItemID); }
void TCopyManagerRunControl::CheckNow() { manager_.CheckNow(); }

// --- commands ---

TControlStates ControlStates(const std::vector<TMirrorItem*>& Selected, const TItemRunControl& Runs,
                             const TConfiguration& Configuration) {
  TControlStates states;
  // Any selection enables the edit group; Duplicate needs exactly one item.
  states.Edit = !Selected.empty();
  states.Duplicate = Selected.size() == 1;
  for (const TMirrorItem* item : Selected) {
    // A direct copy can always be viewed; a ZIP item only once a viewer program is configured.
    if (item->Options().CopyType == moctCopy ||
        (item->Options().CopyType == moctZIP && !Configuration.ZipFileUtility.empty()))
      states.ViewContents = true;
    if (Runs.IsItemRunning(item->ID())) {
      states.Stop = true;
      break;
    }
  }
  // Any class other than IDLE_PRIORITY_CLASS shows as normal.
  states.PriorityLow = Configuration.ThreadPriority == platform::IDLE_PRIORITY_CLASS;
  return states;
}

void PrepareNewItem(TMirrorItem& Item, TDateTime Now) {
  // Kept backups share unchanged files: a history costs little.
  Item.KeepNOlderBackups = TMirrorItem::NewItemKeptBackups;
  Item.Options().OnDays = EveryDay;
  Item.Interval = 24;
  // At 14:30 today's 12:00 has passed, so the first run is tomorrow at 12:00; at 09:00 it is
  // today. Exactly 12:00 also moves it to tomorrow.
  TDateTime first = DateOf(Now) + NewItemHour / 24.0;
  if (first <= Now) first += 1.0;
  Item.NextExecution = first;
}

std::string DuplicateName(const TMirrorItemList& Items, const std::string& Name) {
  std::string candidate = "Copy of " + Name;
  // With "Copy of Daily" taken the next tries are "Copy of (1)Daily", "Copy of (2)Daily" and so
  // on, with no space before the name.
  for (int n = 1; Items.FindByName(candidate) != nullptr; ++n) candidate = "Copy of (" + std::to_string(n) + ")" + Name;
  return candidate;
}

TMirrorItem& DuplicateItem(TMirrorItemList& Items, TMirrorItem& Source, TItemRunControl& Runs) {
  const std::string name = DuplicateName(Items, Source.Name);
  TMirrorItem& copy = *Items.Add();
  // Assign copies the source's name too, so the new name is set after it.
  copy.Assign(&Source);
  copy.Name = name;
  // Run-time state belongs to the source: its row, its editor, its run (a
  // copied run state would show the copy running forever).
  copy.ListItem = nullptr;
  copy.EditDialog = nullptr;
  copy.ExcludeFromNameCheck = false;
  copy.SetRunState(0);
  // The manager checks before it starts watching the new item's sources.
  Runs.CheckNow();
  Runs.RegisterItemHandles(copy.ID());
  return copy;
}

bool RenameItem(TMirrorItemList& Items, TMirrorItem& Item, const std::string& Text) {
  const std::string oldName = Item.Name;
  if (Text == oldName) return false;
  // A change of letter case only, e.g. "daily" to "Daily", is taken without validation.
  if (!SameText(Text, oldName)) {
    std::string failure;
    // For the check the item carries the new name and the exclusion flag; both are restored before
    // the result is acted on, whether ValidateName threw or not.
    Item.Name = Text;
    Item.ExcludeFromNameCheck = true;
    try {
      Items.ValidateName(Item);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    Item.ExcludeFromNameCheck = false;
    Item.Name = oldName;
    if (!failure.empty()) {
      platform::ShowMessageBox(failure, "Validation error", platform::mbOK, platform::miExclamation);
      return false;
    }
  }
  Item.Name = Text;
  return true;
}

bool AcceptNewItem(const TMirrorItemList& Items, const TMirrorItem& Edited) {
  try {
    // A new item's name is always checked.
    Items.ValidateName(Edited);
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what(), "Item options are invalid", platform::mbOK, platform::miExclamation);
    return false;
  }
  return true;
}

bool AcceptEditedItem(const TMirrorItemList& Items, const TMirrorItem& Original, const TMirrorItem& Edited,
                      TItemRunControl& Runs) {
  // Here names are compared exactly, so a change of case alone is validated too.
  if (Edited.Name != Original.Name) {
    try {
      Items.ValidateName(Edited);
    } catch (const std::exception& e) {
      platform::ShowMessageBox(e.what(), "Validation error", platform::mbOK, platform::miExclamation);
      return false;
    }
  }
  // The manager is told of every accepted edit, and whether the copy type changed; its refusal
  // keeps the editor open.
  if (!Runs.ItemChanged(Original.ID(), Edited.Options().CopyType != Original.Options().CopyType)) {
    platform::ShowMessageBox("Unable to change the copy type of the item!", "Error in change", platform::mbOK,
                             platform::miExclamation);
    return false;
  }
  return true;
}

std::vector<void*> DeleteItems(TMirrorItemList& Items, const std::vector<TMirrorItem*>& Selected,
                               TItemRunControl& Runs) {
  std::vector<void*> rows;
  // One confirmation covers the whole selection.
  if (platform::ShowMessageBox("Are you sure you want to delete the selected item(s) ?", "Confirm deletion",
                               platform::mbYesNo, platform::miQuestion) != platform::mrYes)
    return rows;
  for (TMirrorItem* item : Selected) {
    const int id = item->ID();
    // An open editor works on the item and writes back into it on OK.
    if (item->EditDialog != nullptr) {
      platform::ShowMessageBox("The item " + item->Name + " is being edited - close its dialog before deleting it",
                               "Items are being edited", platform::mbOK, platform::miExclamation);
      continue;
    }
    if (Runs.IsItemRunning(id)) {
      const int result = Runs.RemoveItemThread(id);
      // The user declined to stop the run: the item stays, with no further message.
      if (result == 1) continue;
      // A run the user chose not to wait for goes on using the item: freeing
      // it would pull it from under the run.
      if (result == 2 || Runs.IsItemRunning(id)) {
        platform::ShowMessageBox("Unable to find the item or stop the thread - see activity log", "Tarnwall");
        continue;
      }
    } else if (!Runs.RemoveItemHandles(id)) {
      platform::ShowMessageBox("Unable to remove handler for item with ID " + std::to_string(id),
                               "Error removing OnChange handler", platform::mbOK, platform::miExclamation);
    }
    // The row pointer is taken before Delete, after which the item must not be used.
    rows.push_back(item->ListItem);
    Items.Delete(item);
  }
  return rows;
}

void RunItems(const std::vector<TMirrorItem*>& Selected, bool Preview, TItemRunControl& Runs) {
  for (TMirrorItem* item : Selected) {
    // The flags go on every selected item, and the manager is asked to check once per item.
    item->Options().Forced = true;
    item->Options().PreviewOnly = Preview;
    Runs.CheckNow();
  }
}

void StopItems(const std::vector<TMirrorItem*>& Selected, TItemRunControl& Runs) {
  if (platform::ShowMessageBox("Are you sure you want to stop the selected items ?", "Confirmation", platform::mbYesNo,
                               platform::miQuestion) != platform::mrYes)
    return;
  // Items that are not running are passed over silently.
  for (TMirrorItem* item : Selected)
    if (Runs.IsItemRunning(item->ID())) Runs.StopItem(item->ID());
}

void CheckAllRules(TMirrorItemList& Items) {
  std::string lines;
  for (int i = 0; i < Items.Count(); ++i) {
    TMirrorItem& item = *Items.GetCollectionItem(i);
    int rule = 0;
    std::string message;
    // rule and message are filled in only for an item that fails; only the first failing rule of
    // each item is reported.
    if (item.CheckRuleSources(rule, message)) continue;
    // Lines are separated by "\r", matching the message boxes' line breaks.
    if (!lines.empty()) lines += "\r";
    lines += ShownPath(item.Rules().Items(rule)->SourceDirectory) + " - " + ShownPathsIn(message);
  }
  if (!lines.empty())
    platform::ShowMessageBox("The following rules have errors: \r\r" + lines, "Error list", platform::mbOK,
                             platform::miExclamation);
  else
    platform::ShowMessageBox("All rules for all items are OK", "Rules OK", platform::mbOK, platform::miInformation);
}

void SetProcessPriority(bool Low, TConfiguration& Configuration, TAppLogger& Logger) {
  // The configuration keeps the chosen class even when the process refuses it; the refusal is only
  // logged.
  Configuration.ThreadPriority = Low ? platform::IDLE_PRIORITY_CLASS : platform::NORMAL_PRIORITY_CLASS;
  if (!platform::SetPriorityClass(Configuration.ThreadPriority))
    Logger.AppendTypedEntry(nullptr, "Unable to change priority of QZ", TLogMessageType::lmtWarning);
}

TViewCommand ViewContentsCommand(const TMirrorItem& Item, const TConfiguration& Configuration) {
  TViewCommand command;
  // An FTP item opens its server address whatever its copy type.
  if (Item.IsFTPItem) {
    command.Arguments = {"xdg-open", "ftp://" + Item.FTPOptions().ServerAddr + Item.DestinationPath()};
  } else if (Item.Options().CopyType == moctCopy) {
    command.Arguments = {"xdg-open", platform::ToHostPath(Item.DestinationPath())};
  } else if (!Configuration.ZipFileUtility.empty()) {
    // The archive is the item's name with ".zip", appended directly to the destination path.
    const std::string archive = platform::ToHostPath(Item.DestinationPath() + Item.Name + ".zip");
    // The viewer is stored like every path of the configuration: in drive form
    // (a bare name is looked up on PATH).
    const std::string& viewer = Configuration.ZipFileUtility;
    command.Arguments = {IsBareProgramName(viewer) ? viewer : HostPathOfSetting(viewer), archive};
    // Both parts are quoted so the text reads as one command even when paths hold spaces.
    command.Text = "\"" + command.Arguments[0] + "\" \"" + archive + "\"";
    return command;
  } else {
    // A ZIP item with no viewer configured: empty Arguments tell ViewContents to skip it.
    return command;
  }
  // The xdg-open forms have exactly two arguments, shown unquoted.
  command.Text = command.Arguments[0] + " " + command.Arguments[1];
  return command;
}

bool OfferCopyOfUnopened(const std::string& Target) {
  return platform::ShowMessageBox("No program on this desktop could open\r\r" + Target +
                                      "\r\rCopy it to the clipboard, to open it another way?",
                                  "Nothing opened", platform::mbYesNo, platform::miExclamation) == platform::mrYes;
}

void ViewContents(const std::vector<TMirrorItem*>& Selected, const TConfiguration& Configuration,
                  const std::function<void(const std::string&)>& Status,
                  const std::function<bool(const std::vector<std::string>&)>& Start) {
  for (const TMirrorItem* item : Selected) {
    TViewCommand command;
    // A failure to build one item's command is reported and only that item is skipped.
    try {
      command = ViewContentsCommand(*item, Configuration);
    } catch (const std::exception& e) {
      // A destination on no known drive or share has no host folder.
      platform::ShowMessageBox("Error executing: " + std::string(e.what()), "Tarnwall");
      continue;
    }
    // An item with nothing to show is skipped without a message.
    if (command.Arguments.empty()) continue;
    Status("Running: " + command.Text);
    if (!Start(command.Arguments)) platform::ShowMessageBox("Error executing: " + command.Text, "Tarnwall");
  }
}

} // namespace tarnwall
