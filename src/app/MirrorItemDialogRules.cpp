// The item editor's rule tree: one top-level node per rule (its folder), one
// child per constraint (its description). Each node carries its rule or
// constraint of the working copy.
#include "app/MirrorItemDialogPrivate.h"
#include "base/Exceptions.h"

namespace tarnwall::app {

namespace {

// Converts between std::string and QString, with Qt's fromStdString and toStdString, both in
// UTF-8.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Column 0 of each node keeps its rule or constraint pointer, stored as a quintptr under this
// role.
constexpr int DataRole = Qt::UserRole;

// Reads back the pointer that AddRuleNode or AddConstraintNode stored. A null node gives null. The
// caller picks T: TRule for top-level nodes, TRuleItem for child nodes, and a wrong choice is not
// checked.
template <class T> T* DataOf(const QTreeWidgetItem* Node) {
  return Node == nullptr ? nullptr : reinterpret_cast<T*>(Node->data(0, DataRole).value<quintptr>());
}

} // namespace

// Drops the current pointers first, because the nodes and the selection they came from are about
// to go. Signals stay blocked while the tree is cleared and refilled, and the old blocked state is
// restored after, so an outer block stays in force.
void TMirrorItemDialog::TPrivate::FillRuleTree() {
  CurrentRule = nullptr;
  CurrentConstraint = nullptr;
  const bool was = RuleTreeView->blockSignals(true);
  RuleTreeView->clear();
  const TRuleCollection& rules = Work().Rules();
  for (int i = 0; i < rules.Count(); ++i) {
    QTreeWidgetItem* node = AddRuleNode(rules.Items(i));
    for (int j = 0; j < rules.Items(i)->RuleItems().Count(); ++j)
      AddConstraintNode(node, rules.Items(i)->RuleItems().Items(j));
  }
  RuleTreeView->expandAll();
  RuleTreeView->blockSignals(was);
}

QTreeWidgetItem* TMirrorItemDialog::TPrivate::AddRuleNode(TRule* Rule) {
  auto* node = new QTreeWidgetItem(RuleTreeView, QStringList{Q(ShownPath(Rule->SourceDirectory))});
  node->setData(0, DataRole, QVariant::fromValue(reinterpret_cast<quintptr>(Rule)));
  return node;
}

QTreeWidgetItem* TMirrorItemDialog::TPrivate::AddConstraintNode(QTreeWidgetItem* RuleNode, TRuleItem* Item) {
  auto* node = new QTreeWidgetItem(RuleNode, QStringList{Q(Item->Description())});
  node->setData(0, DataRole, QVariant::fromValue(reinterpret_cast<quintptr>(Item)));
  return node;
}

// Scans the top-level nodes in order, so the cost grows with the number of rules. It returns null
// when no node carries Rule.
QTreeWidgetItem* TMirrorItemDialog::TPrivate::NodeOfRule(const TRule* Rule) const {
  for (int i = 0; i < RuleTreeView->topLevelItemCount(); ++i)
    if (DataOf<TRule>(RuleTreeView->topLevelItem(i)) == Rule) return RuleTreeView->topLevelItem(i);
  return nullptr;
}

// For example, selecting a constraint under a rule sets CurrentRule from the parent node and
// CurrentConstraint from the node itself. Selecting a rule node clears CurrentConstraint.
void TMirrorItemDialog::TPrivate::RuleTreeSelectionChanged() {
  QTreeWidgetItem* node = RuleTreeView->currentItem();
  if (node == nullptr) {
    CurrentRule = nullptr;
    CurrentConstraint = nullptr;
  } else if (node->parent() == nullptr) {
    CurrentRule = DataOf<TRule>(node);
    CurrentConstraint = nullptr;
  } else {
    CurrentRule = DataOf<TRule>(node->parent());
    CurrentConstraint = DataOf<TRuleItem>(node);
  }
  // Every node holds a rule, either itself or through its parent, so a node that gives no rule
  // breaks the tree's layout.
  Assert(node == nullptr || CurrentRule != nullptr, "Rule tree node without its rule", "UMirrorDialog");
  ShowRuleState();
}

// The panels follow the current rule and constraint.
void TMirrorItemDialog::TPrivate::ShowRuleState() {
  // The delete and add-constraint commands, the popup actions and the panels all take their state
  // from the same two flags.
  const TRuleTreeEnables e = RuleTreeEnables(CurrentRule != nullptr, CurrentConstraint != nullptr);
  RulePanel->setEnabled(e.RuleCommands);
  AddConstraintButton->setEnabled(e.RuleCommands);
  DeleteRuleButton->setEnabled(e.RuleCommands);
  ConstraintPanel->setVisible(e.ConstraintPanel);
  DeleteConstraintButton->setEnabled(e.ConstraintCommands);
  // The popup actions are found by object name, so an action with any other name keeps its current
  // state.
  for (QAction* a : RuleTreeView->actions()) {
    if (a->objectName() == QLatin1String("PopupAddConstraint")) a->setEnabled(e.RuleCommands);
    if (a->objectName() == QLatin1String("PopupDelete")) a->setEnabled(e.RuleCommands);
  }
  const bool was = Loading;
  Loading = true;
  if (CurrentRule != nullptr) {
    // What is being typed stays as typed while it means the stored folder.
    if (StoredFormOf(S(SourceFolderFileEdit->text()), true) != CurrentRule->SourceDirectory)
      SourceFolderFileEdit->setText(Q(ShownPath(CurrentRule->SourceDirectory)));
    IncludeSubDirs->setChecked(CurrentRule->IncludeSubdirs);
    OnFileChange->setChecked(CurrentRule->OnFileChange);
    const std::string prefix = DrivePrefixOf(Work(), *CurrentRule);
    lblDrivePrefix->setText(QStringLiteral("Common prefix: ") +
                            (prefix.empty() ? QStringLiteral("(none)") : Q(prefix)));
  } else {
    SourceFolderFileEdit->clear();
    lblDrivePrefix->clear();
  }
  // With no constraint selected, these controls keep their last values. Whether the panel shows is
  // decided above, from e.ConstraintPanel.
  if (CurrentConstraint != nullptr) {
    // The combo indices are the enum values, so each combo's item order must match its enum's
    // order.
    OperationCBB->setCurrentIndex(static_cast<int>(CurrentConstraint->Operation));
    IfCBB->setCurrentIndex(static_cast<int>(CurrentConstraint->IfCond));
    OperandCBB->setCurrentIndex(static_cast<int>(CurrentConstraint->Operand));
    // The text is set only when it differs, because setText would reset the cursor of a field that
    // is being typed in.
    if (TextEdit->text() != Q(CurrentConstraint->Text)) TextEdit->setText(Q(CurrentConstraint->Text));
  }
  Loading = was;
}

// Session.AddRule gives the new rule a first constraint, and Items(0) takes it. BrowseForSource
// reads CurrentRule, so it runs only after the new node is made current.
void TMirrorItemDialog::TPrivate::AddRule(bool Browse) {
  TRule* rule = Session.AddRule(OnFileChange->isChecked());
  QTreeWidgetItem* node = AddRuleNode(rule);
  AddConstraintNode(node, rule->RuleItems().Items(0));
  node->setExpanded(true);
  ShowPage(RulePage);
  RuleTreeView->setCurrentItem(node);
  RefreshEnables();
  if (Browse) BrowseForSource();
}

void TMirrorItemDialog::TPrivate::AddConstraint() {
  // Without a current rule there is no node to add under, so nothing happens.
  if (CurrentRule == nullptr) return;
  QTreeWidgetItem* ruleNode = NodeOfRule(CurrentRule);
  TRuleItem* item = Session.AddConstraint(*CurrentRule);
  QTreeWidgetItem* node = AddConstraintNode(ruleNode, item);
  ruleNode->setExpanded(true);
  RuleTreeView->setCurrentItem(node);
}

// Session.DeleteRule gets the node's label and may refuse, for instance after a question to the
// user. When it refuses, the tree and the selection stay as they are.
void TMirrorItemDialog::TPrivate::DeleteRule() {
  QTreeWidgetItem* node = NodeOfRule(CurrentRule);
  if (node == nullptr) return;
  TRule* rule = CurrentRule;
  if (!Session.DeleteRule(rule, node->text(0).toStdString())) return;
  // The pointers are cleared before the node goes, because the rule they point at no longer
  // exists.
  CurrentRule = nullptr;
  CurrentConstraint = nullptr;
  delete node; // the current item changes and the panels follow
  RuleTreeSelectionChanged();
  RefreshEnables();
}

void TMirrorItemDialog::TPrivate::DeleteConstraint() {
  QTreeWidgetItem* ruleNode = NodeOfRule(CurrentRule);
  if (ruleNode == nullptr || CurrentConstraint == nullptr) return;
  QTreeWidgetItem* node = nullptr;
  // Looks for the child that carries the current constraint. If none does, nothing is deleted.
  for (int i = 0; i < ruleNode->childCount(); ++i)
    if (DataOf<TRuleItem>(ruleNode->child(i)) == CurrentConstraint) node = ruleNode->child(i);
  if (node == nullptr) return;
  TRuleItem* item = CurrentConstraint;
  // The same refusal rule as DeleteRule: when this returns false, nothing changes.
  if (!Session.DeleteConstraint(CurrentRule, item, ruleNode->text(0).toStdString())) return;
  CurrentConstraint = nullptr;
  delete node;
  RuleTreeSelectionChanged();
}

void TMirrorItemDialog::TPrivate::BrowseForSource() {
  if (CurrentRule == nullptr) return;
  // The rule is kept aside because the folder dialog runs an event loop in which the selection can
  // change. The label is updated on this rule, and the panel is refreshed only if the rule is
  // still current.
  TRule* rule = CurrentRule;
  const QString folder = ChooseFolder(QStringLiteral("Select the source folder"), Q(ShownPath(rule->SourceDirectory)));
  if (folder.isEmpty()) return;
  Session.SetRuleFolder(*rule, folder.toStdString(), true);
  if (auto* node = NodeOfRule(rule)) node->setText(0, Q(ShownPath(rule->SourceDirectory)));
  if (CurrentRule == rule) ShowRuleState();
}

void TMirrorItemDialog::TPrivate::TreeKey(TTreeKey Key) {
  switch (TreeKeyAction(Key, CurrentRule != nullptr, CurrentConstraint != nullptr)) {
  case TTreeAction::AddConstraint:
    AddConstraint();
    break;
  case TTreeAction::AddRuleAndBrowse:
    AddRule(true);
    break;
  case TTreeAction::DeleteConstraint:
    DeleteConstraint();
    break;
  case TTreeAction::DeleteRule:
    DeleteRule();
    break;
  case TTreeAction::None:
    break;
  }
}

// Relabels only when the current node is a child node that carries CurrentConstraint, so a rule
// node is never given a constraint's description.
void TMirrorItemDialog::TPrivate::RefreshConstraintNode() {
  QTreeWidgetItem* node = RuleTreeView->currentItem();
  if (node != nullptr && DataOf<TRuleItem>(node) == CurrentConstraint && node->parent() != nullptr)
    node->setText(0, Q(CurrentConstraint->Description()));
}

void TMirrorItemDialog::TPrivate::TextEditLeft() {
  // The question takes the focus from the field: that second leaving is not asked about.
  if (CheckingExtension || CurrentConstraint == nullptr) return;
  CheckingExtension = true;
  // The item is kept aside for the same reason as in BrowseForSource: the question can move the
  // selection before the text is written.
  TRuleItem* item = CurrentConstraint;
  const std::string text = CheckExtensionText(item->IfCond, item->Text);
  // Writes back only when CheckExtensionText changed the text, and shows the new text only if this
  // constraint is still current.
  if (text != item->Text) {
    Session.SetText(*item, text);
    if (CurrentConstraint == item) {
      TextEdit->setText(Q(text));
      RefreshConstraintNode();
    }
  }
  CheckingExtension = false;
}

} // namespace tarnwall::app
