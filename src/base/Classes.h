// The persistent object model: TPersistent, TComponent, TCollection and
// TCollectionItem.
//
// A TCollection owns its items. Items are created by the collection (Add), so
// that a collection always creates items of its own item class; an item's ID
// is handed out at insertion from the collection's ascending counter, is never
// stored and never reused within the life of the collection.
//
// Not thread-safe: a collection and its items belong to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/Published.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(ECollectionError, Exception);

class TPersistent {
public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;
  virtual ~TPersistent() = default;

  virtual const char* ClassName() const { return "TPersistent"; }

  // Copies the contents of Source into this object. The default asks Source
  // to AssignTo this object, which fails with "Cannot assign a X to a Y".
  virtual void Assign(const TPersistent* Source);

  // Published properties in declaration order, base class first.
  virtual const TPropList& Properties() const;
  // Values the class streams itself, written after the published properties.
  virtual TDefinedPropList DefinedProperties() const { return {}; }

protected:
  virtual void AssignTo(TPersistent& Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

class TComponent : public TPersistent {
public:
  const char* ClassName() const override { return "TComponent"; }
  std::string Name;
};

class TCollection;

class TCollectionItem : public TPersistent {
public:
  explicit TCollectionItem(TCollection* Collection) : collection_(Collection) {}
  const char* ClassName() const override { return "TCollectionItem"; }

  TCollection* Collection() const { return collection_; }
  int ID() const { return id_; }
  int Index() const;

private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = -1;
};

class TCollection : public TPersistent {
public:
  using ItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;

  // ItemClassName is what Assign errors and stream dumps name the items.
  TCollection(ItemFactory Factory, std::string ItemClassName, TPersistent* Owner = nullptr);
  ~TCollection() override;
  const char* ClassName() const override { return "TCollection"; }

  // Creates an item of the collection's item class and appends it.
  TCollectionItem* Add();
  // Inserts a new item at Index (0..Count).
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  // Removes and frees Item, which must belong to this collection.
  void Remove(TCollectionItem* Item);
  void Clear();
  // Moves the item at CurIndex to NewIndex.
  void Move(int CurIndex, int NewIndex);

  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* GetItem(int Index) const;
  TCollectionItem* FindItemID(int ID) const;
  int IndexOf(const TCollectionItem* Item) const;
  int NextID() const { return nextId_; }

  const std::string& ItemClassName() const { return itemClassName_; }
  TPersistent* Owner() const { return owner_; }

  // Clears this collection and adds a copy (Assign) of each item of Source.
  void Assign(const TPersistent* Source) override;

private:
  ItemFactory factory_;
  std::string itemClassName_;
  TPersistent* owner_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int nextId_ = 0;
};

// A collection whose items are of class T (constructed as T(TCollection*)).
template <class T> class TOwnedCollection : public TCollection {
public:
  explicit TOwnedCollection(const char* ItemClassName, TPersistent* Owner = nullptr)
      : TCollection([](TCollection* c) { return std::make_unique<T>(c); }, ItemClassName, Owner) {}

  T* Add() { return static_cast<T*>(TCollection::Add()); }
  T* Insert(int Index) { return static_cast<T*>(TCollection::Insert(Index)); }
  T* Items(int Index) const { return static_cast<T*>(GetItem(Index)); }
  T* FindItemID(int ID) const { return static_cast<T*>(TCollection::FindItemID(ID)); }
};

} // namespace tarnwall
