// What the item editor decides, without a window: the texts its controls
// show, which controls are enabled, the overlap check of the deleted-files
// options, the rule verification, the questions of the rule tree and the
// listing-format list, the mapping of a chosen host folder, and the
// guarded loading of the controls.
//
// Questions and notices go through platform::TMessageBox (tests script them).
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/MirrorItem.h"

namespace tarnwall {

class TMirrorItemList;
class TFormatItem;
class TFormatItemCollection;

// The pages of the editor, in tab order; None is the part above the pages.
enum class TEditorPage { None, Rules, Scheduler, Options, External, Zip, FTP };

// The controls a failed check puts in front.
enum class TEditorControl {
  None,
  ItemNameEdit,
  DestinationFolderEdit,
  FTPServerAddressEdit,
  FTPUsernameEdit,
  FTPPasswordEdit,
  DumpDeletedFilesCheckBox,
  DelFilesDeletedFromSourceCheckBox,
  VolumeNameEdit,
  edtTempFolderName,
  RuleTreeView,
};

struct TEditorFocus {
  TEditorPage Page = TEditorPage::None;
  TEditorControl Control = TEditorControl::None;
  int RuleIndex = -1; // the rule to select in the tree, or -1
};

// Captions of the two deleted-files check boxes (the messages quote them).
inline constexpr const char* DelFilesDeletedFromSourceCaption = "Delete files no longer on the source";
inline constexpr const char* DumpDeletedFilesCaption = "List files that have been deleted from the source";

// --- texts ---
// The combo box choices, in the enumerations' order.
const std::vector<std::string>& OperationChoices(); // "Include", "Exclude"
const std::vector<std::string>& IfChoices();        // "File and Path", "Filename", "Path", "Extension"
const std::vector<std::string>& OperandChoices();   // "Equals", ... "Matches wildcard"
const std::vector<std::string>& CopyTypeChoices();  // "Copy files to destination", "ZIP files to destination file"
const std::vector<std::string>& ReplicationChoices();
std::string HoursLabel(int Hours);                      // "6 hour(s)"
std::string ThreadPriorityLabel(TThreadPriority Value); // "Thread priority - Normal"
bool ThreadPriorityWarning(TThreadPriority Value);      // from tpHighest up
std::string TimeoutLabel(int Seconds);                  // "15 s"
// The FTP page's line on the server certificate: empty without TLS.
std::string TlsCertificateLabel(const TFTPOptions& Options);

// --- enable rules ---
struct TEditorEnables {
  bool ZipPageVisible = false;
  bool FtpPageVisible = false;
  bool GetZipFromHost = false;
  bool Replication = false;
  bool VolumeName = false;      // edit and browse button
  bool DelayGroup = false;      // wait for inactivity
  bool IntervalGroup = false;   // repeat interval
  bool OpenFileChoice = false;  // skip / wait
  bool OpenFileSeconds = false; // seconds to wait
  bool TempFolder = false;      // edit and browse button
  bool DestinationBrowse = false;
  bool ThinHistory = false; // the choice: a mirror item only
  bool KeepLastN = false;   // the count, unless the history is thinned
  bool ThinPeriods = false; // days, weeks, months of a thinned history
};
TEditorEnables EditorEnables(const TMirrorItem& Item);

// The rule-tree state: which commands and panels are enabled.
struct TRuleTreeEnables {
  bool RuleCommands = false;       // the rule panel, delete rule, add constraint
  bool ConstraintCommands = false; // delete constraint
  bool ConstraintPanel = false;    // visible only for a current constraint
};
TRuleTreeEnables RuleTreeEnables(bool RuleCurrent, bool ConstraintCurrent);

enum class TTreeKey { Insert, Delete };
enum class TTreeAction { None, AddConstraint, AddRuleAndBrowse, DeleteConstraint, DeleteRule };
// Insert adds a constraint to the current rule, or else a rule (browsing for
// its folder); Delete removes the current constraint, or else the current rule.
TTreeAction TreeKeyAction(TTreeKey Key, bool RuleCurrent, bool ConstraintCurrent);

// --- overlap of destinations ---
// For a direct-copy item: the other direct-copy items of Items (not
// Original) whose destination begins with the item's (case matters),
// as the explanation the two deleted-files options show; "" when none.
std::string ItemsInsideDestination(const TMirrorItem& Item, const TCollection& Items, const TMirrorItem* Original);
// Checking DumpDeletedFiles with Overlap: asks OK/Cancel; false to uncheck.
bool KeepDumpDeletedFiles(const std::string& Overlap);
// Checking DeleteDeletedFiles with Overlap: says why not; false to uncheck.
bool KeepDeleteDeletedFiles(const std::string& Overlap);

// --- rule verification ---
std::vector<std::string> VerificationLines(const TMirrorItem& Item);
// Shows the lines ("Verification results"), with the rules that include no
// file.
void ShowVerification(const TMirrorItem& Item);
// One warning per rule that includes no file: one without an Include
// constraint, or one whose constraints match none of the files in its
// existing folder (walked until the first match).
std::vector<std::string> RulesIncludingNoFile(const TMirrorItem& Item);
// OK with such rules: shows the warnings and asks whether to save anyway
// ("Rule includes no files", Yes/No). True to save; false with Rule the
// index of the first such rule.
bool ConfirmRulesIncludingNoFile(const TMirrorItem& Item, int& Rule);

// Escape or the title bar's close on an editor: with changes, asks
// "Discard the changes?"; true to close.
bool ConfirmDiscard(bool Changed);

// --- rule tree questions ---
bool ConfirmRuleRemoval(const std::string& NodeText);
bool ConfirmConstraintRemoval(const std::string& ConstraintText, const std::string& RuleText);
// Leaving the text field: an extension without its leading "." is offered
// one. Returns the text to keep.
std::string CheckExtensionText(TRuleIf Condition, const std::string& Text);
// The item's common prefix for the drive root of the rule's folder, as a
// host folder; "" when there is none.
std::string DrivePrefixOf(const TMirrorItem& Item, const TRule& Rule);

// --- folders chosen in a browser ---
// A host folder in the system's path form, ending in "\": a drive letter or
// a share root of the drive table. Not mapped: Path empty and Message says
// so, naming the drive table.
struct TFolderChoice {
  std::string Path;
  std::string Message;
  bool Mapped() const { return !Path.empty(); }
};
TFolderChoice MapChosenFolder(const std::string& HostFolder);
// The same for a file (no trailing "\").
TFolderChoice MapChosenFile(const std::string& HostFile);
// The mapped path, or nothing after showing why ("Folder not available").
std::optional<std::string> ChosenFolderPath(const std::string& HostFolder);
std::optional<std::string> ChosenFilePath(const std::string& HostFile);
// The volume label of the drive a host folder lies on ("" when none).
std::string VolumeNameOfFolder(const std::string& HostFolder);

// --- folders typed or shown ---
// The destination field's text: a host path for a local destination, the
// server's own path for an FTP item.
std::string ShownDestination(const TMirrorItem& Item);
// The destination the item stores for what was typed into the field.
std::string TypedDestination(const TMirrorItem& Item, const std::string& Text);
// A folder of the item that was typed as a host path no drive or share maps
// (destination, rule folders, temporary folder): says how to map it
// ("Folder not available") and returns where it is; nothing when all map.
std::optional<TEditorFocus> CheckHostFolders(const TMirrorItem& Item);

// --- listing formats ---
// Edit with nothing selected: says so; false.
bool FormatSelectedForEdit(const TFormatItem* Selected);
// Remove: refuses with nothing selected, for the checked entry and for an
// entry that items of the list use; otherwise asks. True to remove it.
bool ConfirmFormatRemoval(const TFormatItem* Selected, int CheckedID, const TMirrorItemList& Items);

// --- loading the controls ---
// The seven sections of loading the controls, in order.
const std::vector<std::string>& UpdateFormSections();
// Runs one section; an exception shows the section's text ("Error in
// UpdateForm") and is passed on.
void GuardedSection(const std::string& Text, const std::function<void()>& Section);

} // namespace tarnwall
