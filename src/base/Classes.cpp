/*
 * Implements copying for the persistent model and the owning collection. Items are created only
 * through the collection's factory in Insert, which also stamps the collection pointer and the
 * next ID. Delete, Remove, Clear and the destructor all free items through Delete. Assign on a
 * collection rebuilds it item by item through each item's own Assign.
 */
#include "base/Classes.h"

#include <algorithm>

namespace tarnwall {

void TPersistent::Assign(const TPersistent* Source) {
  // AssignError is noreturn and throws, so a null Source never reaches the call below.
  if (Source == nullptr) AssignError(nullptr);
  Source->AssignTo(*this);
}

// Reached when neither side knows how to copy; the error names this object as the source and Dest
// as the target.
void TPersistent::AssignTo(TPersistent& Dest) const { Dest.AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
  throw EConvertError(std::string("Cannot assign a ") + (Source ? Source->ClassName() : "nil") + " to a " +
                      ClassName());
}

const TPropList& TPersistent::Properties() const {
  // One shared empty list for classes that publish nothing.
  static const TPropList none;
  return none;
}

int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

TCollection::TCollection(ItemFactory Factory, std::string ItemClassName, TPersistent* Owner)
    : factory_(std::move(Factory)), itemClassName_(std::move(ItemClassName)), owner_(Owner) {}

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int Index) {
  // Index may equal Count, which appends.
  if (Index < 0 || Index > Count()) throw ECollectionError("List index out of bounds (" + std::to_string(Index) + ")");
  std::unique_ptr<TCollectionItem> item = factory_(this);
  Assert(item != nullptr, "Collection item factory returned nothing", "Classes");
  item->collection_ = this;
  // The counter only grows, so an ID freed by Delete is not handed out again.
  item->id_ = nextId_++;
  TCollectionItem* raw = item.get();
  items_.insert(items_.begin() + Index, std::move(item));
  return raw;
}

void TCollection::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw ECollectionError("List index out of bounds (" + std::to_string(Index) + ")");
  // Detach first so that the item's destructor sees a consistent collection.
  std::unique_ptr<TCollectionItem> item = std::move(items_[Index]);
  items_.erase(items_.begin() + Index);
  // The unique_ptr frees the item when the method returns, after the item has left items_ and lost
  // its collection pointer.
  item->collection_ = nullptr;
}

void TCollection::Remove(TCollectionItem* Item) {
  int index = IndexOf(Item);
  Assert(index >= 0, "Item does not belong to this collection", "Classes");
  Delete(index);
}

void TCollection::Clear() {
  while (!items_.empty()) Delete(Count() - 1);
}

// NewIndex is the position after removal: Move(0, 2) on a, b, c gives b, c, a. Both indexes must
// lie in 0..Count-1.
void TCollection::Move(int CurIndex, int NewIndex) {
  if (CurIndex < 0 || CurIndex >= Count() || NewIndex < 0 || NewIndex >= Count())
    throw ECollectionError("List index out of bounds (" + std::to_string(CurIndex) + ")");
  std::unique_ptr<TCollectionItem> item = std::move(items_[CurIndex]);
  items_.erase(items_.begin() + CurIndex);
  items_.insert(items_.begin() + NewIndex, std::move(item));
}

TCollectionItem* TCollection::GetItem(int Index) const {
  if (Index < 0 || Index >= Count()) throw ECollectionError("List index out of bounds (" + std::to_string(Index) + ")");
  return items_[Index].get();
}

// Linear search by ID; returns null when no item has the ID, including the IDs of deleted items.
TCollectionItem* TCollection::FindItemID(int ID) const {
  for (const auto& item : items_)
    if (item->id_ == ID) return item.get();
  return nullptr;
}

int TCollection::IndexOf(const TCollectionItem* Item) const {
  auto it = std::find_if(items_.begin(), items_.end(), [Item](const auto& p) { return p.get() == Item; });
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TCollection::Assign(const TPersistent* Source) {
  // Anything other than a collection goes to the default path, which ends in the "Cannot assign"
  // error unless Source's AssignTo handles a collection.
  const auto* source = dynamic_cast<const TCollection*>(Source);
  if (source == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Self-assignment is skipped because Clear would otherwise empty the source before copying.
  if (source == this) return;
  Clear();
  // The copies get new IDs from this collection's counter; IDs are not copied.
  for (int i = 0; i < source->Count(); ++i) Add()->Assign(source->GetItem(i));
}

} // namespace tarnwall
