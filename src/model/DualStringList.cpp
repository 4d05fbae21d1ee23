/*
 * Keeps the list in a treap whose in-order sequence is the list order. Each node stores the size
 * of its subtree, so Split and Merge cut and join the sequence at a position and NodeAt walks down
 * by rank. Insert and Delete split at the index and merge the pieces back. The random priorities
 * from NextPriority keep the tree shallow on average. When the list is sorted, LowerBound walks
 * the same tree by key to find the rank where a key belongs. Clear and SetSorted both flatten the
 * tree into detached nodes first.
 */
#include "model/DualStringList.h"

#include <algorithm>
#include <new>

#include "base/AsciiCase.h"

namespace tarnwall {

// Size counts this node and everything below it. It is right only after Update has run on the node
// since its children last changed.
struct TDualStringList::TNode {
  std::string Key;
  std::optional<std::string> Value;
  uint32_t Priority = 0;
  int Size = 1;
  TNodePtr Left, Right;
};

TDualStringList::TDualStringList() = default;

TDualStringList::~TDualStringList() { Clear(); }

// A missing child counts as 0, so a leaf's Size comes out as 1.
int TDualStringList::SizeOf(const TNode* Node) { return Node ? Node->Size : 0; }

void TDualStringList::Update(TNode& Node) { Node.Size = 1 + SizeOf(Node.Left.get()) + SizeOf(Node.Right.get()); }

// Every entry of Left must come before every entry of Right. The root with the higher Priority
// stays on top and the other tree is merged into its inner side, which keeps heap order. On equal
// priorities Right stays on top.
TDualStringList::TNodePtr TDualStringList::Merge(TNodePtr Left, TNodePtr Right) {
  if (!Left) return Right;
  if (!Right) return Left;
  if (Left->Priority > Right->Priority) {
    Left->Right = Merge(std::move(Left->Right), std::move(Right));
    Update(*Left);
    return Left;
  }
  Right->Left = Merge(std::move(Left), std::move(Right->Left));
  Update(*Right);
  return Right;
}

// Count 0 puts everything in Right, and a Count of the tree's size or more puts everything in
// Left. Example: for A B C D with root C and Count 2, the walk goes left, because 2 <= 2. All of A
// B goes to Left, and C with D becomes Right.
void TDualStringList::Split(TNodePtr Tree, int Count, TNodePtr& Left, TNodePtr& Right) {
  if (!Tree) {
    Left.reset();
    Right.reset();
    return;
  }
  const int leftSize = SizeOf(Tree->Left.get());
  if (Count <= leftSize) {
    TNodePtr inner;
    Split(std::move(Tree->Left), Count, Left, inner);
    Tree->Left = std::move(inner);
    Update(*Tree);
    Right = std::move(Tree);
  } else {
    TNodePtr inner;
    // The left subtree and this node both go to Left, so the count still needed on the right drops
    // by leftSize + 1.
    Split(std::move(Tree->Right), Count - leftSize - 1, inner, Right);
    Tree->Right = std::move(inner);
    Update(*Tree);
    Left = std::move(Tree);
  }
}

// Appends the nodes in list order, each detached with Size reset to 1. The right child is taken
// out before the push moves Tree away.
void TDualStringList::Flatten(TNodePtr Tree, std::vector<TNodePtr>& Out) {
  if (!Tree) return;
  Flatten(std::move(Tree->Left), Out);
  TNodePtr right = std::move(Tree->Right);
  Tree->Size = 1;
  Out.push_back(std::move(Tree));
  Flatten(std::move(right), Out);
}

// Each call advances seed_, so two lists built by the same calls get trees of the same shape.
uint32_t TDualStringList::NextPriority() {
  // splitmix64: cheap, and a fixed seed keeps runs reproducible.
  uint64_t z = (seed_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

int TDualStringList::Count() const { return SizeOf(root_.get()); }

void TDualStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
}

// Index is turned into a rank inside the current subtree on each step down. After CheckIndex the
// loop always ends on a node.
const TDualStringList::TNode& TDualStringList::NodeAt(int Index) const {
  CheckIndex(Index);
  const TNode* node = root_.get();
  for (;;) {
    const int leftSize = SizeOf(node->Left.get());
    if (Index < leftSize) {
      node = node->Left.get();
    } else if (Index == leftSize) {
      return *node;
    } else {
      Index -= leftSize + 1;
      node = node->Right.get();
    }
  }
}

// Each step to the right adds the node and its whole left subtree to the count. Example: for keys
// "A" "B" "D" and Key "c", A and B sort before it and D does not, so the result is 2.
int TDualStringList::LowerBound(const std::string& Key) const {
  int before = 0;
  for (const TNode* node = root_.get(); node != nullptr;) {
    if (CompareText(node->Key, Key) < 0) {
      before += SizeOf(node->Left.get()) + 1;
      node = node->Right.get();
    } else {
      node = node->Left.get();
    }
  }
  return before;
}

// An unsorted list appends at Count. A sorted list that already holds the key returns the existing
// index and drops Value. Everything that allocates is done before root_ is split, so a failure
// there leaves the tree whole.
int TDualStringList::Insert(const std::string& Key, std::optional<std::string> Value) {
  int index = Count();
  if (sorted_) {
    index = LowerBound(Key);
    if (index < Count() && SameText(NodeAt(index).Key, Key)) return index;
  }
  auto node = std::make_unique<TNode>();
  node->Key = Key;
  node->Value = std::move(Value);
  node->Priority = NextPriority();
  TNodePtr left, right;
  Split(std::move(root_), index, left, right);
  root_ = Merge(Merge(std::move(left), std::move(node)), std::move(right));
  return index;
}

// Only the copy of Value is guarded; a failure to allocate inside Insert is not turned into
// EAssertionFailed.
int TDualStringList::Add(const std::string& Key, const std::string& Value) {
  std::optional<std::string> copy;
  try {
    copy = Value;
  } catch (const std::bad_alloc&) {
    throw EAssertionFailed("Unable to allocate string storage", "UDualStringList");
  }
  return Insert(Key, std::move(copy));
}

int TDualStringList::AddKey(const std::string& Key) { return Insert(Key, std::nullopt); }

int TDualStringList::IndexOf(const std::string& Key) const {
  if (sorted_) {
    const int index = LowerBound(Key);
    return index < Count() && SameText(NodeAt(index).Key, Key) ? index : -1;
  }
  // In-order walk with an explicit stack; the first equal key wins.
  std::vector<const TNode*> stack;
  int index = 0;
  const TNode* node = root_.get();
  while (node != nullptr || !stack.empty()) {
    while (node != nullptr) {
      stack.push_back(node);
      node = node->Left.get();
    }
    node = stack.back();
    stack.pop_back();
    if (SameText(node->Key, Key)) return index;
    ++index;
    node = node->Right.get();
  }
  return -1;
}

// A key that is missing gives "<no mapping>", and a key stored without a value gives an empty
// string.
std::string TDualStringList::Lookup(const std::string& Key) const {
  const int index = IndexOf(Key);
  if (index < 0) return "<no mapping>";
  const std::string* value = Values(index);
  return value ? *value : std::string();
}

// The first split separates the entries before Index, and the second takes one entry off the front
// of the rest. That entry is destroyed when it goes out of scope.
void TDualStringList::Delete(int Index) {
  CheckIndex(Index);
  TNodePtr left, middle, right;
  Split(std::move(root_), Index, left, middle);
  TNodePtr entry;
  Split(std::move(middle), 1, entry, right);
  root_ = Merge(std::move(left), std::move(right));
}

// The moved-from root_ is left null, and the nodes are destroyed one by one when the vector goes
// out of scope.
void TDualStringList::Clear() {
  // Flattening first keeps destruction free of deep recursion.
  std::vector<TNodePtr> nodes;
  Flatten(std::move(root_), nodes);
}

// stable_sort keeps keys that compare equal in their earlier order. Each node is then merged onto
// the right end with the priority it already had. Keys that compare equal are all kept.
void TDualStringList::SetSorted(bool Value) {
  if (Value == sorted_) return;
  sorted_ = Value;
  if (!sorted_) return;
  std::vector<TNodePtr> nodes;
  nodes.reserve(static_cast<size_t>(Count()));
  Flatten(std::move(root_), nodes);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const TNodePtr& a, const TNodePtr& b) { return CompareText(a->Key, b->Key) < 0; });
  for (TNodePtr& node : nodes) root_ = Merge(std::move(root_), std::move(node));
}

const std::string& TDualStringList::Keys(int Index) const { return NodeAt(Index).Key; }

const std::string* TDualStringList::Values(int Index) const {
  const TNode& node = NodeAt(Index);
  return node.Value ? &*node.Value : nullptr;
}

// Each Keys call walks the tree, so the copy takes O(n log n) time.
void TDualStringList::AssignTo(std::vector<std::string>& Dest) const {
  Dest.clear();
  Dest.reserve(static_cast<size_t>(Count()));
  for (int i = 0; i < Count(); ++i) Dest.push_back(Keys(i));
}

void TDualStringList::AssignTo(TPersistent& Dest) const { TPersistent::AssignTo(Dest); }

} // namespace tarnwall
