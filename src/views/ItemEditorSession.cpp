/*
 * Keeps a working copy of one mirror item for the editor, tells whether it differs from what was
 * loaded, runs the checks of OK and copies the accepted copy back onto the stored item.
 * SetMirrorItem must come first; WorkItem asserts otherwise, and every other method goes through
 * it. The rule and constraint setters raise RulesChanged, which HasChanges and WaitWhileRunning
 * read; changes to rules and their folders also rebuild the item's common prefixes. OK disables
 * the controls, runs Validate, lets the caller choose the target item, then assigns the copy while
 * keeping the fields that runs write.
 */
#include "views/ItemEditorSession.h"

#include "devices/ftp/FtpDestination.h"
#include "devices/sftp/SftpProbe.h"
#include "devices/sftp/SshConnection.h"

#include "base/Exceptions.h"
#include "config/ComponentStream.h"
#include "platform/MessageBox.h"
#include "views/HostPaths.h"

namespace tarnwall {

using namespace platform;

namespace {

// What OK would store of the item, in the settings' stream form.
std::vector<std::uint8_t> StoredProperties(const TMirrorItem& Item) {
  // The stream form is compared byte for byte by HasChanges, so any stored property that differs
  // from the loaded state counts as a change.
  TWriter writer;
  writer.WriteProperties(Item);
  return writer.Data();
}

} // namespace

TItemEditorSession::TItemEditorSession(TMirrorItemList& ItemList) : list_(ItemList) {}
TItemEditorSession::~TItemEditorSession() = default;

void TItemEditorSession::SetMirrorItem(TMirrorItem& Item) {
  work_ = std::make_unique<TMirrorItem>(nullptr);
  work_->Assign(&Item);
  work_->ExcludeFromNameCheck = true;
  original_ = &Item;
  NextExecutionEdited = false;
  RulesChanged = false;
  // Taken from the copy rather than from Item, so an unedited copy compares equal to it; rule
  // edits are tracked separately through RulesChanged.
  loaded_ = StoredProperties(*work_);
}

bool TItemEditorSession::HasChanges() const {
  // False while no item has been set.
  return work_ != nullptr && (RulesChanged || StoredProperties(*work_) != loaded_);
}

TMirrorItem& TItemEditorSession::WorkItem() const {
  Assert(work_ != nullptr, "Mirror item not set before Show", "UMirrorDialog");
  return *work_;
}

std::string TItemEditorSession::ItemsInsideDestination() const {
  return tarnwall::ItemsInsideDestination(WorkItem(), list_.Collection(), original_);
}

bool TItemEditorSession::SetDumpDeletedFiles(bool Checked) {
  // Unchecking never asks. Checking asks through KeepDumpDeletedFiles; if that refuses, the option
  // stays off and false tells the caller to clear the box.
  const bool keep = !Checked || KeepDumpDeletedFiles(ItemsInsideDestination());
  WorkItem().DumpDeletedFiles = Checked && keep;
  return keep;
}

bool TItemEditorSession::SetDeleteDeletedFiles(bool Checked) {
  const bool keep = !Checked || KeepDeleteDeletedFiles(ItemsInsideDestination());
  WorkItem().DeleteDeletedFiles = Checked && keep;
  return keep;
}

// Only a direct-copy item can overlap other destinations, so switching to copy re-runs the
// questions for deleted-files options already on; a refusal clears that option (the returned flag
// is not needed here).
void TItemEditorSession::SetCopyType(TMirrorOptionsCopyType Type) {
  TMirrorItem& work = WorkItem();
  work.Options().CopyType = Type;
  if (Type != moctCopy) return;
  if (work.DumpDeletedFiles) SetDumpDeletedFiles(true);
  if (work.DeleteDeletedFiles) SetDeleteDeletedFiles(true);
}

void TItemEditorSession::SetNextExecution(TDateTime Value) {
  WorkItem().NextExecution = Value;
  // Marks the value as the user's own, so OK keeps it instead of restoring the stored next run.
  NextExecutionEdited = true;
}

// A new rule starts with an empty folder and one constraint; the on-file-change box applies only
// when it is the item's first rule.
TRule* TItemEditorSession::AddRule(bool OnFileChangeBox) {
  TMirrorItem& work = WorkItem();
  TRule* rule = work.Rules().Add();
  rule->SourceDirectory.clear();
  rule->RuleItems().Add();
  if (work.Rules().Count() == 1) rule->OnFileChange = OnFileChangeBox;
  RulesChanged = true;
  return rule;
}

TRuleItem* TItemEditorSession::AddConstraint(TRule& Rule) {
  RulesChanged = true;
  return Rule.RuleItems().Add();
}

bool TItemEditorSession::DeleteRule(TRule* Rule, const std::string& NodeText) {
  // A missing rule or a declined question leaves the item untouched and returns false.
  if (Rule == nullptr || !ConfirmRuleRemoval(NodeText)) return false;
  WorkItem().Rules().Remove(Rule);
  RulesChanged = true;
  WorkItem().RebuildCommonPrefixes();
  return true;
}

bool TItemEditorSession::DeleteConstraint(TRule* Rule, TRuleItem* Item, const std::string& RuleText) {
  if (Rule == nullptr || Item == nullptr || !ConfirmConstraintRemoval(Item->Description(), RuleText)) return false;
  Rule->RuleItems().Remove(Item);
  RulesChanged = true;
  return true;
}

void TItemEditorSession::SetRuleFolder(TRule& Rule, const std::string& Folder, bool Browsed) {
  // A browsed folder lacking a trailing backslash gets one, e.g. "C:\Data" becomes "C:\Data\", and
  // an empty browsed folder becomes "\"; typed text and browsed folders already ending in "\" go
  // through StoredFormOf.
  Rule.SourceDirectory =
      Browsed && (Folder.empty() || Folder.back() != '\\') ? Folder + "\\" : StoredFormOf(Folder, true);
  RulesChanged = true;
  WorkItem().RebuildCommonPrefixes();
}

void TItemEditorSession::SetIncludeSubdirs(TRule& Rule, bool Value) {
  Rule.IncludeSubdirs = Value;
  RulesChanged = true;
}

void TItemEditorSession::SetOnFileChange(TRule& Rule, bool Value) {
  Rule.OnFileChange = Value;
  RulesChanged = true;
}

void TItemEditorSession::SetOperation(TRuleItem& Item, TRuleOperation Value) {
  Item.Operation = Value;
  RulesChanged = true;
}

void TItemEditorSession::SetIfCond(TRuleItem& Item, TRuleIf Value) {
  Item.IfCond = Value;
  RulesChanged = true;
}

void TItemEditorSession::SetOperand(TRuleItem& Item, TRuleOperand Value) {
  Item.Operand = Value;
  RulesChanged = true;
}

void TItemEditorSession::SetText(TRuleItem& Item, const std::string& Value) {
  Item.Text = Value;
  RulesChanged = true;
}

bool TItemEditorSession::WaitWhileRunning() {
  // Asked only when rules changed while the stored item runs; Retry checks the run state again,
  // any other answer gives false so OK stops.
  while (RulesChanged && original_ != nullptr && original_->RunState() != 0) {
    if (ShowMessageBox("The item is currently running, and you have changed it's rules. Please wait until the item "
                       "has completed execution, and click the 'Retry' button. Clicking 'Cancel' will return you to "
                       "the item editor",
                       "Item is running", mbRetryCancel, miExclamation) != mrRetry)
      return false;
  }
  return true;
}

namespace {

// Translates the codes of the item's Validate into the page and control to show; any other code
// gives an empty focus.
TEditorFocus FocusForValidateCode(int Code) {
  switch (Code) {
  case 2:
    return {TEditorPage::FTP, TEditorControl::FTPServerAddressEdit};
  case 3:
    return {TEditorPage::FTP, TEditorControl::FTPUsernameEdit};
  case 4:
    return {TEditorPage::FTP, TEditorControl::FTPPasswordEdit};
  case 10:
    return {TEditorPage::Options, TEditorControl::DumpDeletedFilesCheckBox};
  case 11:
    return {TEditorPage::Options, TEditorControl::DelFilesDeletedFromSourceCheckBox};
  case 12:
    return {TEditorPage::Options, TEditorControl::VolumeNameEdit};
  case 14:
  case 15:
    return {TEditorPage::Zip, TEditorControl::edtTempFolderName};
  default:
    return {};
  }
}

} // namespace

std::optional<std::string> TItemEditorSession::NameProblem() const {
  const TMirrorItem& work = WorkItem();
  // An unchanged, non-empty name needs no check.
  if (original_ != nullptr && work.Name == original_->Name && !work.Name.empty()) return std::nullopt;
  // The item's own stored name does not count against it (a change of case).
  const bool excluded = original_ != nullptr && original_->ExcludeFromNameCheck;
  // The stored item's flag is raised only for this call and restored afterwards, also when
  // ValidateName throws a std::exception, whose text becomes the problem.
  if (original_ != nullptr) original_->ExcludeFromNameCheck = true;
  std::optional<std::string> problem;
  try {
    list_.ValidateName(work);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (original_ != nullptr) original_->ExcludeFromNameCheck = excluded;
  return problem;
}

std::optional<TEditorFocus> TItemEditorSession::Validate() {
  TMirrorItem& work = WorkItem();
  // Declining to wait fails OK with nothing to focus.
  if (!WaitWhileRunning()) return TEditorFocus{};
  // Before the destination check: a refused item must not leave folders behind.
  if (auto problem = NameProblem()) {
    ShowMessageBox(*problem, "Validation error", mbOK, miInformation);
    return TEditorFocus{TEditorPage::None, TEditorControl::ItemNameEdit};
  }
  // Unmapped host folders are reported by CheckHostFolders itself; only the focus comes back.
  if (auto unmapped = CheckHostFolders(work)) return unmapped;
  std::string msg;
  int code = 0;
  try {
    // A non-zero code from Validate stops here; VerifyDestination is then given EmailAddress and,
    // for a local item, ShownPath to render paths in messages.
    code = work.Validate(&list_.Collection(), original_);
    if (code != 0) {
      work.ValidationMessage(code, msg);
      ShowMessageBox(msg, "Validation error", mbOK, miInformation);
      return FocusForValidateCode(code);
    }
    // An FTP path is the server's own: nothing to map.
    code = work.IsFTPItem
               ? work.VerifyDestination(EmailAddress)
               : work.VerifyDestination(EmailAddress, [](const std::string& Path) { return ShownPath(Path); });
  } catch (const EFtpCertificateException& e) {
    // The user may accept the certificate the server showed; the check then
    // runs again with it.
    const std::string question = e.Message() + "\r\rTrust the certificate with the SHA-256 fingerprint\r" +
                                 e.Fingerprint + "\rfor this server from now on ?";
    if (ShowMessageBox(question, "Unknown server certificate", mbYesNo, miQuestion) == mrYes) {
      // Stored on the working copy, so the accepted fingerprint is saved with OK; the repeated
      // Validate reruns every check from the start.
      work.FTPOptions().TLSFingerprint = e.Fingerprint;
      return Validate();
    }
    return TEditorFocus{TEditorPage::FTP, TEditorControl::None};
  } catch (const ESshHostKeyException& e) {
    // An unknown SSH host key may be accepted once, after the user compared
    // its fingerprint; a changed one never is.
    if (e.Changed()) {
      ShowMessageBox(e.Message(), "SSH host key changed", mbOK, miExclamation);
      return TEditorFocus{TEditorPage::FTP, TEditorControl::None};
    }
    const std::string question = "The SSH server " + work.FTPOptions().ServerAddr +
                                 " shows a host key that is not known.\r\rAccept the host key with the fingerprint\r" +
                                 e.Fingerprint + "\rfor this server from now on ?";
    std::string why;
    if (ShowMessageBox(question, "Unknown SSH host key", mbYesNo, miQuestion) == mrYes) {
      // AcceptSftpHostKey reports through why when it cannot record the key.
      if (AcceptSftpHostKey(work, e.Fingerprint, why)) return Validate();
      ShowMessageBox(why, "Validation error", mbOK, miExclamation);
    }
    return TEditorFocus{TEditorPage::FTP, TEditorControl::None};
  } catch (const std::exception& e) {
    // A destination that cannot be reached (a device that fails to connect)
    // is a failed check like the others, not the end of the editor.
    ShowMessageBox(e.what(), "Validation error", mbOK, miExclamation);
    return TEditorFocus{TEditorPage::None, TEditorControl::DestinationFolderEdit};
  }
  if (code != 0) {
    work.ValidationMessage(code, msg);
    ShowMessageBox(msg, "Validation error", mbOK, miInformation);
    // Codes 5 to 9 concern the destination, so its field gets the focus; other codes focus
    // nothing.
    if (code >= 5 && code <= 9) return TEditorFocus{TEditorPage::None, TEditorControl::DestinationFolderEdit};
    return TEditorFocus{};
  }
  int ruleIndex = 0;
  msg.clear();
  // CheckRuleSources sets ruleIndex to the failing rule, which the tree then selects; the
  // message's paths are shown in host form by ShownPathsIn.
  if (!work.CheckRuleSources(ruleIndex, msg)) {
    ShowMessageBox(ShownPathsIn(msg), "Error with rule", mbOK, miExclamation);
    return TEditorFocus{TEditorPage::Rules, TEditorControl::RuleTreeView, ruleIndex};
  }
  msg.clear();
  if (!work.CheckExternalPrograms(msg)) {
    ShowMessageBox(msg, "Error with some setting within External", mbOK, miExclamation);
    return TEditorFocus{TEditorPage::External};
  }
  // Allowed, but never silently: it would back up nothing, "completed".
  if (!ConfirmRulesIncludingNoFile(work, ruleIndex))
    return TEditorFocus{TEditorPage::Rules, TEditorControl::RuleTreeView, ruleIndex};
  return std::nullopt;
}

TItemEditorSession::TOkOutcome TItemEditorSession::OK(TMirrorOptionsDays Days, const TAcceptFn& Accept,
                                                      const std::function<void(bool)>& EnableControls) {
  TMirrorItem& work = WorkItem();
  const auto enable = [&](bool On) {
    if (EnableControls) EnableControls(On);
  };
  work.Options().OnDays = Days;
  // Only the delete option blocks saving here, although the message names both captions; the
  // overlap applies to direct-copy items only.
  if (work.DeleteDeletedFiles && work.Options().CopyType == moctCopy) {
    const std::string overlap = ItemsInsideDestination();
    if (!overlap.empty()) {
      ShowMessageBox(std::string("You have the \"") + DelFilesDeletedFromSourceCaption + "\" or \"" +
                         DumpDeletedFilesCaption +
                         "\" options checked, and this will most likely cause a problem.\r\r" + overlap,
                     "Unable to save changes", mbOK, miExclamation);
      return {TOkResult::Failed, {TEditorPage::Options, TEditorControl::DelFilesDeletedFromSourceCheckBox}};
    }
  }
  // A destination checked in clear text has not shown its certificate yet.
  if (original_ != nullptr &&
      (work.IsFTPItem != original_->IsFTPItem || (work.FTPOptions().UseTLS && !original_->FTPOptions().UseTLS)))
    work.DestinationValidated = false;
  // Controls stay disabled through the questions of Validate and are enabled again on every return
  // below.
  enable(false);
  if (auto failure = Validate()) {
    enable(true);
    return {TOkResult::Failed, *failure};
  }

  TMirrorItem* target = original_;
  // Remembered before Accept, since the target may differ afterwards; without an original, the
  // copy's own value is used.
  const TDateTime rememberedNext = original_ != nullptr ? original_->NextExecution : work.NextExecution;
  if (Accept) {
    bool abort = false;
    // The callback gets the target and may set abort; whatever target holds afterwards must be
    // non-null.
    Accept(target, abort);
    if (abort) {
      // The window stays open on the item, so the item keeps its editor.
      enable(true);
      return {TOkResult::Aborted};
    }
  }
  Assert(target != nullptr, "Mirror item not set before Show", "UMirrorDialog");
  original_ = target;

  // What the runs wrote while the window was open is not the editor's to
  // undo: the run state, the last run and the pending run requests.
  const uint8_t runState = target->RunState();
  void* listItem = target->ListItem;
  const TDateTime lastExecuted = target->LastExecuted;
  const TExecutionState lastState = target->LastExecutionState;
  const bool ready = target->Options().Ready, forced = target->Options().Forced;
  const bool preview = target->Options().PreviewOnly;
  target->Assign(&work);
  target->SetRunState(runState);
  target->ListItem = listItem;
  target->LastExecuted = lastExecuted;
  target->LastExecutionState = lastState;
  target->Options().Ready = ready;
  target->Options().Forced = forced;
  target->Options().PreviewOnly = preview;
  target->Modified = true;
  // Unless the user set the next run, Assign must not move the schedule of an item with a timed
  // rule: e.g. stored 10:00, copy 09:00, field untouched, so 10:00 is put back.
  if (!NextExecutionEdited && !target->AllRulesOFC() && target->NextExecution != rememberedNext)
    target->NextExecution = rememberedNext;

  // The saved item is no longer tied to this editor.
  target->EditDialog = nullptr;
  enable(true);
  return {TOkResult::Saved, {}, target};
}

void TItemEditorSession::Closed() {
  // Called when the editor closes without OK.
  if (original_ != nullptr) original_->EditDialog = nullptr;
}

} // namespace tarnwall
