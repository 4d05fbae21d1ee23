// Feeds arbitrary bytes to the component-stream reader: as a component into
// an object with a property of every kind, as a collection, as a lone value
// and to the text rendering. Anything but EReadError (or a sanitizer report)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/ComponentStream.h"

namespace {

using namespace tarnwall;

// Three values whose names the E property lists, so the enumeration reader has a real name table
// to match stream text against.
enum TKind { kA, kB, kC };

// A nested persistent object; TTarget and TRow each hold one so a stream can reach Object
// properties.
class TInner : public TPersistent {
public:
  const char* ClassName() const override { return "TInner"; }
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::Integer<TInner>("N", &TInner::N, 0),
        prop::Float<TInner>("F", &TInner::F),
    };
    return props;
  }
  int N = 0;
  double F = 0;
};

// Declared ahead because TTarget owns a collection of TRow before TRow is defined.
class TRow;

// The object every component pass reads into: one property of each kind in Properties, plus the
// defined binary property Data.
class TTarget : public TComponent {
public:
  TTarget();
  const char* ClassName() const override { return "TTarget"; }
  const TPropList& Properties() const override;
  // Data is written as raw bytes and read back with ReadBinary; the third lambda stores it only
  // when non-empty, so an empty Data writes nothing.
  TDefinedPropList DefinedProperties() const override {
    return {{"Data",
             [](const TPersistent& p, TWriter& w) {
               const TBytes& d = static_cast<const TTarget&>(p).Data;
               w.WriteBinary(d.data(), d.size());
             },
             [](TPersistent& p, TReader& r) { static_cast<TTarget&>(p).Data = r.ReadBinary(); },
             [](const TPersistent& p) { return !static_cast<const TTarget&>(p).Data.empty(); }}};
  }

  int I = 0;
  bool B = false;
  TKind E = kA;
  unsigned S = 0;
  std::string Str;
  double D = 0;
  TInner Inner;
  std::unique_ptr<TOwnedCollection<TRow>> Rows;
  // Hidden is NotStored and Fixed ReadOnly in Properties, so a stream naming either goes through
  // those flags.
  std::string Hidden;
  int Fixed = 0;
  TBytes Data;
};

// A collection item with a string, an object and a child collection of its own rows.
class TRow : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TRow"; }
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::String<TRow>("Text", &TRow::Text),
        prop::Object<TRow>("Sub", TPropKind::Object, [](TRow& r) { return &r.Sub; }),
        prop::Object<TRow>("Children", TPropKind::Collection, [](TRow& r) { return r.Children.get(); }),
    };
    return props;
  }
  std::string Text;
  TInner Sub;
  // Items nest: a garbled stream can try to go arbitrarily deep.
  std::unique_ptr<TOwnedCollection<TRow>> Children = std::make_unique<TOwnedCollection<TRow>>("TRow", this);
};

// Rows gets the item class name "TRow" and this target as its owner.
TTarget::TTarget() : Rows(std::make_unique<TOwnedCollection<TRow>>("TRow", this)) {}

// A function-local static, built on first call and shared by every TTarget.
const TPropList& TTarget::Properties() const {
  static const TPropList props{
      prop::Integer<TTarget>("I", &TTarget::I, 0),
      prop::Boolean<TTarget>("B", &TTarget::B, false),
      prop::Enumeration<TTarget, TKind>("E", &TTarget::E, {"kA", "kB", "kC"}, kA),
      prop::Set<TTarget, unsigned>("S", &TTarget::S, {"s0", "s1", "s2", "s3"}, 0u),
      prop::String<TTarget>("Str", &TTarget::Str),
      prop::Float<TTarget>("D", &TTarget::D),
      prop::Object<TTarget>("Inner", TPropKind::Object, [](TTarget& t) { return &t.Inner; }),
      prop::Object<TTarget>("Rows", TPropKind::Collection, [](TTarget& t) { return t.Rows.get(); }),
      prop::NotStored(prop::String<TTarget>("Hidden", &TTarget::Hidden)),
      prop::ReadOnly(prop::Integer<TTarget>("Fixed", &TTarget::Fixed)),
  };
  return props;
}

// Runs f and swallows EReadError, the expected result of bad bytes; any other std::exception is
// printed and aborts so the fuzzer records it.
template <class F> void ExpectOnlyReadErrors(F&& f) {
  try {
    f();
  } catch (const EReadError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
}

} // namespace

// Five independent passes over the same bytes, each with a fresh reader and target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  ExpectOnlyReadErrors([&] {
    TTarget t;
    TReader r(Data, Size);
    r.ReadComponent(t);
    // What was read must write again and read back to the same bytes.
    TWriter w;
    w.WriteComponent(t, t.ClassName(), t.Name);
    TTarget again;
    TReader(w.Data()).ReadComponent(again);
    TWriter w2;
    w2.WriteComponent(again, again.ClassName(), again.Name);
    // w is compared with w2, not with Data, so inputs the writer would encode differently still
    // pass.
    if (w.Data() != w2.Data()) {
      std::fprintf(stderr, "stream does not read back to the same bytes\n");
      std::abort();
    }
  });
  ExpectOnlyReadErrors([&] {
    TTarget t;
    // The raw bytes as a collection straight into Rows, without a component header.
    TReader(Data, Size).ReadCollection(*t.Rows);
  });
  ExpectOnlyReadErrors([&] { TReader(Data, Size).SkipValue(); });
  ExpectOnlyReadErrors([&] { TReader(Data, Size).SkipComponentStream(); });
  // The text rendering's result is discarded; only whether it throws matters.
  ExpectOnlyReadErrors([&] { (void)StreamToText(Data, Size); });
  return 0;
}
