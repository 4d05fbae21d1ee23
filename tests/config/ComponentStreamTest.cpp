/*
 * Tests the binary component stream: the byte layout TWriter produces, reading it back through
 * TReader, and the conversions between stream and text. TSample publishes one property of every
 * kind, including a nested object, a collection, a never-stored write-only string, a read-only
 * integer and a defined binary property. Fill sets each one away from its default, so each tag
 * appears in the written bytes. Hand-built byte vectors pin the exact format, and corrupt,
 * truncated and deeply nested input must fail with EReadError. The text tests check that
 * StreamToText and TextToStream invert each other and that malformed text names its line.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "config/ComponentStream.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::Hex;

// Narrows each int to a byte so byte vectors can be written as plain lists.
TBytes Bytes(std::initializer_list<int> values) {
  TBytes b;
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Appends a length-prefixed name to b.
void Name(TBytes& b, std::string_view s) {
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// --- A small class family with one property of every kind ---------------------

enum TKind { kAlpha, kBeta, kGamma };

// Clears the string getter so the property can be set by the reader but never read for writing.
TPropInfo WriteOnly(TPropInfo p) {
  p.GetString = nullptr;
  return p;
}

class TDeep : public TPersistent {
public:
  const char* ClassName() const override { return "TDeep"; }
  const TPropList& Properties() const override {
    static const TPropList props{prop::Integer<TDeep>("X", &TDeep::X, 0)};
    return props;
  }
  int X = 0;
};

class TSub : public TPersistent {
public:
  const char* ClassName() const override { return "TSub"; }
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::Boolean<TSub>("On", &TSub::On, true),
        prop::String<TSub>("Label", &TSub::Label),
        prop::Object<TSub>("Deep", TPropKind::Object, [](TSub& s) { return &s.Deep; }),
    };
    return props;
  }
  bool On = true;
  std::string Label;
  TDeep Deep;
};

class TLine : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TLine"; }
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::String<TLine>("Text", &TLine::Text),
        prop::Integer<TLine>("Num", &TLine::Num, 0),
    };
    return props;
  }
  std::string Text;
  int Num = 0;
};

class TSample : public TComponent {
public:
  const char* ClassName() const override { return "TSample"; }
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::Integer<TSample>("Count", &TSample::Count, 5),
        prop::Integer<TSample>("Big", &TSample::Big),
        prop::Boolean<TSample>("Flag", &TSample::Flag, true),
        prop::Boolean<TSample>("Plain", &TSample::Plain),
        prop::Enumeration<TSample, TKind>("Kind", &TSample::Kind, {"kAlpha", "kBeta", "kGamma"}, kAlpha),
        prop::Set<TSample, unsigned>("Days", &TSample::Days, {"dMon", "dTue", "dWed"}, 0u),
        prop::String<TSample>("Text", &TSample::Text),
        prop::Float<TSample>("When", &TSample::When),
        prop::Object<TSample>("Sub", TPropKind::Object, [](TSample& s) { return &s.Sub; }),
        prop::Object<TSample>("Lines", TPropKind::Collection, [](TSample& s) { return &s.Lines; }),
        WriteOnly(prop::NotStored(prop::String<TSample>("Password", &TSample::Password))),
        prop::ReadOnly(prop::Integer<TSample>("Computed", &TSample::Computed)),
    };
    return props;
  }
  // Blob is a defined property with its own writer and reader, and it is written only when the
  // predicate finds it non-empty.
  TDefinedPropList DefinedProperties() const override {
    return {{"Blob",
             [](const TPersistent& p, TWriter& w) {
               const auto& s = static_cast<const TSample&>(p);
               w.WriteBinary(s.Blob.data(), s.Blob.size());
             },
             [](TPersistent& p, TReader& r) { static_cast<TSample&>(p).Blob = r.ReadBinary(); },
             [](const TPersistent& p) { return !static_cast<const TSample&>(p).Blob.empty(); }}};
  }

  int Count = 5;
  int Big = 0;
  bool Flag = true;
  bool Plain = false;
  TKind Kind = kAlpha;
  unsigned Days = 0;
  std::string Text;
  double When = 0;
  TSub Sub;
  // Passing this makes the sample the collection's owner.
  TOwnedCollection<TLine> Lines{"TLine", this};
  std::string Password;
  int Computed = 42;
  TBytes Blob;
};

// Moves every property off its default, including the not-stored Password and the read-only
// Computed, so the tests can show those two are still not written.
void Fill(TSample& s) {
  s.Count = 300;
  s.Big = -70000;
  s.Flag = false;
  s.Plain = true;
  s.Kind = kGamma;
  s.Days = 0b101;
  s.Text = std::string(300, 'x');
  s.When = 46003.375;
  s.Sub.On = false;
  s.Sub.Label = "it's";
  s.Sub.Deep.X = -2;
  s.Lines.Add()->Text = "one";
  TLine* two = s.Lines.Add();
  two->Num = 7;
  s.Password = "never written";
  s.Computed = 1;
  s.Blob = {0, 1, 2, 255};
}

TBytes WriteSample(const TSample& s) {
  TWriter w;
  // A stream is the signature, the class name, the component name, the properties and then two end
  // markers.
  w.WriteComponent(s, s.ClassName(), s.Name);
  return w.Take();
}

// Only properties that differ from their declared default are written: Big has no default and is
// written as tag 2 with 0, Plain false as tag 8, and the empty Lines collection as 14 then 0.
// Count, Flag, Kind and the empty strings match their defaults and are left out.
TEST(ComponentStream, FreshObjectWritesOnlyPropertiesWithoutDefaults) {
  TSample s;
  TBytes expected{'T', 'P', 'F', '0'};
  Name(expected, "TSample");
  // An empty name is written as a zero length byte.
  expected.push_back(0); // unnamed
  Name(expected, "Big");
  expected.insert(expected.end(), {2, 0});
  Name(expected, "Plain");
  expected.push_back(8);
  Name(expected, "Lines");
  expected.insert(expected.end(), {14, 0});
  // The first 0 ends the property list and the second ends the list of child components.
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(Hex(WriteSample(s)), Hex(expected));
}

TEST(ComponentStream, EveryKindIsWrittenExactly) {
  TSample s;
  Fill(s);
  s.Name = "Main";
  TBytes e{'T', 'P', 'F', '0'};
  Name(e, "TSample");
  Name(e, "Main");
  Name(e, "Count");
  // 300 does not fit in one signed byte, so it takes tag 3 and two little-endian bytes: 0x012c is
  // 300.
  e.insert(e.end(), {3, 0x2c, 0x01});
  Name(e, "Big");
  // -70000 needs four bytes: tag 4, then its little-endian two's complement.
  e.insert(e.end(), {4, 0x90, 0xee, 0xfe, 0xff});
  Name(e, "Flag");
  e.push_back(8);
  Name(e, "Plain");
  // Booleans are bare tags: 8 for false, 9 for true.
  e.push_back(9);
  Name(e, "Kind");
  // An enumeration is tag 7 and then its value's name.
  e.push_back(7);
  Name(e, "kGamma");
  Name(e, "Days");
  // Sets are tag 11, then the name of each member bit and a 0 terminator: bits 0 and 2 of 0b101
  // give dMon and dWed.
  e.push_back(11);
  Name(e, "dMon");
  Name(e, "dWed");
  e.push_back(0);
  Name(e, "Text");
  // 300 characters exceed the short form, so tag 12 carries a four-byte length.
  e.insert(e.end(), {12, 0x2c, 0x01, 0, 0});
  e.insert(e.end(), 300, 'x');
  Name(e, "When");
  e.insert(e.end(), {5, 0, 0, 0, 0, 0, 0x60, 0xb3, 0xb3, 0x0e, 0x40});
  // Properties of a nested object are written flat under dotted names.
  Name(e, "Sub.On");
  e.push_back(8);
  Name(e, "Sub.Label");
  e.push_back(6);
  Name(e, "it's");
  Name(e, "Sub.Deep.X");
  e.insert(e.end(), {2, 0xfe});
  Name(e, "Lines");
  // Within a collection, each item opens with 1 and closes with 0, and a final 0 ends the
  // collection.
  e.insert(e.end(), {14, 1});
  Name(e, "Text");
  e.push_back(6);
  Name(e, "one");
  e.insert(e.end(), {0, 1});
  Name(e, "Num");
  e.insert(e.end(), {2, 7, 0, 0});
  Name(e, "Blob");
  // Binary is tag 10, a four-byte length and the raw bytes; Password and Computed never appear.
  e.insert(e.end(), {10, 4, 0, 0, 0, 0, 1, 2, 255});
  e.insert(e.end(), {0, 0});
  EXPECT_EQ(Hex(WriteSample(s)), Hex(e));
}

TEST(ComponentStream, RoundTripRestoresEveryKindAndWritesTheSameBytes) {
  TSample a;
  Fill(a);
  a.Name = "Main";
  const TBytes bytes = WriteSample(a);

  TSample b;
  // The stale line proves that reading a collection empties it first.
  b.Lines.Add()->Text = "stale";
  TReader r(bytes);
  r.ReadComponent(b);
  // The reader must consume exactly the bytes the writer produced.
  EXPECT_EQ(r.Position(), bytes.size());
  EXPECT_EQ(b.Name, "Main");
  EXPECT_EQ(b.Count, 300);
  EXPECT_EQ(b.Big, -70000);
  EXPECT_FALSE(b.Flag);
  EXPECT_TRUE(b.Plain);
  EXPECT_EQ(b.Kind, kGamma);
  EXPECT_EQ(b.Days, 0b101u);
  EXPECT_EQ(b.Text, std::string(300, 'x'));
  EXPECT_EQ(b.When, 46003.375);
  EXPECT_FALSE(b.Sub.On);
  EXPECT_EQ(b.Sub.Label, "it's");
  EXPECT_EQ(b.Sub.Deep.X, -2);
  ASSERT_EQ(b.Lines.Count(), 2);
  EXPECT_EQ(b.Lines.Items(0)->Text, "one");
  EXPECT_EQ(b.Lines.Items(1)->Num, 7);
  // Password was never written and Computed is read-only, so both keep what the constructor gave
  // them.
  EXPECT_EQ(b.Password, "");
  EXPECT_EQ(b.Computed, 42);
  EXPECT_EQ(b.Blob, a.Blob);
  EXPECT_EQ(Hex(WriteSample(b)), Hex(bytes));
}

// The reader leaves any property absent from the stream untouched, so defaults come from the
// constructor.
TEST(ComponentStream, OmittedDefaultsComeFromTheConstructor) {
  TSample fresh;
  const TBytes bytes = WriteSample(fresh);
  TSample b;
  TReader(bytes).ReadComponent(b);
  EXPECT_EQ(b.Count, 5);
  EXPECT_TRUE(b.Flag);
  EXPECT_TRUE(b.Sub.On);
  EXPECT_EQ(b.Kind, kAlpha);
}

TEST(ComponentStream, IntegersTakeTheSmallestTag) {
  struct Case {
    int64_t value;
    TBytes bytes;
  };
  // Each bound crosses a tag: one signed byte covers -128..127, two bytes cover -32768..32767,
  // otherwise four bytes.
  const Case cases[] = {
      {0, Bytes({2, 0})},
      {127, Bytes({2, 0x7f})},
      {-128, Bytes({2, 0x80})},
      {128, Bytes({3, 0x80, 0})},
      {-129, Bytes({3, 0x7f, 0xff})},
      {32767, Bytes({3, 0xff, 0x7f})},
      {-32768, Bytes({3, 0, 0x80})},
      {32768, Bytes({4, 0, 0x80, 0, 0})},
      {-32769, Bytes({4, 0xff, 0x7f, 0xff, 0xff})},
      {INT32_MAX, Bytes({4, 0xff, 0xff, 0xff, 0x7f})},
      {INT32_MIN, Bytes({4, 0, 0, 0, 0x80})},
  };
  for (const Case& c : cases) {
    TWriter w;
    w.WriteInteger(c.value);
    EXPECT_EQ(Hex(w.Data()), Hex(c.bytes)) << c.value;
    TReader r(w.Data());
    EXPECT_EQ(r.ReadInteger(), c.value);
  }
  TWriter w;
  // Values beyond 32 bits cannot be written.
  EXPECT_THROW(w.WriteInteger(int64_t{INT32_MAX} + 1), EWriteError);
}

TEST(ComponentStream, StringsUpTo255BytesAreShort) {
  for (size_t n : {size_t{0}, size_t{255}, size_t{256}, size_t{70000}}) {
    TWriter w;
    w.WriteString(std::string(n, 'a'));
    const TBytes& d = w.Data();
    // Up to 255 bytes a string is tag 6 plus a one-byte length (n+2 bytes); from 256 on it is tag
    // 12 plus a four-byte length (n+5).
    EXPECT_EQ(d[0], n <= 255 ? 6 : 12) << n;
    EXPECT_EQ(d.size(), n <= 255 ? n + 2 : n + 5) << n;
    TReader r(d);
    EXPECT_EQ(r.ReadString(), std::string(n, 'a'));
  }
}

// Compares bit patterns, so -0.0 and 0.0 count as different values.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(ComponentStream, ExtendedFloatsWidenAndReadBackExactly) {
  struct Case {
    double value;
    const char* extended; // little-endian hex, empty: only round-trip
  };
  const Case cases[] = {
      {0.0, "00000000000000000000"},
      {-0.0, "00000000000000000080"},
      {1.0, "0000000000000080ff3f"},
      {-2.0, "000000000000008000c0"},
      {46003.375, "000000000060b3b30e40"},
      {0.1, "00d0ccccccccccccfb3f"},
      {DBL_MIN, "0000000000000080013c"}, // smallest normal
      {std::numeric_limits<double>::denorm_min(), "0000000000000080cd3b"},
      {3 * std::numeric_limits<double>::denorm_min(), "00000000000000c0ce3b"},
      {DBL_MIN / 3, ""},
      {DBL_MAX, "00f8fffffffffffffe43"},
      {-1e300, ""},
      {std::numeric_limits<double>::infinity(), "0000000000000080ff7f"},
      {-std::numeric_limits<double>::infinity(), "0000000000000080ffff"},
  };
  for (const Case& c : cases) {
    uint8_t ext[10];
    DoubleToExtended(c.value, ext);
    // An empty expected string means only the round trip back to double is checked.
    if (*c.extended) {
      EXPECT_EQ(Hex(TBytes(ext, ext + 10)), c.extended) << c.value;
    }
    EXPECT_EQ(Bits(ExtendedToDouble(ext)), Bits(c.value)) << c.value;
  }
  uint8_t ext[10];
  DoubleToExtended(std::numeric_limits<double>::quiet_NaN(), ext);
  // NaN never compares equal, so only NaN-ness is checked.
  EXPECT_TRUE(std::isnan(ExtendedToDouble(ext)));
}

TEST(ComponentStream, WiderExtendedValuesRoundToNearestEven) {
  // Builds a ten-byte value from a 64-bit significand and a 16-bit sign-and-exponent word,
  // little-endian.
  auto ext = [](uint64_t mant, uint16_t se) {
    uint8_t b[10];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mant >> (8 * i));
    b[8] = static_cast<uint8_t>(se);
    b[9] = static_cast<uint8_t>(se >> 8);
    return ExtendedToDouble(b);
  };
  // The significand stores its leading bit explicitly at bit 63; a double keeps 53 bits, so the
  // low 11 bits are rounded away and 0x400 is exactly half an ulp.
  const uint64_t one = uint64_t{1} << 63;
  EXPECT_EQ(ext(one | 0x3FF, 0x3FFF), 1.0);                                    // below half an ulp
  EXPECT_EQ(ext(one | 0x400, 0x3FFF), 1.0);                                    // tie to even
  EXPECT_EQ(ext(one | 0xC00, 0x3FFF), 1.0 + 2 * DBL_EPSILON);                  // tie to even, upwards
  EXPECT_EQ(ext(one | 0x401, 0x3FFF), 1.0 + DBL_EPSILON);                      // above half
  EXPECT_EQ(ext(~uint64_t{0}, 0x3FFF), 2.0);                                   // carry into the exponent
  EXPECT_EQ(ext(one, 0x3FFF + 1024), std::numeric_limits<double>::infinity()); // overflow
  // An exponent 1100 below that of 1.0 lies past the smallest subnormal, so the result flushes to
  // zero.
  EXPECT_EQ(ext(one, 0x3FFF - 1100), 0.0);                                     // underflow
  // A significand of one half with exponent one higher still equals 1.0, even without its top bit
  // set.
  EXPECT_EQ(ext(one >> 1, 0x4000), 1.0);                                       // unnormal significand
}

TEST(ComponentStream, EmptyCollectionIsTag14ThenEnd) {
  TOwnedCollection<TLine> c("TLine");
  TWriter w;
  w.WriteCollection(c);
  EXPECT_EQ(Hex(w.Data()), "0e00");
}

TEST(ComponentStream, CollectionReaderSkipsItemIndexesAndEmptiesFirst) {
  // Each item here is preceded by an integer index, 0 and then 0x0110 in tag 3, which the reader
  // skips.
  TBytes b{14, 2, 0, 1};
  Name(b, "Text");
  b.push_back(6);
  Name(b, "a");
  b.insert(b.end(), {0, 3, 0x10, 0x01, 1, 0, 0});
  TOwnedCollection<TLine> c("TLine");
  c.Add()->Text = "old";
  TReader(b).ReadCollection(c);
  ASSERT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Items(0)->Text, "a");
  // The second item is empty because the collection was cleared before reading, not appended to.
  EXPECT_EQ(c.Items(1)->Text, "");
}

TEST(ComponentStream, ReaderRejectsWhatTheClassDoesNotPublish) {
  struct Case {
    std::string name;
    TBytes value;
    const char* message;
  };
  // The failing offset for Count is 19: four signature bytes, 1+7 for TSample, one for the empty
  // name and 1+5 for Count.
  const Case cases[] = {
      {"Colour", Bytes({2, 1}), "Error reading TSample.Colour: Property Colour does not exist in class TSample"},
      {"Sub.Deep.Y", Bytes({2, 1}), "Error reading TSample.Sub.Deep.Y: Property Y does not exist in class TDeep"},
      {"Text.X", Bytes({2, 1}), "Error reading TSample.Text.X: Property Text does not exist in class TSample"},
      {"Computed", Bytes({2, 1}), "Error reading TSample.Computed: Property Computed is read-only"},
      {"Kind", Bytes({7, 2, 'k', 'Z'}), "Error reading TSample.Kind: Invalid property value kZ"},
      {"Days", Bytes({11, 2, 'd', 'X', 0}), "Error reading TSample.Days: Invalid property value dX"},
      {"Count", Bytes({6, 1, 'x'}), "Invalid stream format: expected integer, found string at offset 19"},
  };
  // Each case puts a single property into an otherwise valid stream around an unnamed component.
  for (const Case& c : cases) {
    TBytes b{'T', 'P', 'F', '0'};
    Name(b, "TSample");
    b.push_back(0);
    Name(b, c.name);
    b.insert(b.end(), c.value.begin(), c.value.end());
    b.insert(b.end(), {0, 0});
    TSample s;
    try {
      TReader(b).ReadComponent(s);
      // Any exception other than EReadError escapes and fails the test.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(ComponentStream, NeverStoredPropertyWithSetterIsAcceptedAndNamesAreCaseBlind) {
  TBytes b{'T', 'P', 'F', '0'};
  Name(b, "TSample");
  b.push_back(0);
  // Password is not stored but has a setter, so the reader still accepts it.
  Name(b, "password");
  b.push_back(6);
  Name(b, "pw");
  Name(b, "KIND");
  b.push_back(7);
  Name(b, "KBETA");
  Name(b, "Flag");
  // A boolean given as an identifier is matched by name, whatever its case.
  b.push_back(7);
  Name(b, "False");
  b.insert(b.end(), {0, 0, 0xde, 0xad}); // trailing bytes are ignored
  TSample s;
  TReader(b).ReadComponent(s);
  EXPECT_EQ(s.Password, "pw");
  EXPECT_EQ(s.Kind, kBeta);
  EXPECT_FALSE(s.Flag);
}

TEST(ComponentStream, SignatureIsChecked) {
  TBytes b = WriteSample(TSample());
  // Changing the signature's last byte makes the whole stream unreadable.
  b[3] = '1';
  TSample s;
  EXPECT_THROW(TReader(b).ReadComponent(s), EReadError);
}

// Every prefix of a valid stream, and random corruptions of it, either read
// or fail with EReadError; the sanitizer build catches any stray access.
TEST(ComponentStream, TruncatedAndGarbledInputFailsCleanly) {
  // Every proper prefix is cut off before the final end marker, so each one must throw.
  TSample a;
  Fill(a);
  const TBytes good = WriteSample(a);
  for (size_t n = 0; n < good.size(); ++n) {
    const TBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    TSample s;
    EXPECT_THROW(TReader(cut.data(), cut.size()).ReadComponent(s), EReadError) << n;
    EXPECT_THROW(StreamToText(cut.data(), cut.size()), EReadError) << n;
  }
  // The fixed seed makes the corruptions the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    TBytes bad = good;
    // Each round changes between one and four random bytes.
    for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    TSample s;
    try {
      TReader(bad).ReadComponent(s);
    } catch (const EReadError&) {
    }
    try {
      StreamToText(bad.data(), bad.size());
    } catch (const EReadError&) {
    }
  }
}

TEST(ComponentStream, DeepNestingIsRefused) {
  // The header is the signature, class name C, an empty name and property name P; each 1 that
  // follows opens another list.
  TBytes b{'T', 'P', 'F', '0', 1, 'C', 0, 1, 'P'};
  b.insert(b.end(), 100000, 1); // lists inside lists
  EXPECT_THROW(StreamToText(b.data(), b.size()), EReadError);
  // Offset 9 is the first list tag, so SkipValue alone must refuse the depth instead of recursing
  // 100000 levels.
  TReader r(b.data() + 9, b.size() - 9);
  EXPECT_THROW(r.SkipValue(), EReadError);
}

TEST(ComponentStream, SkipValueCoversEveryKind) {
  TSample a;
  Fill(a);
  // A list holding one value of each kind, followed by 99, shows that SkipValue lands just after
  // the list's end.
  TWriter w;
  w.WriteListBegin();
  w.WriteInteger(1);
  w.WriteFloat(2.5);
  w.WriteString(std::string(300, 'y'));
  w.WriteIdent("id");
  w.WriteBoolean(true);
  w.WriteBinary("abc", 3);
  w.WriteSet({"a", "b"});
  w.WriteValue(TValueType::vaNil);
  w.WriteCollection(a.Lines);
  w.WriteListEnd();
  w.WriteInteger(99);
  TReader r(w.Data());
  r.SkipValue();
  EXPECT_EQ(r.ReadInteger(), 99);
}

// The reference streams of another implementation render to exactly their
// text forms: every tag, float and nested collection is decoded the same way.
TEST(ComponentStream, ReferenceStreamsRenderAsTheirTextForms) {
  // Each .bin file is compared with its .txt sibling.
  const std::string dir = TARNWALL_SOURCE_DIR "/tests/data/streams/";
  for (const char* name : {"configuration-new.bin", "items-empty.bin", "items-two.bin"}) {
    const std::string bin = test::ReadHostFile(dir + name);
    const std::string txt = test::ReadHostFile(dir + name + ".txt");
    EXPECT_EQ(StreamToText(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()), txt) << name;
  }
}

TEST(ComponentStream, CollectionStreamRendersItems) {
  TOwnedCollection<TLine> c("TLine");
  c.Add()->Text = "a\r\nb";
  c.Add()->Num = 300;
  TWriter w;
  w.WriteCollection(c);
  EXPECT_EQ(StreamToText(w.Data().data(), w.Data().size()),
            "collection\n  item\n    Text = 'a'#13#10'b'\n  end\n  item\n    Num = 300\n  end\nend\n");
}

} // namespace
} // namespace tarnwall

namespace tarnwall {
namespace {

// The text form read back gives the stream it came from, so settings can be
// written by hand: the reference streams, and one with every kind of value.
TEST(ComponentStreamText, TextReadsBackToTheSameStream) {
  // The three reference streams plus one built by hand with every value kind are each taken to
  // text and back.
  std::vector<TBytes> streams;
  const std::string dir = TARNWALL_SOURCE_DIR "/tests/data/streams/";
  for (const char* name : {"configuration-new.bin", "items-empty.bin", "items-two.bin"}) {
    const std::string bin = test::ReadHostFile(dir + name);
    streams.emplace_back(bin.begin(), bin.end());
  }
  TWriter w;
  w.WriteSignature();
  w.WriteStr("TThing");
  w.WriteStr("Thing1");
  w.WritePropName("Str");
  // The string mixes a quote, control characters and a high byte, so every escaping path of the
  // text form is exercised.
  w.WriteString("it's\r\n\x01\xff end");
  w.WritePropName("Long");
  w.WriteString(std::string(300, 'x'));
  w.WritePropName("Ints");
  w.WriteListBegin();
  for (int64_t v : {0LL, -1LL, 127LL, -129LL, 40000LL, -2147483648LL}) w.WriteInteger(v);
  w.WriteListEnd();
  w.WritePropName("Floats");
  w.WriteListBegin();
  for (double v : {0.1, -2.5e-300, 1e300, 0.0}) w.WriteFloat(v);
  w.WriteListEnd();
  w.WritePropName("Sub.Flags");
  w.WriteSet({"dtMonday", "dtFriday"});
  w.WritePropName("Empty");
  w.WriteSet({});
  w.WritePropName("Bin");
  const uint8_t bytes[] = {0, 1, 0xAB, 0xFF};
  w.WriteBinary(bytes, sizeof bytes);
  w.WritePropName("Flags");
  w.WriteBoolean(true);
  w.WritePropName("Kind");
  w.WriteIdent("moctZIP");
  w.WritePropName("Nothing");
  w.WriteValue(TValueType::vaNil);
  // Ends the root's properties; what follows is its list of children.
  w.WriteListEnd();
  const uint8_t positioned = 0xF2;
  // The raw byte named positioned and the integer 3 go before the child's class and name, so the
  // text form must keep a position on the child.
  w.WriteBuffer(&positioned, 1);
  w.WriteInteger(3);
  w.WriteStr("TChild");
  w.WriteStr("");
  w.WritePropName("end"); // a property may carry a keyword's name
  w.WriteValue(TValueType::vaCollection);
  w.WriteInteger(7);
  w.WriteListBegin();
  w.WritePropName("object");
  w.WriteString("");
  // These five ends close the item, the collection, the child's properties, the child's children
  // and the root's children.
  w.WriteListEnd();
  w.WriteListEnd();
  w.WriteListEnd();
  w.WriteListEnd();
  w.WriteListEnd();
  streams.push_back(w.Take());

  for (const TBytes& stream : streams) {
    const std::string text = StreamToText(stream.data(), stream.size());
    const TBytes back = TextToStream(text);
    // Text must rebuild the identical bytes, and rendering those again must give the same text.
    EXPECT_EQ(back, stream) << text;
    EXPECT_EQ(StreamToText(back.data(), back.size()), text);
  }
}

TEST(ComponentStreamText, MalformedTextNamesTheLine) {
  struct Case {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"", "Line 1: unexpected end of text"},
      {"object TX\n  A = ?\nend\n", "Line 2: expected a name"},
      {"thing\n", "Line 1: expected \"object\" or \"collection\""},
      {"object TX\n  A = 'open\nend\n", "Line 2: unterminated string"},
      {"object TX\n  A = {ABC}\nend\n", "Line 2: odd number of hex digits"},
      {"collection\n  item\n  end\n", "Line 4: unexpected end of text"},
      {"object TX\nend\nend\n", "Line 3: text after the final \"end\""},
      {"object TX\n  A = 99999999999\nend\n", "Line 2: expected a 32-bit integer"},
      {"object TX [1]\nend\n", "Line 1: a position belongs to child objects only"},
  };
  for (const Case& c : cases) {
    try {
      TextToStream(c.Text);
      ADD_FAILURE() << "accepted: " << c.Text;
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.Text;
    }
  }
}

} // namespace
} // namespace tarnwall
