// One item editor's working state without its window: the private copy of
// the item (WorkItem), the item it came from (OriginalItem), the edits of the
// rule tree, and OK and Cancel with their checks in order.
//
// The window forwards its clicks here and shows what comes back (the page and
// control to put in front after a failed check). Messages go through
// platform::TMessageBox. Main thread only; the item list outlives the session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "views/ItemEditorChecks.h"

namespace tarnwall {

class TItemEditorSession {
public:
  explicit TItemEditorSession(TMirrorItemList& ItemList);
  ~TItemEditorSession();
  TItemEditorSession(const TItemEditorSession&) = delete;
  TItemEditorSession& operator=(const TItemEditorSession&) = delete;

  // Works on a copy of Item (outside every collection, not counted by the
  // name check); clears RulesChanged and NextExecutionEdited.
  void SetMirrorItem(TMirrorItem& Item);
  bool HasItem() const { return work_ != nullptr; }
  // Raises EAssertionFailed before SetMirrorItem.
  TMirrorItem& WorkItem() const;
  TMirrorItem* OriginalItem() const { return original_; }
  TMirrorItemList& ItemList() const { return list_; }

  bool RulesChanged = false;
  bool NextExecutionEdited = false;
  // Anything to lose when the window closes without OK: a stored property
  // of the copy differs from the item's, or the rules were edited.
  bool HasChanges() const;
  // The configuration's e-mail address: the password of an FTP item that
  // uses it, when OK checks the destination.
  std::string EmailAddress;

  // --- options with the overlap check ---
  std::string ItemsInsideDestination() const;
  // The check boxes were checked or cleared; false: the box must be cleared.
  bool SetDumpDeletedFiles(bool Checked);
  bool SetDeleteDeletedFiles(bool Checked);
  // Copy type changed: re-runs both checks (clearing what they refuse).
  void SetCopyType(TMirrorOptionsCopyType Type);
  void SetNextExecution(TDateTime Value);

  // --- rules ---
  // A rule with an empty folder and one new constraint; the only rule of the
  // item takes OnFileChangeBox as its on-file-change state.
  TRule* AddRule(bool OnFileChangeBox);
  TRuleItem* AddConstraint(TRule& Rule);
  // Ask first; true when removed (the prefixes are rebuilt).
  bool DeleteRule(TRule* Rule, const std::string& NodeText);
  bool DeleteConstraint(TRule* Rule, TRuleItem* Item, const std::string& RuleText);
  // A folder chosen in the browser (system form, "\" added when missing), or
  // typed (host, drive or share form; stored in drive or share form).
  void SetRuleFolder(TRule& Rule, const std::string& Folder, bool Browsed);
  void SetIncludeSubdirs(TRule& Rule, bool Value);
  void SetOnFileChange(TRule& Rule, bool Value);
  void SetOperation(TRuleItem& Item, TRuleOperation Value);
  void SetIfCond(TRuleItem& Item, TRuleIf Value);
  void SetOperand(TRuleItem& Item, TRuleOperand Value);
  void SetText(TRuleItem& Item, const std::string& Value);

  // --- OK and Cancel ---
  // Called with the item to write into (the callback may replace it) and the
  // abort flag (set: the editor stays open).
  using TAcceptFn = std::function<void(TMirrorItem*& Original, bool& Abort)>;
  enum class TOkResult { Failed, Aborted, Saved };
  struct TOkOutcome {
    TOkResult Result = TOkResult::Failed;
    TEditorFocus Focus;           // where the failure is, for Failed
    TMirrorItem* Saved = nullptr; // the item written, for Saved
  };
  // Days: the seven day check boxes. EnableControls is called with false
  // while validating and with true afterwards (not after a save).
  TOkOutcome OK(TMirrorOptionsDays Days, const TAcceptFn& Accept, const std::function<void(bool)>& EnableControls);
  // The validation part of OK: 0 failures, or the focus of the first. The
  // name is checked first, before anything touches the disk.
  std::optional<TEditorFocus> Validate();
  // Why the copy's name cannot be stored (empty, taken, forbidden
  // characters); nothing when it can, or when it is the item's own name.
  std::optional<std::string> NameProblem() const;
  // The original item runs and the rules changed: Retry until it ended,
  // Cancel fails. True to go on.
  bool WaitWhileRunning();
  // The window closes (OK, Cancel or otherwise): the original item no longer
  // has an editor.
  void Closed();
  // After a cancelled new item was freed by the accept callback: the session
  // no longer refers to it.
  void Forget() { original_ = nullptr; }

private:
  TMirrorItemList& list_;
  TMirrorItem* original_ = nullptr;
  std::unique_ptr<TMirrorItem> work_;
  std::vector<std::uint8_t> loaded_; // the copy's stored properties at SetMirrorItem
};

} // namespace tarnwall
