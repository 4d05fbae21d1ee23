// Published-property tables.
//
// Every persistent class describes its published properties once, in
// declaration order (base class first), in a TPropList. The component-stream
// writer and reader work only from these tables, so adding a stored property
// is one line in the class's table.
//
// Rules the writer applies (see the stream code): a property without a setter
// is read-only and never written; Stored == false is never written (but is
// still accepted when reading, if it has a setter); an ordinal, Boolean or set
// equal to its declared Default is skipped; an empty string and a zero float
// are skipped; an Object property is flattened with dotted names; a Collection
// is always written.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwall {

class TPersistent;
class TWriter;
class TReader;

enum class TPropKind {
  Integer,     // 32-bit signed
  Enumeration, // ordinal with member names
  Boolean,
  Set, // bit mask over member names (bit n = member n)
  String,
  Float,      // doubles and TDateTime, streamed as 80-bit extended
  Object,     // owned sub-object, flattened with dotted names
  Collection, // owned TCollection
};

struct TPropInfo {
  std::string Name;
  TPropKind Kind = TPropKind::Integer;
  std::vector<std::string> Members; // Enumeration / Set member names, ordinal order
  std::optional<int64_t> Default;   // declared default; none: always written
  bool Stored = true;               // false: never written
  // String: written also when empty. For strings whose constructor sets a
  // non-empty value, so that an empty value survives a write and a read.
  bool StoreEmpty = false;

  std::function<int64_t(const TPersistent&)> GetOrdinal;
  std::function<void(TPersistent&, int64_t)> SetOrdinal;
  std::function<std::string(const TPersistent&)> GetString;
  std::function<void(TPersistent&, const std::string&)> SetString;
  std::function<double(const TPersistent&)> GetFloat;
  std::function<void(TPersistent&, double)> SetFloat;
  std::function<TPersistent*(TPersistent&)> GetObject; // Object and Collection

  bool HasSetter() const {
    switch (Kind) {
    case TPropKind::String:
      return static_cast<bool>(SetString);
    case TPropKind::Float:
      return static_cast<bool>(SetFloat);
    case TPropKind::Object:
    case TPropKind::Collection:
      return static_cast<bool>(GetObject);
    default:
      return static_cast<bool>(SetOrdinal);
    }
  }
  bool HasGetter() const {
    switch (Kind) {
    case TPropKind::String:
      return static_cast<bool>(GetString);
    case TPropKind::Float:
      return static_cast<bool>(GetFloat);
    case TPropKind::Object:
    case TPropKind::Collection:
      return static_cast<bool>(GetObject);
    default:
      return static_cast<bool>(GetOrdinal);
    }
  }
};

using TPropList = std::vector<TPropInfo>;

// A stored value that a class writes and reads itself, after its published
// properties (the activity log's entry tree, for example). Write puts exactly
// one value (tag and data) on the writer; Read takes exactly one. The list must
// not depend on the instance's state, since the reader looks names up in it on
// a fresh instance; HasData decides per instance whether the value is written
// (empty: always).
struct TDefinedProp {
  std::string Name;
  std::function<void(const TPersistent&, TWriter&)> Write;
  std::function<void(TPersistent&, TReader&)> Read;
  std::function<bool(const TPersistent&)> HasData;
};
using TDefinedPropList = std::vector<TDefinedProp>;

// Builders for table entries over data members of class C. Each returns a
// TPropInfo that the class's table lists; chain .Default/.Stored by hand where
// the class declares them, or use the overloads that take a default.
namespace prop {

template <class C> const C& As(const TPersistent& p) { return static_cast<const C&>(p); }
template <class C> C& As(TPersistent& p) { return static_cast<C&>(p); }

template <class C> TPropInfo Integer(const char* name, int C::*field, std::optional<int64_t> def = {}) {
  TPropInfo p{name, TPropKind::Integer};
  p.Default = def;
  p.GetOrdinal = [field](const TPersistent& o) -> int64_t { return As<C>(o).*field; };
  p.SetOrdinal = [field](TPersistent& o, int64_t v) { As<C>(o).*field = static_cast<int>(v); };
  return p;
}

template <class C> TPropInfo Boolean(const char* name, bool C::*field, std::optional<bool> def = {}) {
  TPropInfo p{name, TPropKind::Boolean};
  if (def) p.Default = *def ? 1 : 0;
  p.GetOrdinal = [field](const TPersistent& o) -> int64_t { return (As<C>(o).*field) ? 1 : 0; };
  p.SetOrdinal = [field](TPersistent& o, int64_t v) { As<C>(o).*field = v != 0; };
  return p;
}

template <class C, class E>
TPropInfo Enumeration(const char* name, E C::*field, std::vector<std::string> members, std::optional<E> def = {}) {
  static_assert(std::is_enum_v<E>);
  TPropInfo p{name, TPropKind::Enumeration, std::move(members)};
  if (def) p.Default = static_cast<int64_t>(*def);
  p.GetOrdinal = [field](const TPersistent& o) -> int64_t { return static_cast<int64_t>(As<C>(o).*field); };
  p.SetOrdinal = [field](TPersistent& o, int64_t v) { As<C>(o).*field = static_cast<E>(v); };
  return p;
}

// A set stored in an unsigned bit mask field (bit n set = member n present).
template <class C, class M>
TPropInfo Set(const char* name, M C::*field, std::vector<std::string> members, std::optional<M> def = {}) {
  static_assert(std::is_unsigned_v<M>);
  TPropInfo p{name, TPropKind::Set, std::move(members)};
  if (def) p.Default = static_cast<int64_t>(*def);
  p.GetOrdinal = [field](const TPersistent& o) -> int64_t { return static_cast<int64_t>(As<C>(o).*field); };
  p.SetOrdinal = [field](TPersistent& o, int64_t v) { As<C>(o).*field = static_cast<M>(v); };
  return p;
}

template <class C> TPropInfo String(const char* name, std::string C::*field) {
  TPropInfo p{name, TPropKind::String};
  p.GetString = [field](const TPersistent& o) { return As<C>(o).*field; };
  p.SetString = [field](TPersistent& o, const std::string& v) { As<C>(o).*field = v; };
  return p;
}

// A string read through a member function and, if Set is given, written
// through one (without Set the property is read-only).
template <class C>
TPropInfo String(const char* name, std::string (C::*get)() const, void (C::*set)(const std::string&) = nullptr) {
  TPropInfo p{name, TPropKind::String};
  p.GetString = [get](const TPersistent& o) { return (As<C>(o).*get)(); };
  if (set) p.SetString = [set](TPersistent& o, const std::string& v) { (As<C>(o).*set)(v); };
  return p;
}

template <class C> TPropInfo Float(const char* name, double C::*field) {
  TPropInfo p{name, TPropKind::Float};
  p.GetFloat = [field](const TPersistent& o) { return As<C>(o).*field; };
  p.SetFloat = [field](TPersistent& o, double v) { As<C>(o).*field = v; };
  return p;
}

// An owned sub-object or collection reached through an accessor.
template <class C, class Getter> TPropInfo Object(const char* name, TPropKind kind, Getter get) {
  TPropInfo p{name, kind};
  p.GetObject = [get](TPersistent& o) -> TPersistent* { return get(As<C>(o)); };
  return p;
}

// Marks a property read-only: the writer never writes it, the reader rejects it.
inline TPropInfo ReadOnly(TPropInfo p) {
  p.SetOrdinal = nullptr;
  p.SetString = nullptr;
  p.SetFloat = nullptr;
  return p;
}

// Marks a string property as written also when empty.
inline TPropInfo StoreEmpty(TPropInfo p) {
  p.StoreEmpty = true;
  return p;
}

// Marks a property never stored (write-only or "stored False").
inline TPropInfo NotStored(TPropInfo p) {
  p.Stored = false;
  return p;
}

} // namespace prop

// Concatenates a base class's table with the entries a derived class adds.
inline TPropList ExtendProps(const TPropList& base, std::initializer_list<TPropInfo> added) {
  TPropList all = base;
  all.insert(all.end(), added.begin(), added.end());
  return all;
}

} // namespace tarnwall
