// Rules: which files below one source folder take part in a backup.
//
// A TRule names a source directory (Windows form, ending in "\" once
// CheckSourceDirectory has run), whether its subdirectories are covered,
// whether changes in it trigger the item, and an ordered collection of
// TRuleItem constraints. IsIncluded decides for one file: included when at
// least one include item matches and no exclude item does (item order does not
// change the outcome; a rule without items includes nothing).
//
// Ownership: a TRuleCollection owns its rules, a rule owns its RuleItems, a
// rule item owns its compiled Mask. Mask is run-time only: Assign never copies
// it, so a copied rule must be prepared (PrepareMasks) before IsIncluded.
//
// Failure modes: broken preconditions raise EAssertionFailed with module
// "URuleTypes"; an invalid wildcard raises EMaskException from PrepareMask
// (never from IsIncluded). Not thread-safe: a rule belongs to one thread at a
// time (scanners work on their own copies).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "model/Mask.h"

namespace tarnwall {

// Member order is the stored ordinal order.
enum class TRuleOperation { trtInclude, trtExclude };
enum class TRuleIf { triFileAndPath, triFile, triPath, triExtension };
enum class TRuleOperand { troEquals, troNotEqual, troContains, troNotContains, troMatches };

// The words used in descriptions and in the item editor's choices:
// "Include", "file and path", "does not equal", ...
const char* RuleOperationWord(TRuleOperation Value);
const char* RuleIfWord(TRuleIf Value);
const char* RuleOperandWord(TRuleOperand Value);

// The stored identifiers, in ordinal order ("trtInclude", ...).
const std::vector<std::string>& RuleOperationNames();
const std::vector<std::string>& RuleIfNames();
const std::vector<std::string>& RuleOperandNames();

class TRuleItem : public TCollectionItem {
public:
  explicit TRuleItem(TCollection* Collection);
  ~TRuleItem() override;
  const char* ClassName() const override { return "TRuleItem"; }

  // Copies Operation, IfCond, Operand and Text (never the mask). Anything
  // but a TRuleItem fails with the base class's assignment error.
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  // Frees the mask; compiles Text into a new one if Operand is troMatches.
  // An invalid pattern raises EMaskException and leaves the item without one.
  void PrepareMask();

  // Include if file matches wildcard '*'
  std::string Description() const;

  // The compiled mask, or null before PrepareMask (or for other operands).
  const TMask* Mask() const { return mask_.get(); }

  TRuleOperation Operation = TRuleOperation::trtInclude;
  TRuleIf IfCond = TRuleIf::triFile;
  TRuleOperand Operand = TRuleOperand::troMatches;
  std::string Text = "*";

private:
  std::unique_ptr<TMask> mask_;
};

using TRuleItems = TOwnedCollection<TRuleItem>;

class TRule : public TCollectionItem {
public:
  explicit TRule(TCollection* Collection);
  ~TRule() override;
  const char* ClassName() const override { return "TRule"; }

  // Copies SourceDirectory, IncludeSubdirs, OnFileChange and the rule items
  // one by one (without masks). Anything but a TRule fails with the base
  // class's assignment error.
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  // Directory ends in "\"; FileName is the bare name.
  bool IsIncluded(const std::string& Directory, const std::string& FileName) const;
  // PrepareMask on every item, in order.
  void PrepareMasks();
  // Terminates SourceDirectory with "\" and sets Message to
  // Source directory "<folder>", does not exist
  // when there is no such directory; otherwise Message is left alone. An
  // empty SourceDirectory is left empty and reported as missing.
  void CheckSourceDirectory(std::string& Message);

  TRuleItems& RuleItems() { return ruleItems_; }
  const TRuleItems& RuleItems() const { return ruleItems_; }
  // Copies the items of Value one by one.
  void SetRuleItems(const TRuleItems& Value) { ruleItems_.Assign(&Value); }

  std::string SourceDirectory = "<New node>";
  bool IncludeSubdirs = true;
  bool OnFileChange = false;

private:
  TRuleItems ruleItems_;
};

// The rules of one backup item.
class TRuleCollection : public TOwnedCollection<TRule> {
public:
  explicit TRuleCollection(TPersistent* Owner = nullptr) : TOwnedCollection<TRule>("TRule", Owner) {}
};

// A compare handler for TCollectionSort: orders rules by SourceDirectory,
// ignoring the case of ASCII letters. Both items must be TRules.
void CompareRules(TCollectionItem* itemOne, TCollectionItem* itemTwo, int& iResult);

// Whether a directory (Windows form) exists, through the platform file layer.
bool RuleDirectoryExists(const std::string& Directory);

} // namespace tarnwall
