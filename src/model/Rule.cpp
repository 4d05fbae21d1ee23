/*
 * Describes backup rules, converts their enum values to words and stored names, and decides
 * whether a file is included. A TRule holds an ordered TRuleItems collection. IsIncluded builds a
 * subject string from the directory and file name for each item, tests it with the item's operand,
 * and combines the include and exclude results. Items that use troMatches read a compiled mask, so
 * PrepareMasks must run after any Assign or change of Text and before IsIncluded. Properties gives
 * the static property lists that the shared persistence layer reads and writes.
 */
#include "model/Rule.h"

#include "platform/FileSystem.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "base/AsciiCase.h"

namespace tarnwall {

namespace {

// The module name passed with every assertion in this file and with the mask-creation failure.
constexpr const char* kModule = "URuleTypes";

// The text from the last "." to the end, or empty when the last of ".", "\"
// and ":" is not a "." (or there is none).
std::string ExtractFileExt(const std::string& FileName) {
  // For example, "x.tar.gz" gives ".gz", while "C:\a.b\file" finds "\" last and gives "".
  const size_t pos = FileName.find_last_of(".\\:");
  if (pos == std::string::npos || FileName[pos] != '.') return {};
  return FileName.substr(pos);
}

// Indexes the word list by the enum's ordinal, so lists must follow declaration order; an ordinal
// past the end yields "" rather than reading beyond the list.
template <class E> const char* Word(E Value, std::initializer_list<const char*> Words) {
  const auto index = static_cast<size_t>(Value);
  return index < Words.size() ? Words.begin()[index] : "";
}

} // namespace

const char* RuleOperationWord(TRuleOperation Value) { return Word(Value, {"Include", "Exclude"}); }
const char* RuleIfWord(TRuleIf Value) { return Word(Value, {"file and path", "file", "path", "extension"}); }
const char* RuleOperandWord(TRuleOperand Value) {
  return Word(Value, {"equals", "does not equal", "contains", "does not contain", "matches wildcard"});
}

// Function-local statics keep the returned references valid for the program's life; the position
// of each name is the ordinal it stands for when read or written.
const std::vector<std::string>& RuleOperationNames() {
  static const std::vector<std::string> names{"trtInclude", "trtExclude"};
  return names;
}
const std::vector<std::string>& RuleIfNames() {
  static const std::vector<std::string> names{"triFileAndPath", "triFile", "triPath", "triExtension"};
  return names;
}
const std::vector<std::string>& RuleOperandNames() {
  static const std::vector<std::string> names{"troEquals", "troNotEqual", "troContains", "troNotContains",
                                              "troMatches"};
  return names;
}

bool RuleDirectoryExists(const std::string& Directory) { return platform::Fs().DirectoryExists(Directory); }

// ---- TRuleItem

TRuleItem::TRuleItem(TCollection* Collection) : TCollectionItem(Collection) {}
TRuleItem::~TRuleItem() = default;

// The self-check matters because the mask is reset below, which would otherwise drop this item's
// own compiled mask.
void TRuleItem::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TRuleItem*>(Source);
  if (source == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (source == this) return;
  Operation = source->Operation;
  IfCond = source->IfCond;
  Operand = source->Operand;
  Text = source->Text;
  // A mask compiled from the old Text would silently test the wrong pattern.
  mask_.reset();
}

const TPropList& TRuleItem::Properties() const {
  // Built once and shared by all items; the optional defaults match the member initialisers in the
  // header.
  static const TPropList props = ExtendProps(
      TCollectionItem::Properties(),
      {
          prop::Enumeration<TRuleItem>("Operation", &TRuleItem::Operation, RuleOperationNames(),
                                       std::optional(TRuleOperation::trtInclude)),
          prop::Enumeration<TRuleItem>("IfCond", &TRuleItem::IfCond, RuleIfNames(), std::optional(TRuleIf::triFile)),
          prop::Enumeration<TRuleItem>("Operand", &TRuleItem::Operand, RuleOperandNames(),
                                       std::optional(TRuleOperand::troMatches)),
          // A new item's Text is "*": an empty Text must be written to survive a read.
          prop::StoreEmpty(prop::String<TRuleItem>("Text", &TRuleItem::Text)),
          prop::String<TRuleItem>("Description", &TRuleItem::Description),
      });
  return props;
}

// The reset comes first, so an item with another operand, or whose compile throws, ends with a
// null mask; only bad_alloc is translated, and any other exception from TMask propagates
// unchanged.
void TRuleItem::PrepareMask() {
  mask_.reset();
  if (Operand != TRuleOperand::troMatches) return;
  try {
    mask_ = std::make_unique<TMask>(Text);
  } catch (const std::bad_alloc&) {
    throw EAssertionFailed("Creation of mask failed", kModule);
  }
}

// With the header defaults this gives "Include if file matches wildcard '*'".
std::string TRuleItem::Description() const {
  return std::string(RuleOperationWord(Operation)) + " if " + RuleIfWord(IfCond) + " " + RuleOperandWord(Operand) +
         " '" + Text + "'";
}

// ---- TRule

TRule::TRule(TCollection* Collection) : TCollectionItem(Collection), ruleItems_("TRuleItem", this) {}
TRule::~TRule() = default;

// The items are copied through the collection's Assign, which leaves every copied item without a
// mask until PrepareMasks runs.
void TRule::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TRule*>(Source);
  if (source == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (source == this) return;
  SourceDirectory = source->SourceDirectory;
  IncludeSubdirs = source->IncludeSubdirs;
  OnFileChange = source->OnFileChange;
  SetRuleItems(source->ruleItems_);
}

const TPropList& TRule::Properties() const {
  static const TPropList props =
      ExtendProps(TCollectionItem::Properties(),
                  {
                      // "<New node>" after construction: an empty folder must be written to survive a read.
                      prop::StoreEmpty(prop::String<TRule>("SourceDirectory", &TRule::SourceDirectory)),
                      prop::Boolean<TRule>("IncludeSubdirs", &TRule::IncludeSubdirs),
                      prop::Boolean<TRule>("OnFileChange", &TRule::OnFileChange),
                      prop::Object<TRule>("RuleItems", TPropKind::Collection, [](TRule& r) { return &r.RuleItems(); }),
                  });
  return props;
}

// An include item that matches sets included, but only while the directory is in scope. The first
// exclude item that matches ends the loop. The result is true only when some include matched and
// no exclude did.
bool TRule::IsIncluded(const std::string& Directory, const std::string& FileName) const {
  Assert(Directory.empty() || Directory.back() == '\\', "Directory portion of path incorrectly terminated", kModule);
  Assert(!Directory.empty(), "Directory name must be specified when performing a rule check", kModule);

  // The SameText comparison treats "C:\Data\" and "c:\data\" as the same folder. Out of scope,
  // included can never become true, so every file is rejected.
  const bool inScope = IncludeSubdirs || SameText(Directory, SourceDirectory);
  bool included = false;
  bool excluded = false;
  for (int i = 0; i < ruleItems_.Count(); ++i) {
    const TRuleItem& item = *ruleItems_.Items(i);
    const bool include = item.Operation == TRuleOperation::trtInclude;
    // After one include item has matched, later include items cannot change the result and are
    // skipped.
    if (include ? included : excluded) continue;

    std::string subject;
    switch (item.IfCond) {
    case TRuleIf::triFileAndPath:
      subject = Directory + FileName;
      break;
    case TRuleIf::triFile:
      subject = FileName;
      break;
    case TRuleIf::triPath:
      subject = Directory;
      break;
    case TRuleIf::triExtension:
      subject = ExtractFileExt(FileName);
      break;
    }

    bool matched = false;
    switch (item.Operand) {
    case TRuleOperand::troEquals:
      matched = SameText(subject, item.Text);
      break;
    case TRuleOperand::troNotEqual:
      matched = !SameText(subject, item.Text);
      break;
    case TRuleOperand::troContains:
    case TRuleOperand::troNotContains: {
      // An empty Text never occurs.
      const bool occurs = !item.Text.empty() && LowerCase(subject).find(LowerCase(item.Text)) != std::string::npos;
      // Comparing against occurs yields occurs for troContains and its negation for
      // troNotContains.
      matched = (item.Operand == TRuleOperand::troContains) == occurs;
      break;
    }
    case TRuleOperand::troMatches:
      // Fails if PrepareMasks was not called after the rule was built or assigned.
      Assert(item.Mask() != nullptr, "Mask not intialized", kModule);
      matched = item.Mask()->Matches(subject);
      break;
    }

    if (!matched) continue;
    if (include) {
      if (inScope) included = true;
    } else {
      if (inScope) excluded = true;
      // Stopping here is sound because a matching exclude always makes the result false.
      break;
    }
  }
  return included && !excluded;
}

void TRule::PrepareMasks() {
  for (int i = 0; i < ruleItems_.Count(); ++i) ruleItems_.Items(i)->PrepareMask();
}

// For example, "C:\Data" becomes "C:\Data\". The existence check runs on the terminated name, and
// any earlier Message is overwritten only when the check fails.
void TRule::CheckSourceDirectory(std::string& Message) {
  // An empty folder name would become "\", the root of the current drive.
  if (!SourceDirectory.empty() && SourceDirectory.back() != '\\') SourceDirectory += '\\';
  if (SourceDirectory.empty() || !RuleDirectoryExists(SourceDirectory))
    Message = "Source directory \"" + SourceDirectory + "\", does not exist";
}

// iResult takes CompareText's sign, so rules sort by folder regardless of letter case.
void CompareRules(TCollectionItem* itemOne, TCollectionItem* itemTwo, int& iResult) {
  const auto* one = dynamic_cast<const TRule*>(itemOne);
  const auto* two = dynamic_cast<const TRule*>(itemTwo);
  Assert(one != nullptr && two != nullptr, "Given objects are not rules!", kModule);
  iResult = CompareText(one->SourceDirectory, two->SourceDirectory);
}

} // namespace tarnwall
