// What the main window decides, without the window: the texts and state image
// of an item's row, which commands are enabled, the names of duplicates, the
// rules of a rename in place, deletion next to running items, the command
// that shows a backup's contents, the rule check of every item, the process
// priority and when the list columns are saved. The Qt window shows the
// results and forwards the user's clicks here.
//
// Main thread only. Questions and messages go through the current
// platform::TMessageBox.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/DateTime.h"
#include "config/ConfigurationObject.h"
#include "model/MirrorItemList.h"
#include "views/DesktopNotices.h"

namespace tarnwall {

class TAppLogger;
class TCustomCopyManager;
class TUsefull;

// --- rows ---

enum TListColumnIndex : int {
  lcDescription,
  lcSource,
  lcDestination,
  lcOptions,
  lcLastExecuted,
  lcNextExecution,
  lcStatus,
  ListColumnCount
};
using TRowTexts = std::array<std::string, ListColumnCount>;

// Shown over the list while it has no item.
inline constexpr const char* EmptyListHintText = "No backups yet: Insert adds one";

// The captions of the seven columns, in order.
const TRowTexts& ListColumnCaptions();
// The texts of Item's row at the moment Now. The Status column shows what a
// run does while it runs, and else how the last one ended (LastRunText).
TRowTexts RowTexts(const TMirrorItem& Item, TDateTime Now, const TLastRunLog& LastRun = {});
// The last run in words: "never run", "OK, 2 min ago", "3 warnings, 1 h ago",
// "failed: <its first problem, host paths>". LastRun: what the log holds of it.
std::string LastRunText(const TMirrorItem& Item, TDateTime Now, const TLastRunLog& LastRun);
// How long ago Then was: "just now", "5 min ago", "3 h ago", "yesterday",
// "4 days ago".
std::string AgoText(TDateTime Then, TDateTime Now);
std::string OptionsText(const TMirrorItem& Item);
std::string NextExecutionText(const TMirrorItem& Item, TDateTime Now);
// "12 of 340 files, 1.2 MB of 80.4 MB" while a run copies; "" otherwise.
std::string ProgressText(const TMirrorItem::TRunProgress& Progress);
// A byte count as people read it ("512 bytes", "1.2 KB", "80.4 MB").
std::string SizeText(std::int64_t Bytes);
// The copying of every running item together, 0..100 (bytes, or files where
// there are no bytes); -1 when nothing is being copied.
int OverallProgress(const TMirrorItemList& Items);

// The status bar's first panel: the items at a glance ("No backups yet",
// "3 backups, all OK", "4 backups: 1 running, 1 failed, 1 with warnings,
// 1 never run").
std::string ItemsSummary(const TMirrorItemList& Items);

// The state images, in order (state index 0..5).
const std::vector<std::string>& StateImageNames();
// 1 while running; else 4 when the last run ended in error, 3 when it ended
// with warnings; else 2 on a day that is not enabled, 5 for an item that
// never ran, 0 (the tick of a good run) otherwise.
int RowStateImage(const TMirrorItem& Item, TDateTime Now);

// --- the columns collection ("ListViewCollection") ---

enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };

class TListColumn : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TListColumn"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  TAlignment Alignment = taLeftJustify;
  std::string Caption;
  int Width = 50;
};
using TListColumns = TOwnedCollection<TListColumn>;

// The list's columns as they are at first: the seven captions, "Status"
// right-aligned.
void DefaultListColumns(TListColumns& Columns);
// Reads "ListViewCollection" when it exists. A stored collection of another
// shape (count or captions) is not taken: Columns keeps the defaults.
void ReadListColumns(TUsefull& Store, bool Encrypted, TListColumns& Columns);
void WriteListColumns(TUsefull& Store, bool Encrypted, const TListColumns& Columns);
// Leaving the details style saves the column layout first; other changes
// of style do not.
inline bool StyleChangeSavesColumns(TViewStyle From, TViewStyle To) { return From == vsReport && To != vsReport; }

// --- commands ---

// The copy manager's side of the item commands (an interface, so the rules
// are tested with a manager that refuses).
class TItemRunControl {
public:
  virtual ~TItemRunControl() = default;
  virtual bool IsItemRunning(int ItemID) const = 0;
  // 0 stopped, 1 the user declined, 2 no run found.
  virtual int RemoveItemThread(int ItemID) = 0;
  virtual bool RegisterItemHandles(int ItemID) = 0;
  virtual bool RemoveItemHandles(int ItemID) = 0;
  virtual bool ItemChanged(int ItemID, bool CopyTypeChanged) = 0;
  virtual void StopItem(int ItemID) = 0;
  virtual void CheckNow() = 0;
};

// The adapter over the program's copy manager (which must outlive it).
class TCopyManagerRunControl final : public TItemRunControl {
public:
  explicit TCopyManagerRunControl(TCustomCopyManager& Manager) : manager_(Manager) {}
  bool IsItemRunning(int ItemID) const override;
  int RemoveItemThread(int ItemID) override;
  bool RegisterItemHandles(int ItemID) override;
  bool RemoveItemHandles(int ItemID) override;
  bool ItemChanged(int ItemID, bool CopyTypeChanged) override;
  void StopItem(int ItemID) override;
  void CheckNow() override;

private:
  TCustomCopyManager& manager_;
};

struct TControlStates {
  bool Edit = false; // also delete, properties, run and preview
  bool Duplicate = false;
  bool Stop = false;
  bool ViewContents = false;
  bool PriorityLow = false; // PriorityNormal is checked otherwise
};

// Selected in the list's order.
TControlStates ControlStates(const std::vector<TMirrorItem*>& Selected, const TItemRunControl& Runs,
                             const TConfiguration& Configuration);

// A new item made in the editor runs every day, first at the next
// NewItemHour o'clock (the user changes either in the editor), and keeps
// TMirrorItem::NewItemKeptBackups backups. The stored defaults are left
// alone: items read from a store keep theirs.
inline constexpr int NewItemHour = 12;
inline constexpr TMirrorOptionsDays EveryDay = 0x7F;
void PrepareNewItem(TMirrorItem& Item, TDateTime Now);

// "Copy of " + Name, or the first free "Copy of (n)" + Name (exact names).
std::string DuplicateName(const TMirrorItemList& Items, const std::string& Name);
// A new item copied from Source with DuplicateName; the manager checks now
// and watches its sources.
TMirrorItem& DuplicateItem(TMirrorItemList& Items, TMirrorItem& Source, TItemRunControl& Runs);

// The rename in place of Item to Text. True when the name was taken (then the
// list must be saved); false when the row must show the old name again (a
// validation failure was shown) or nothing changed.
bool RenameItem(TMirrorItemList& Items, TMirrorItem& Item, const std::string& Text);

// The accept callbacks of the item editor. True when the editor may go on;
// false keeps it open (the message was shown).
bool AcceptNewItem(const TMirrorItemList& Items, const TMirrorItem& Edited);
bool AcceptEditedItem(const TMirrorItemList& Items, const TMirrorItem& Original, const TMirrorItem& Edited,
                      TItemRunControl& Runs);

// Asks "Confirm deletion" and deletes the selected items that may go. Returns
// the rows (ListItem) of the deleted items, for the view to remove; an item
// whose run goes on, or that an editor has open, keeps its row.
std::vector<void*> DeleteItems(TMirrorItemList& Items, const std::vector<TMirrorItem*>& Selected,
                               TItemRunControl& Runs);

// Forces each item, with PreviewOnly as chosen, and asks for a check.
void RunItems(const std::vector<TMirrorItem*>& Selected, bool Preview, TItemRunControl& Runs);
// Asks "Confirmation", then stops those that run.
void StopItems(const std::vector<TMirrorItem*>& Selected, TItemRunControl& Runs);

// CheckRuleSources of every item; shows the "Error list" or "Rules OK".
void CheckAllRules(TMirrorItemList& Items);

// Sets the process priority class (IDLE_PRIORITY_CLASS for Low) into the
// configuration and the process; a refusal is logged.
void SetProcessPriority(bool Low, TConfiguration& Configuration, TAppLogger& Logger);

// How the contents of a backup are shown: a program and its arguments (host
// paths), and the text the status bar and an error quote. Empty Arguments:
// nothing to show (a ZIP item while no viewer is configured).
struct TViewCommand {
  std::vector<std::string> Arguments;
  std::string Text;
};
TViewCommand ViewContentsCommand(const TMirrorItem& Item, const TConfiguration& Configuration);
// No program opened Target (a folder, an address, an archive): says so and
// offers to copy it ("Nothing opened", Yes/No). True to copy it.
bool OfferCopyOfUnopened(const std::string& Target);
// For each item: its command's "Running: " text to Status, then Start; a
// start that fails shows "Error executing: " + the command.
void ViewContents(const std::vector<TMirrorItem*>& Selected, const TConfiguration& Configuration,
                  const std::function<void(const std::string&)>& Status,
                  const std::function<bool(const std::vector<std::string>&)>& Start);

} // namespace tarnwall
