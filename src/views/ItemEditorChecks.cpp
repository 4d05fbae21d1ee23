/*
 * Holds the item editor's decisions apart from its controls: the fixed choice lists and labels,
 * which controls are enabled for an item's options, the rule tree's key actions, and the checks
 * and confirmations shown in message boxes. The overlap check compares the destination paths of
 * copy items. VerificationLines compares every ordered pair of rules, and the no-file check walks
 * a rule's source folder within a fixed budget of entries. Folders chosen on the host go through
 * AcceptTypedPath, so pickers, typed text and CheckHostFolders map a folder the same way.
 * GuardedSection names a failing part of the form update before letting the exception propagate.
 */
#include "views/ItemEditorChecks.h"

#include <cctype>
#include <memory>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "devices/FormatCollection.h"
#include "model/MirrorItemList.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "views/HostPaths.h"

namespace tarnwall {

using platform::ShowMessageBox;

const std::vector<std::string>& OperationChoices() {
  // Each choice list is a static local built on first call; callers get a reference to it, not a
  // copy.
  static const std::vector<std::string> v{"Include", "Exclude"};
  return v;
}
const std::vector<std::string>& IfChoices() {
  static const std::vector<std::string> v{"File and Path", "Filename", "Path", "Extension"};
  return v;
}
const std::vector<std::string>& OperandChoices() {
  static const std::vector<std::string> v{"Equals", "Does not equal", "Contains", "Does not contain",
                                          "Matches wildcard"};
  return v;
}
const std::vector<std::string>& CopyTypeChoices() {
  static const std::vector<std::string> v{"Copy files to destination", "ZIP files to destination file"};
  return v;
}
const std::vector<std::string>& ReplicationChoices() {
  static const std::vector<std::string> v{"Entire structure", "Some structure, grouped by drive/unc"};
  return v;
}

std::string HoursLabel(int Hours) { return std::to_string(Hours) + " hour(s)"; }

std::string ThreadPriorityLabel(TThreadPriority Value) {
  static const char* const names[] = {"Idle", "Lowest", "Lower", "Normal", "Higher", "Highest", "Time Critical"};
  const int i = static_cast<int>(Value);
  // Values outside the seven names fall back to "Normal"; for example, 9 gives "Thread priority -
  // Normal".
  return std::string("Thread priority - ") + (i >= 0 && i < 7 ? names[i] : "Normal");
}

// This comparison relies on the enum's order, so every value from tpHighest upward warns.
bool ThreadPriorityWarning(TThreadPriority Value) { return Value >= tpHighest; }

std::string TimeoutLabel(int Seconds) { return std::to_string(Seconds) + " s"; }

std::string TlsCertificateLabel(const TFTPOptions& Options) {
  if (!Options.UseTLS) return {};
  // An empty fingerprint means no certificate is pinned, so the label names the system's CA store
  // instead.
  if (Options.TLSFingerprint.empty()) return "Certificate: checked against the system's CA store";
  return "Accepted certificate (SHA-256): " + Options.TLSFingerprint;
}

TEditorEnables EditorEnables(const TMirrorItem& Item) {
  TEditorEnables e;
  // ZIP mode decides several groups at once: its page and the host choice show, while replication
  // and history thinning are switched off.
  const bool zip = Item.Options().CopyType == moctZIP;
  e.ZipPageVisible = zip;
  e.GetZipFromHost = zip;
  e.Replication = !zip;
  e.FtpPageVisible = Item.IsFTPItem;
  e.DestinationBrowse = !Item.IsRemoteItem(); // a remote destination is a path on the server
  e.VolumeName = Item.VolumeNameSpecified;
  e.DelayGroup = Item.NumberOfOFCRules() > 0;
  // The interval group stays on when there are no rules, or when not all rules are OFC rules.
  e.IntervalGroup = Item.Rules().Count() == 0 || !Item.AllRulesOFC();
  e.OpenFileChoice = Item.Options().CheckToSeeIfFilesOpen;
  e.OpenFileSeconds = e.OpenFileChoice && Item.Options().OpenFileCheckType == ofctWait;
  e.TempFolder = Item.Options().TempFolderVal == 1;
  e.ThinHistory = !zip;
  e.ThinPeriods = e.ThinHistory && Item.ThinHistory;
  // Keep-last-N and the thinning periods are exclusive: exactly one of the two is on.
  e.KeepLastN = !e.ThinPeriods;
  return e;
}

TRuleTreeEnables RuleTreeEnables(bool RuleCurrent, bool ConstraintCurrent) {
  // The rule flag fills the first member and the constraint flag fills the other two.
  return {RuleCurrent, ConstraintCurrent, ConstraintCurrent};
}

TTreeAction TreeKeyAction(TTreeKey Key, bool RuleCurrent, bool ConstraintCurrent) {
  // Insert adds a constraint under a current rule, otherwise a new rule with a browse. Any other
  // key deletes, and the constraint wins when both are current.
  if (Key == TTreeKey::Insert) return RuleCurrent ? TTreeAction::AddConstraint : TTreeAction::AddRuleAndBrowse;
  if (ConstraintCurrent) return TTreeAction::DeleteConstraint;
  return RuleCurrent ? TTreeAction::DeleteRule : TTreeAction::None;
}

std::string ItemsInsideDestination(const TMirrorItem& Item, const TCollection& Items, const TMirrorItem* Original) {
  // Only copy items are checked, and only against other copy items; a ZIP destination gets no
  // overlap text.
  if (Item.Options().CopyType != moctCopy) return "";
  const std::string& dest = Item.DestinationPath();
  std::string entries;
  int found = 0;
  for (int i = 0; i < Items.Count(); ++i) {
    const auto* other = dynamic_cast<const TMirrorItem*>(Items.GetItem(i));
    // Both the edited copy and its original are skipped, so an item is never reported against
    // itself.
    if (other == nullptr || other == Original || other == &Item) continue;
    if (other->Options().CopyType != moctCopy) continue;
    // This is a case-sensitive prefix test: destination "D:\\bak\\" matches another item's
    // "D:\\bak\\" and "D:\\bak\\sub\\".
    if (other->DestinationPath().compare(0, dest.size(), dest) != 0) continue;
    // Entries are numbered from 1 and separated by ", " and a CR.
    if (found > 0) entries += ", \r";
    entries += std::to_string(++found) + ") " + other->Name;
  }
  if (found == 0) return "";
  return "The following item(s) backup to (or a subdirectory of) this items destination path. The option should not "
         "be enabled unless you either change this items destination path, or alter the destination paths of the "
         "listed item(s).\r\r" +
         entries;
}

bool KeepDumpDeletedFiles(const std::string& Overlap) {
  if (Overlap.empty()) return true;
  // OK keeps the option; any other answer disables it. An empty overlap keeps the option without
  // asking.
  return ShowMessageBox(Overlap + "\r\rClick OK to leave the option enabled, Canel to diable it. ",
                        "Warning! - This could cause problems!", platform::mbOKCancel,
                        platform::miExclamation) == platform::mrOk;
}

bool KeepDeleteDeletedFiles(const std::string& Overlap) {
  if (Overlap.empty()) return true;
  // With an overlap the delete option is refused outright, with only an OK button to close the
  // box.
  ShowMessageBox(Overlap, std::string("Unable to enable option: ") + DelFilesDeletedFromSourceCaption, platform::mbOK,
                 platform::miExclamation);
  return false;
}

namespace {

// The folder below its drive root; the whole text when the root cannot be told.
std::string BelowRoot(const std::string& Folder, std::string& Root) {
  try {
    // Only EPathError means "no root"; any other exception passes on to the caller.
    Root = ExtractPathRoot(Folder);
    return StripPathRoot(Folder);
  } catch (const EPathError&) {
    Root.clear();
    return Folder;
  }
}

} // namespace

std::vector<std::string> VerificationLines(const TMirrorItem& Item) {
  std::vector<std::string> lines;
  const TRuleCollection& rules = Item.Rules();
  if (rules.Count() == 0)
    lines.push_back("No rules. You need to include some rules before the item will be of any use");
  const bool zip = Item.Options().CopyType == moctZIP;
  bool pathNameWarning = false;
  // Every ordered pair is visited, so a finding that holds both ways, such as the same folder, is
  // added once for (a,b) and once more for (b,a).
  for (int a = 0; a < rules.Count(); ++a) {
    for (int b = 0; b < rules.Count(); ++b) {
      if (a == b) continue;
      const TRule& A = *rules.Items(a);
      const TRule& B = *rules.Items(b);
      const std::string& fa = A.SourceDirectory;
      const std::string& fb = B.SourceDirectory;
      if (SameText(fa, fb))
        lines.push_back("Error: Two items reference the same directory, this is an inefficient rule configuration");
      std::string rootA, rootB;
      const std::string belowA = BelowRoot(fa, rootA);
      const std::string belowB = BelowRoot(fb, rootB);
      // Example: "C:\\data\\" and "D:\\data\\" leave the same text below their roots but have
      // different roots. That counts only when zipping.
      if (zip && SameText(belowA, belowB) && !SameText(rootA, rootB))
        lines.push_back("Error: Two items reference the same directory but on different drives, this will cause "
                        "problems when zipping the files (no problems will occur if you switch to using DirectCopy)");
      // Rule A covers B when A includes subfolders and B's folder text starts with A's; identical
      // folders pass this test too.
      if (A.IncludeSubdirs && fb.compare(0, fa.size(), fa) == 0)
        lines.push_back("Warning: The directory " + fb + " is covered by rule " + fa + ". " +
                        "If may have created the rule " + fb + " because you want " +
                        "to apply different constraints to that subdirectory. Usually, this can be " +
                        "achieved through the use of constraints on the other rule. It is more efficient");
      // Added at most once per item, on the first pair of differing folders.
      if (zip && !Item.UseFullPathNames && fa != fb && !pathNameWarning) {
        pathNameWarning = true;
        lines.push_back("Warning: You are not storing path names, yet have selected multiple directories.  This "
                        "could cause files from one directory to be overwritten with files from another during the "
                        "ZIP process");
      }
    }
  }
  // ShowVerification inserts its lines just before these two, so they must stay last.
  lines.push_back("");
  lines.push_back("Verification completed");
  return lines;
}

namespace {

// Whether Rule includes a file in Dir (or below it, when it covers
// subfolders). Budget bounds the entries looked at: when it runs out the
// answer is yes, so a huge folder costs a moment, not a minute.
bool IncludesSomeFile(const TRule& Rule, const std::string& Dir, int& Budget) {
  std::unique_ptr<platform::FindHandle> find;
  platform::FindData data;
  // A folder that cannot be opened counts as including nothing.
  if (platform::Fs().FindFirst(Dir + "*.*", platform::faAnyFile, find, data) != platform::ERROR_SUCCESS) return false;
  std::vector<std::string> folders;
  do {
    // The budget is shared by the whole recursion, and every entry, dots included, costs one.
    if (--Budget < 0) return true;
    if (data.Name == "." || data.Name == "..") continue;
    if ((data.Attr & platform::faDirectory) != 0) {
      // Subfolders are collected here and walked only after every file in this folder.
      if (Rule.IncludeSubdirs) folders.push_back(Dir + data.Name + "\\");
      continue;
    }
    if (Rule.IsIncluded(Dir, data.Name)) return true;
  } while (find->FindNext(data) == platform::ERROR_SUCCESS);
  // The handle is closed before recursing, so only one search is open at any depth.
  find.reset();
  for (const std::string& folder : folders)
    if (IncludesSomeFile(Rule, folder, Budget)) return true;
  return false;
}

// The warning for one rule, or "".
std::string IncludesNoFileWarning(const TRule& Rule) {
  if (Rule.SourceDirectory.empty()) return "";
  const std::string shown = ShownPath(Rule.SourceDirectory);
  bool include = false;
  // Any one Include constraint is enough. Without one, no file can be included and the folder is
  // not walked.
  for (int i = 0; i < Rule.RuleItems().Count(); ++i)
    include = include || Rule.RuleItems().Items(i)->Operation == TRuleOperation::trtInclude;
  if (!include) return "Warning: The rule for " + shown + " has no Include constraint, so it includes no files";
  const std::string folder = AddTrailingBackslash(Rule.SourceDirectory);
  if (!RuleDirectoryExists(folder)) return ""; // the source check says so
  // The walk uses a copy whose folder ends in a backslash, held in a collection of its own, so
  // PrepareMasks leaves the item's rule untouched.
  TRuleCollection copies;
  TRule& copy = *copies.Add();
  copy.Assign(&Rule);
  copy.SourceDirectory = folder;
  try {
    copy.PrepareMasks();
  } catch (const std::exception&) {
    return ""; // a broken wildcard is reported when the rules are checked
  }
  // At most 100000 entries are looked at, across all subfolders together.
  int budget = 100000;
  if (IncludesSomeFile(copy, folder, budget)) return "";
  return "Warning: The rule for " + shown + " includes no files: none of the files in its folder match its " +
         "constraints";
}

} // namespace

std::vector<std::string> RulesIncludingNoFile(const TMirrorItem& Item) {
  std::vector<std::string> lines;
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    std::string line = IncludesNoFileWarning(*Item.Rules().Items(i));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

bool ConfirmRulesIncludingNoFile(const TMirrorItem& Item, int& Rule) {
  std::string text;
  // Rule gets the index of the first rule that includes nothing. It stays -1 when no rule does,
  // and then no box is shown.
  Rule = -1;
  for (int i = 0; i < Item.Rules().Count(); ++i) {
    const std::string line = IncludesNoFileWarning(*Item.Rules().Items(i));
    if (line.empty()) continue;
    if (Rule < 0) Rule = i;
    text += line + "\r";
  }
  if (Rule < 0) return true;
  return ShowMessageBox(text + "\rA backup of this item copies nothing. Save it anyway?", "Rule includes no files",
                        platform::mbYesNo, platform::miExclamation) == platform::mrYes;
}

void ShowVerification(const TMirrorItem& Item) {
  std::vector<std::string> lines = VerificationLines(Item);
  // Before the closing lines ("", "Verification completed").
  const std::vector<std::string> empty = RulesIncludingNoFile(Item);
  // lines always ends with the two closing lines from VerificationLines, so end() - 2 is a valid
  // position.
  lines.insert(lines.end() - 2, empty.begin(), empty.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\r";
  // Stored paths are turned into host form once, after all lines are joined.
  ShowMessageBox(ShownPathsIn(text), "Verification results", platform::mbOK, platform::miInformation);
}

bool ConfirmRuleRemoval(const std::string& NodeText) {
  return ShowMessageBox("Are you sure you want to remove the rule for '" + NodeText + "' ?", "Confirm rule removal",
                        platform::mbYesNo, platform::miQuestion) == platform::mrYes;
}

bool ConfirmConstraintRemoval(const std::string& ConstraintText, const std::string& RuleText) {
  return ShowMessageBox("Are you sure you want to remove the constraint '" + ConstraintText + "' for '" + RuleText +
                            "' ?",
                        "Confirm constraint removal", platform::mbYesNo, platform::miQuestion) == platform::mrYes;
}

std::string CheckExtensionText(TRuleIf Condition, const std::string& Text) {
  // Only an extension condition whose text lacks a leading period asks. "txt" can become ".txt",
  // while ".txt" and "" come back unchanged.
  if (Condition != TRuleIf::triExtension || Text.empty() || Text[0] == '.') return Text;
  const bool yes = ShowMessageBox("You have specified an extension that contains no leading \".\", do you want to "
                                  "prefix the extension with a \".\" ?",
                                  "Missing leading period", platform::mbYesNo, platform::miQuestion) == platform::mrYes;
  return yes ? "." + Text : Text;
}

bool ConfirmDiscard(bool Changed) {
  // No has the focus: Enter on a hasty dialog must not throw work away.
  return !Changed || ShowMessageBox("Discard the changes?", "Item Options", platform::mbYesNo, platform::miQuestion,
                                    platform::mrNo) == platform::mrYes;
}

std::string DrivePrefixOf(const TMirrorItem& Item, const TRule& Rule) {
  std::string root;
  BelowRoot(Rule.SourceDirectory, root);
  // No root means no prefix; a non-empty prefix is shown joined to its root, in host form.
  const std::string prefix = root.empty() ? std::string() : Item.GetPrefixForGroup(root);
  return prefix.empty() ? prefix : ShownPath(root + prefix);
}

namespace {

TFolderChoice MapChosen(const std::string& Host, bool Folder) {
  const TTypedPath typed = AcceptTypedPath(Host, Folder);
  return TFolderChoice{typed.Path, typed.Message};
}

std::optional<std::string> Chosen(const TFolderChoice& Choice) {
  // An unmapped choice shows the mapping message and gives no path.
  if (Choice.Mapped()) return Choice.Path;
  ShowMessageBox(Choice.Message, "Folder not available", platform::mbOK, platform::miExclamation);
  return std::nullopt;
}

} // namespace

TFolderChoice MapChosenFolder(const std::string& HostFolder) { return MapChosen(HostFolder, true); }
TFolderChoice MapChosenFile(const std::string& HostFile) { return MapChosen(HostFile, false); }
std::optional<std::string> ChosenFolderPath(const std::string& HostFolder) {
  return Chosen(MapChosenFolder(HostFolder));
}
std::optional<std::string> ChosenFilePath(const std::string& HostFile) { return Chosen(MapChosenFile(HostFile)); }

std::string VolumeNameOfFolder(const std::string& HostFolder) {
  try {
    const std::string path = platform::ToSystemPath(HostFolder);
    // Only a folder that maps to a drive letter has a label; shares and unmapped folders give "".
    if (!platform::StartsWithDrive(path)) return "";
    const auto table = platform::CurrentDriveTable();
    const platform::DriveEntry* drive = table->FindDrive(static_cast<char>(std::toupper(path[0])));
    return drive == nullptr ? std::string() : platform::VolumeLabelOf(*drive);
  } catch (const std::exception&) {
    return "";
  }
}

std::string ShownDestination(const TMirrorItem& Item) {
  // A remote destination is a server path and passes through unchanged in both directions.
  return Item.IsRemoteItem() ? Item.DestinationPath() : ShownPath(Item.DestinationPath());
}

std::string TypedDestination(const TMirrorItem& Item, const std::string& Text) {
  return Item.IsRemoteItem() ? Text : StoredFormOf(Text, true);
}

std::optional<TEditorFocus> CheckHostFolders(const TMirrorItem& Item) {
  auto unmapped = [](const std::string& Stored) {
    // Only values still stored in host form are checked. The first unmapped one shows its message
    // and decides the focus, in this order: destination, rules by index, then the temp folder.
    if (!IsHostForm(Stored)) return false;
    const TTypedPath typed = AcceptTypedPath(Stored, true);
    if (typed.Mapped()) return false; // the table changed meanwhile
    ShowMessageBox(typed.Message, "Folder not available", platform::mbOK, platform::miExclamation);
    return true;
  };
  if (!Item.IsRemoteItem() && unmapped(Item.DestinationPath()))
    return TEditorFocus{TEditorPage::None, TEditorControl::DestinationFolderEdit};
  for (int i = 0; i < Item.Rules().Count(); ++i)
    if (unmapped(Item.Rules().Items(i)->SourceDirectory))
      return TEditorFocus{TEditorPage::Rules, TEditorControl::RuleTreeView, i};
  // The temp folder counts only when TempFolderVal is 1.
  if (Item.Options().TempFolderVal == 1 && unmapped(Item.Options().TempFolder))
    return TEditorFocus{TEditorPage::Zip, TEditorControl::edtTempFolderName};
  return std::nullopt;
}

bool FormatSelectedForEdit(const TFormatItem* Selected) {
  if (Selected != nullptr) return true;
  ShowMessageBox("Select an item to edit first", "Nothing selected", platform::mbOK, platform::miInformation);
  return false;
}

bool ConfirmFormatRemoval(const TFormatItem* Selected, int CheckedID, const TMirrorItemList& Items) {
  using namespace platform;
  if (Selected == nullptr) {
    ShowMessageBox("Select an item to remove", "Nothing selected", mbOK, miInformation);
    return false;
  }
  // The format checked in the list cannot be deleted.
  if (Selected->UniqueID == CheckedID) {
    ShowMessageBox("The item is selected.  Please remove the selection before attempting to delete the item",
                   "Unable to delete item", mbOK, miExclamation);
    return false;
  }
  // Every stored item counts, the one being edited too: it keeps using the
  // format when its editor is cancelled.
  std::string users;
  for (int i = 0; i < Items.Count(); ++i) {
    const TMirrorItem* item = Items.GetCollectionItem(i);
    // Users are matched by UniqueID and listed one per line.
    if (item->FTPOptions().FormatItemID == Selected->UniqueID) users += item->Name + "\r";
  }
  if (!users.empty()) {
    ShowMessageBox("This format item is currently being used by:\r\r" + users +
                       "\rYou can not remove this item until you change the configuration of the items listed above",
                   "Item can not be removed", mbOK, miExclamation);
    return false;
  }
  return ShowMessageBox("Are you sure you want to delete the item: '" + Selected->Name + "' ?", "Confirm deletion",
                        mbYesNo, miQuestion) == mrYes;
}

const std::vector<std::string>& UpdateFormSections() {
  static const std::vector<std::string> v{"Error setting basic properties", "Error setting external parameters",
                                          "Error setting rule tree view",   "Error setting basic properties (2)",
                                          "Error setting FTP properties",   "Error emulating events",
                                          "Error simulating events"};
  return v;
}

void GuardedSection(const std::string& Text, const std::function<void()>& Section) {
  try {
    Section();
  } catch (...) {
    ShowMessageBox(Text, "Error in UpdateForm", platform::mbOK, platform::miExclamation);
    // The exception is rethrown after the box, so the caller still sees the failure.
    throw;
  }
}

} // namespace tarnwall
