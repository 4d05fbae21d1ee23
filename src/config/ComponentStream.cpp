/*
 * Turns persistent objects into a tagged binary stream and back, and converts that stream to and
 * from readable text. TWriter appends a tag byte per value with little-endian data, driven by each
 * instance's published-property table and defined properties; TReader walks the same layout with a
 * cursor that throws EReadError on truncated or unexpected bytes. A component stream holds the
 * signature, class and component names, a property list and a child list, each list closed by a
 * zero byte; a bare collection stream starts with the collection tag. TDumper renders through a
 * TReader, and TTextParser writes back through a TWriter.
 */
#include "config/ComponentStream.h"
#include "base/AsciiCase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnwall {

namespace {

// The four bytes that open a component stream; StreamToText uses their presence to tell a
// component stream from a bare collection.
constexpr uint8_t kSignature[4] = {'T', 'P', 'F', '0'};
// Garbled input can nest lists without end; stop long before the stack does.
constexpr int kMaxDepth = 200;

// Returns the first table entry whose name matches under SameText. Tables list base-class entries
// first, so on a repeated name the base entry wins. Returns null when no entry matches.
const TPropInfo* FindProp(const TPersistent& Instance, std::string_view Name) {
  for (const TPropInfo& p : Instance.Properties())
    if (SameText(p.Name, Name)) return &p;
  return nullptr;
}

// Position of Name among the enumeration or set members, which is also the stored ordinal or bit
// number; -1 when absent, which callers turn into an error.
int MemberIndex(const std::vector<std::string>& Members, std::string_view Name) {
  for (size_t i = 0; i < Members.size(); ++i)
    if (SameText(Members[i], Name)) return static_cast<int>(i);
  return -1;
}

// Integer values may stand where a float or a collection item index is expected, so several
// readers test for all three widths.
bool IsIntegerTag(TValueType t) {
  return t == TValueType::vaInt8 || t == TValueType::vaInt16 || t == TValueType::vaInt32;
}

// Words for error messages; tags that share a meaning, such as the three integer widths, share a
// word.
const char* TagName(TValueType t) {
  switch (t) {
  case TValueType::vaNull:
    return "end of list";
  case TValueType::vaList:
    return "list";
  case TValueType::vaInt8:
  case TValueType::vaInt16:
  case TValueType::vaInt32:
    return "integer";
  case TValueType::vaExtended:
    return "float";
  case TValueType::vaString:
  case TValueType::vaLString:
    return "string";
  case TValueType::vaIdent:
    return "identifier";
  case TValueType::vaFalse:
  case TValueType::vaTrue:
    return "boolean";
  case TValueType::vaBinary:
    return "binary";
  case TValueType::vaSet:
    return "set";
  case TValueType::vaNil:
    return "nil";
  case TValueType::vaCollection:
    return "collection";
  }
  return "unknown";
}

} // namespace

// ---------------------------------------------------------------------------
// 80-bit extended <-> double, from the IEEE bit patterns.

void DoubleToExtended(double Value, uint8_t Out[10]) {
  // Reinterprets the double's bits: one sign bit, 11 exponent bits biased by 1023, and 52 fraction
  // bits.
  uint64_t bits;
  std::memcpy(&bits, &Value, sizeof bits);
  const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
  const int exp11 = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);

  uint16_t exp15 = 0;
  uint64_t mant = 0;
  // Infinity and NaN take the maximum extended exponent and set the explicit integer bit; the
  // fraction moves to the top of the 64-bit mantissa, so a NaN payload survives.
  if (exp11 == 0x7FF) {
    exp15 = 0x7FFF;
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (exp11 != 0) {
    exp15 = static_cast<uint16_t>(exp11 - 1023 + 16383);
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (frac != 0) {
    // A subnormal double is a normal extended: move its top bit to bit 63.
    int msb = 63;
    while (!(frac >> msb)) --msb;
    mant = frac << (63 - msb);
    // The value is frac * 2^-1074, and shifting left by 63 - msb must lower the exponent by the
    // same amount; the smallest subnormal (frac 1, msb 0) gets exp15 16383 - 1074 = 15309.
    exp15 = static_cast<uint16_t>(msb - 1074 + 16383);
  }
  // Zero falls through with exponent and mantissa 0 but keeps its sign. The mantissa goes out low
  // byte first, then sign and exponent fill the last two bytes.
  for (int i = 0; i < 8; ++i) Out[i] = static_cast<uint8_t>(mant >> (8 * i));
  const uint16_t se = sign | exp15;
  Out[8] = static_cast<uint8_t>(se);
  Out[9] = static_cast<uint8_t>(se >> 8);
}

// Inverse conversion: rounds the 64-bit mantissa to 53 bits with ties to even, gives subnormals or
// zero for too-small values and infinity for too-large ones.
double ExtendedToDouble(const uint8_t In[10]) {
  uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant |= uint64_t{In[i]} << (8 * i);
  const uint16_t se = static_cast<uint16_t>(In[8] | (In[9] << 8));
  const uint64_t sign = (se & 0x8000) ? uint64_t{1} << 63 : 0;
  int e = se & 0x7FFF;

  // Builds the double from a magnitude bit pattern plus the sign taken from the top bit of byte 9.
  auto make = [sign](uint64_t magnitude) {
    uint64_t bits = sign | magnitude;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  };
  constexpr uint64_t kInf = uint64_t{0x7FF} << 52;

  // At the maximum exponent, all-zero fraction bits are infinity. Anything else is a NaN whose
  // payload is the top 52 fraction bits, or the quiet bit alone when those are all zero, so the
  // result cannot collapse into infinity.
  if (e == 0x7FFF) {
    const uint64_t payload = (mant << 1) >> 12; // drop the integer bit
    if (payload == 0 && (mant << 1) == 0) return make(kInf);
    return make(kInf | (payload != 0 ? payload : uint64_t{1} << 51));
  }
  // A zero mantissa is zero at any exponent, signed as stored.
  if (mant == 0) return make(0);
  if (e == 0) e = 1; // extended denormals share the smallest exponent
  // Normalises so that bit 63 is set, lowering the exponent once per shift; an extended value
  // lacking its integer bit ends up in the same form as a normal one.
  while (!(mant >> 63)) {
    mant <<= 1;
    --e;
  }
  int exponent = e - 16383; // value = mant * 2^(exponent - 63)
  if (exponent > 1023) return make(kInf);
  // Normal double range: keeps the top 53 bits and rounds on the 11 dropped bits, 0x400 being
  // exactly half; e.g. rem 0x401 rounds up, and rem 0x400 rounds up only when m is odd.
  if (exponent >= -1022) {
    uint64_t m = mant >> 11;
    const uint64_t rem = mant & 0x7FF;
    if (rem > 0x400 || (rem == 0x400 && (m & 1))) ++m;
    // Rounding 0x1FFFFFFFFFFFFF up gives 2^53, one bit too many, so it is halved and the exponent
    // raised, which can overflow to infinity.
    if (m >> 53) {
      m >>= 1;
      ++exponent;
      if (exponent > 1023) return make(kInf);
    }
    return make((uint64_t(exponent + 1023) << 52) | (m & ((uint64_t{1} << 52) - 1)));
  }
  // Subnormal result, in units of 2^-1074.
  const int shift = -1011 - exponent;
  // Subnormal scale: m = value / 2^-1074 = mant * 2^(exponent + 1011), so the shift is -1011 -
  // exponent; exponent -1023 gives shift 12. Beyond 64 bits nothing survives rounding.
  if (shift > 64) return make(0);
  // At shift 64 the kept part is 0 and half is 2^63, so a tie rounds to the even 0 and only a
  // larger mantissa gives the smallest subnormal.
  if (shift == 64) return make(mant > (uint64_t{1} << 63) ? 1 : 0);
  uint64_t m = mant >> shift;
  const uint64_t rem = mant & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (m & 1))) ++m;
  return make(m); // a carry into bit 52 is the smallest normal, as it should be
}

// ---------------------------------------------------------------------------
// TWriter

void TWriter::WriteValue(TValueType Value) { data_.push_back(static_cast<uint8_t>(Value)); }
void TWriter::WriteListBegin() { WriteValue(TValueType::vaList); }
void TWriter::WriteListEnd() { WriteValue(TValueType::vaNull); }

// Chooses the narrowest tag that holds the value, little-endian: 100 is vaInt8 then 0x64, 200 is
// vaInt16 then C8 00, and 40000 needs vaInt32. Anything outside 32 bits is refused, since the
// reader has no wider tag.
void TWriter::WriteInteger(int64_t Value) {
  if (Value >= -128 && Value <= 127) {
    WriteValue(TValueType::vaInt8);
    data_.push_back(static_cast<uint8_t>(Value));
  } else if (Value >= -32768 && Value <= 32767) {
    WriteValue(TValueType::vaInt16);
    const auto v = static_cast<uint16_t>(Value);
    data_.push_back(static_cast<uint8_t>(v));
    data_.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    if (Value < INT32_MIN || Value > INT32_MAX)
      throw EWriteError("Integer value " + std::to_string(Value) + " does not fit in 32 bits");
    WriteValue(TValueType::vaInt32);
    const auto v = static_cast<uint32_t>(Value);
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

void TWriter::WriteBoolean(bool Value) { WriteValue(Value ? TValueType::vaTrue : TValueType::vaFalse); }

// Strings of up to 255 bytes use a one-byte length and longer ones a four-byte little-endian
// length, so a 300-byte string costs 5 bytes of header.
void TWriter::WriteString(std::string_view Value) {
  if (Value.size() <= 255) {
    WriteValue(TValueType::vaString);
    WriteStr(Value);
    return;
  }
  if (Value.size() > UINT32_MAX) throw EWriteError("String too long to stream");
  WriteValue(TValueType::vaLString);
  const auto n = static_cast<uint32_t>(Value.size());
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(n >> (8 * i)));
  data_.insert(data_.end(), Value.begin(), Value.end());
}

// Identifiers carry enumeration member names and fall under the short-string length limit.
void TWriter::WriteIdent(std::string_view Value) {
  WriteValue(TValueType::vaIdent);
  WriteStr(Value);
}

// Floats always take the 10-byte extended form, whatever the value.
void TWriter::WriteFloat(double Value) {
  WriteValue(TValueType::vaExtended);
  uint8_t ext[10];
  DoubleToExtended(Value, ext);
  data_.insert(data_.end(), ext, ext + 10);
}

// Binary data has a four-byte length, so up to 32 bits of size; a zero-length value writes only
// the tag and the length.
void TWriter::WriteBinary(const void* Data, size_t Size) {
  if (Size > UINT32_MAX) throw EWriteError("Binary value too long to stream");
  WriteValue(TValueType::vaBinary);
  const auto n = static_cast<uint32_t>(Size);
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(n >> (8 * i)));
  const auto* p = static_cast<const uint8_t*>(Data);
  if (Size != 0) data_.insert(data_.end(), p, p + Size);
}

// Members follow as short strings and an empty string ends the set, which is why an empty member
// name would end it early and is refused.
void TWriter::WriteSet(const std::vector<std::string>& MemberNames) {
  WriteValue(TValueType::vaSet);
  for (const std::string& m : MemberNames) {
    if (m.empty()) throw EWriteError("A set member name cannot be empty");
    WriteStr(m);
  }
  WriteStr("");
}

// A length-prefixed name with no tag, used for class, component, property and set member names;
// 255 bytes is the most one length byte can express.
void TWriter::WriteStr(std::string_view Value) {
  if (Value.size() > 255) throw EWriteError("Name too long to stream: " + std::string(Value.substr(0, 64)) + "...");
  data_.push_back(static_cast<uint8_t>(Value.size()));
  data_.insert(data_.end(), Value.begin(), Value.end());
}

void TWriter::WritePropName(std::string_view Name) { WriteStr(Name); }

// Writes no tag: the reader checks these four raw bytes before anything else.
void TWriter::WriteSignature() { data_.insert(data_.end(), kSignature, kSignature + 4); }

// Writes raw bytes without a tag or length; the text parser uses it for the filer flags byte.
void TWriter::WriteBuffer(const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  if (Size != 0) data_.insert(data_.end(), p, p + Size);
}

// At the top level, property names carry no prefix.
void TWriter::WriteProperties(const TPersistent& Instance) { WriteProps(Instance, ""); }

// Writes each stored property as its name followed by one tagged value, in table order, then the
// defined properties. An Object property is not written as a value; its own properties follow with
// names prefixed by the property name and a dot, so the reader can walk back down by the dotted
// path.
void TWriter::WriteProps(const TPersistent& Instance, const std::string& Prefix) {
  // Sub-objects are owned, so handing out a mutable pointer from a const
  // instance only serves the accessor's signature; nothing is modified.
  auto& mutableInstance = const_cast<TPersistent&>(Instance);
  for (const TPropInfo& p : Instance.Properties()) {
    // Only properties that can be read back are written: a missing getter or setter, or Stored
    // false, leaves them out entirely.
    if (!p.Stored || !p.HasGetter() || !p.HasSetter()) continue;
    const std::string name = Prefix + p.Name;
    switch (p.Kind) {
    case TPropKind::Object:
      // A null sub-object writes nothing, not even its name.
      if (TPersistent* sub = p.GetObject(mutableInstance)) WriteProps(*sub, name + ".");
      break;
    case TPropKind::Collection: {
      // A collection property is written even when empty, since the reader clears the collection
      // before adding items.
      const auto* coll = dynamic_cast<const TCollection*>(p.GetObject(mutableInstance));
      if (coll == nullptr) throw EWriteError("Property " + name + " of " + Instance.ClassName() + " is no collection");
      WritePropName(name);
      WriteCollection(*coll);
      break;
    }
    case TPropKind::String: {
      const std::string v = p.GetString(Instance);
      // An empty string is left out, unless the class's constructor gives the
      // property another value: then leaving it out would not restore it.
      if (v.empty() && !p.StoreEmpty) break;
      WritePropName(name);
      WriteString(v);
      break;
    }
    case TPropKind::Float: {
      const double v = p.GetFloat(Instance);
      // Zero, negative zero included, is left out.
      if (v == 0) break;
      WritePropName(name);
      WriteFloat(v);
      break;
    }
    case TPropKind::Integer:
    case TPropKind::Boolean:
    case TPropKind::Enumeration:
    case TPropKind::Set: {
      const int64_t v = p.GetOrdinal(Instance);
      // Values equal to the declared default are skipped; without a declared default every value
      // is written.
      if (p.Default && *p.Default == v) break;
      // An enumeration ordinal must index Members, because it is written as the member's name.
      if (p.Kind == TPropKind::Enumeration && (v < 0 || v >= static_cast<int64_t>(p.Members.size())))
        throw EWriteError("Value " + std::to_string(v) + " of " + Instance.ClassName() + "." + name +
                          " is no member of its enumeration");
      WritePropName(name);
      if (p.Kind == TPropKind::Integer) {
        WriteInteger(v);
      } else if (p.Kind == TPropKind::Boolean) {
        WriteBoolean(v != 0);
      } else if (p.Kind == TPropKind::Enumeration) {
        WriteIdent(p.Members[static_cast<size_t>(v)]);
      } else {
        std::vector<std::string> members;
        // Bit i stands for Members[i]. At most 64 members fit the mask, and set bits beyond the
        // member list are dropped; e.g. mask 5 with members A, B, C writes [A, C].
        for (size_t i = 0; i < p.Members.size() && i < 64; ++i)
          if (static_cast<uint64_t>(v) & (uint64_t{1} << i)) members.push_back(p.Members[i]);
        WriteSet(members);
      }
      break;
    }
    }
  }
  // Defined properties follow the published ones under the same prefix; HasData, when given, can
  // suppress one, and an entry without a Write function is never written.
  for (const TDefinedProp& d : Instance.DefinedProperties()) {
    if (!d.Write || (d.HasData && !d.HasData(Instance))) continue;
    WritePropName(Prefix + d.Name);
    d.Write(Instance, *this);
  }
}

// Each item is a list of its properties; no item index is written, though the reader accepts one.
void TWriter::WriteCollection(const TCollection& Collection) {
  WriteValue(TValueType::vaCollection);
  for (int i = 0; i < Collection.Count(); ++i) {
    WriteListBegin();
    WriteProperties(*Collection.GetItem(i));
    WriteListEnd();
  }
  WriteListEnd();
}

// Top-level layout: signature, class name, component name, the property list closed by a zero
// byte, then an empty child list closed by another.
void TWriter::WriteComponent(const TPersistent& Instance, std::string_view ClassName, std::string_view ComponentName) {
  WriteSignature();
  WriteStr(ClassName);
  WriteStr(ComponentName);
  WriteProperties(Instance);
  WriteListEnd();
  WriteListEnd(); // no child components
}

// ---------------------------------------------------------------------------
// TReader

TReader::TReader(const uint8_t* Data, size_t Size) : data_(Data), size_(Data == nullptr ? 0 : Size) {}

namespace {

// Reports where the data ran out; callers pass either the cursor or the stream size.
[[noreturn]] void Truncated(size_t Pos) {
  throw EReadError("Stream read error: the data ends unexpectedly at offset " + std::to_string(Pos));
}

} // namespace

// Consumes one tag byte; NextValue throws first when the byte is missing or not a known tag, so
// the cursor never advances past bad data.
TValueType TReader::ReadValue() {
  TValueType t = NextValue();
  ++pos_;
  return t;
}

// Peeks without consuming. Tags run from vaNull up to vaCollection, and any larger byte is
// rejected here.
TValueType TReader::NextValue() const {
  if (pos_ >= size_) Truncated(pos_);
  const uint8_t b = data_[pos_];
  if (b > static_cast<uint8_t>(TValueType::vaCollection))
    throw EReadError("Invalid stream format: unknown value tag " + std::to_string(b) + " at offset " +
                     std::to_string(pos_));
  return static_cast<TValueType>(b);
}

// Peeks the raw byte without checking that it is a tag, for places where a length byte or filer
// flags may stand.
uint8_t TReader::NextValueByte() const {
  if (pos_ >= size_) Truncated(pos_);
  return data_[pos_];
}

// Property names come where a tag could, so only the zero byte is looked at.
bool TReader::EndOfList() const { return NextValueByte() == 0; }

namespace {

// Names what was expected, which tag was found and at what offset; callers capture that offset
// before reading.
[[noreturn]] void WrongValue(const char* Expected, TValueType Found, size_t Pos) {
  throw EReadError(std::string("Invalid stream format: expected ") + Expected + ", found " + TagName(Found) +
                   " at offset " + std::to_string(Pos));
}

} // namespace

void TReader::ReadListBegin() {
  // The offset is taken before ReadValue advances, so the message points at the offending tag
  // itself.
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaList) WrongValue("start of list", t, at);
}

void TReader::ReadListEnd() {
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaNull) WrongValue("end of list", t, at);
}

// Reads any of the three integer widths and sign-extends by width: vaInt16 with bytes 38 FF gives
// 0xFF38, which is -200.
int64_t TReader::ReadInteger() {
  const size_t at = pos_;
  const TValueType t = ReadValue();
  size_t n;
  switch (t) {
  case TValueType::vaInt8:
    n = 1;
    break;
  case TValueType::vaInt16:
    n = 2;
    break;
  case TValueType::vaInt32:
    n = 4;
    break;
  default:
    WrongValue("integer", t, at);
  }
  // Checked as size_ - pos_ so that a large count cannot wrap the sum.
  if (size_ - pos_ < n) Truncated(pos_);
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{data_[pos_ + i]} << (8 * i);
  pos_ += n;
  if (n == 1) return static_cast<int8_t>(v);
  if (n == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

// Booleans are tags alone, with no data byte.
bool TReader::ReadBoolean() {
  const size_t at = pos_;
  const TValueType t = ReadValue();
  if (t == TValueType::vaTrue) return true;
  if (t == TValueType::vaFalse) return false;
  WrongValue("boolean", t, at);
}

// Accepts both the short and the long string form, whichever the writer picked by length.
std::string TReader::ReadString() {
  const size_t at = pos_;
  const TValueType t = ReadValue();
  if (t == TValueType::vaString) return ReadStr();
  if (t != TValueType::vaLString) WrongValue("string", t, at);
  const uint32_t n = ReadLength();
  if (size_ - pos_ < n) Truncated(size_);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

// The text parser emits False, True and nil as their own tags, so reading an identifier turns
// those tags back into words.
std::string TReader::ReadIdent() {
  const size_t at = pos_;
  switch (TValueType t = ReadValue()) {
  case TValueType::vaIdent:
    return ReadStr();
  case TValueType::vaFalse:
    return "False";
  case TValueType::vaTrue:
    return "True";
  case TValueType::vaNil:
    return "nil";
  default:
    WrongValue("identifier", t, at);
  }
}

// An integer tag is accepted and widened, so the text form may give a whole-number float as 5
// rather than 5.0.
double TReader::ReadFloat() {
  if (IsIntegerTag(NextValue())) return static_cast<double>(ReadInteger());
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaExtended) WrongValue("float", t, at);
  if (size_ - pos_ < 10) Truncated(pos_);
  const double d = ExtendedToDouble(data_ + pos_);
  pos_ += 10;
  return d;
}

TBytes TReader::ReadBinary() {
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaBinary) WrongValue("binary", t, at);
  const uint32_t n = ReadLength();
  if (size_ - pos_ < n) Truncated(size_);
  TBytes b(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return b;
}

// Reads member names up to the empty name that closes the set; the names are returned unchecked,
// for the caller to match.
std::vector<std::string> TReader::ReadSet() {
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaSet) WrongValue("set", t, at);
  std::vector<std::string> members;
  for (;;) {
    std::string m = ReadStr();
    if (m.empty()) return members;
    members.push_back(std::move(m));
  }
}

// Short string: one length byte, then 0 to 255 bytes of text.
std::string TReader::ReadStr() {
  if (pos_ >= size_) Truncated(pos_);
  const size_t n = data_[pos_++];
  if (size_ - pos_ < n) Truncated(size_);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

// Compares raw bytes, not tags.
void TReader::ReadSignature() {
  if (size_ - pos_ < 4 || std::memcmp(data_ + pos_, kSignature, 4) != 0)
    throw EReadError("Invalid stream format: the signature TPF0 is missing");
  pos_ += 4;
}

// Skips one complete value, nested lists and collections included, from the cursor.
void TReader::SkipValue() { SkipValueAt(0); }

TBytes TReader::ReadBytes(size_t Count) {
  if (size_ - pos_ < Count) Truncated(size_);
  TBytes b(data_ + pos_, data_ + pos_ + Count);
  pos_ += Count;
  return b;
}

// Checks and steps over a whole component stream, children included, without building anything.
void TReader::SkipComponentStream() {
  ReadSignature();
  SkipComponent(0);
}

void TReader::Skip(size_t Count) {
  if (size_ - pos_ < Count) Truncated(size_);
  pos_ += Count;
}

// Four-byte little-endian unsigned length, used by long strings and binary values.
uint32_t TReader::ReadLength() {
  if (size_ - pos_ < 4) Truncated(pos_);
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{data_[pos_ + i]} << (8 * i);
  pos_ += 4;
  return n;
}

// The nesting limit is checked at every recursive entry, so malformed input fails with EReadError
// instead of exhausting the stack.
void TReader::CheckDepth(int Depth) const {
  if (Depth > kMaxDepth)
    throw EReadError("Invalid stream format: values nested too deeply at offset " + std::to_string(pos_));
}

// Each tag's size is known from the tag or from the length it carries, so a value can be stepped
// over without knowing which property it belongs to.
void TReader::SkipValueAt(int Depth) {
  CheckDepth(Depth);
  switch (ReadValue()) {
  case TValueType::vaNull:
  case TValueType::vaFalse:
  case TValueType::vaTrue:
  case TValueType::vaNil:
    break;
  case TValueType::vaList:
    while (!EndOfList()) SkipValueAt(Depth + 1);
    ReadListEnd();
    break;
  case TValueType::vaInt8:
    Skip(1);
    break;
  case TValueType::vaInt16:
    Skip(2);
    break;
  case TValueType::vaInt32:
    Skip(4);
    break;
  case TValueType::vaExtended:
    Skip(10);
    break;
  case TValueType::vaString:
  case TValueType::vaIdent:
    ReadStr();
    break;
  case TValueType::vaBinary:
  case TValueType::vaLString:
    Skip(ReadLength());
    break;
  case TValueType::vaSet:
    // Set members end at an empty name.
    while (!ReadStr().empty()) {
    }
    break;
  case TValueType::vaCollection:
    // Collection items are an optional integer index, then a list of name and value pairs, up to
    // the zero byte after the last item.
    while (!EndOfList()) {
      if (IsIntegerTag(NextValue())) ReadInteger();
      ReadListBegin();
      while (!EndOfList()) {
        ReadStr();
        SkipValueAt(Depth + 1);
      }
      ReadListEnd();
    }
    ReadListEnd();
    break;
  }
}

void TReader::ReadProperties(TPersistent& Instance) { ReadPropertiesAt(Instance, 0); }

// Reads name and value pairs into Instance until the zero byte that closes the list; that byte
// itself is left for the caller.
void TReader::ReadPropertiesAt(TPersistent& Instance, int Depth) {
  CheckDepth(Depth);
  while (!EndOfList()) ReadProperty(Instance, Depth);
}

// Reads one property name and its value. A name missing from the table is tried among the defined
// properties before it counts as an error, and a name that matches nothing fails rather than being
// skipped.
void TReader::ReadProperty(TPersistent& Root, int Depth) {
  const std::string path = ReadStr();
  if (path.empty()) throw EReadError("Invalid stream format: empty property name in " + std::string(Root.ClassName()));
  // Builds, without throwing, an error naming the root class and the full path; e.g. root class C
  // and path A.B give "Error reading C.A.B: " followed by the reason.
  auto fail = [&](const std::string& Why) -> EReadError {
    return EReadError("Error reading " + std::string(Root.ClassName()) + "." + path + ": " + Why);
  };

  // A dotted name walks down owned sub-objects.
  TPersistent* target = &Root;
  std::string_view rest = path;
  // Each part before a dot must be an Object property with an assigned sub-object; e.g. "A.B.C"
  // descends through A and B and leaves rest = "C" to look up on the last sub-object.
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    const std::string_view part = rest.substr(0, dot);
    const TPropInfo* p = FindProp(*target, part);
    if (p == nullptr || p->Kind != TPropKind::Object || !p->GetObject)
      throw fail("Property " + std::string(part) + " does not exist in class " + target->ClassName());
    TPersistent* sub = p->GetObject(*target);
    if (sub == nullptr) throw fail("Property " + std::string(part) + " of " + target->ClassName() + " is not assigned");
    target = sub;
  }

  const TPropInfo* p = FindProp(*target, rest);
  if (p == nullptr) {
    // Defined properties are searched only when no published property has the name, and their Read
    // consumes the value itself.
    for (const TDefinedProp& d : target->DefinedProperties()) {
      if (SameText(d.Name, rest) && d.Read) {
        d.Read(*target, *this);
        return;
      }
    }
    throw fail("Property " + std::string(rest) + " does not exist in class " + target->ClassName());
  }
  // Read-only properties are rejected here, so a stream cannot set them.
  if (!p->HasSetter()) throw fail("Property " + std::string(rest) + " is read-only");

  switch (p->Kind) {
  case TPropKind::Object:
    // Only "no object" can stand for an owned sub-object; its contents come dotted.
    if (NextValue() != TValueType::vaNil) throw fail("Invalid property value");
    ReadValue();
    break;
  case TPropKind::Collection: {
    // The collection is reached through the getter and filled in place, so it must already exist.
    auto* coll = dynamic_cast<TCollection*>(p->GetObject(*target));
    if (coll == nullptr) throw fail("Property " + std::string(rest) + " is not assigned");
    ReadCollectionAt(*coll, Depth + 1);
    break;
  }
  case TPropKind::String:
    p->SetString(*target, ReadString());
    break;
  case TPropKind::Float:
    p->SetFloat(*target, ReadFloat());
    break;
  case TPropKind::Integer:
    p->SetOrdinal(*target, ReadInteger());
    break;
  case TPropKind::Boolean: {
    // Accepts either the boolean tags or an identifier spelled True or False, matched with
    // SameText.
    const TValueType t = NextValue();
    if (t == TValueType::vaTrue || t == TValueType::vaFalse) {
      p->SetOrdinal(*target, ReadBoolean() ? 1 : 0);
    } else {
      const std::string id = ReadIdent();
      if (SameText(id, "True"))
        p->SetOrdinal(*target, 1);
      else if (SameText(id, "False"))
        p->SetOrdinal(*target, 0);
      else
        throw fail("Invalid property value " + id);
    }
    break;
  }
  case TPropKind::Enumeration: {
    // The identifier becomes its index in Members, which is stored as the ordinal; unknown names
    // fail.
    const std::string id = ReadIdent();
    const int i = MemberIndex(p->Members, id);
    if (i < 0) throw fail("Invalid property value " + id);
    p->SetOrdinal(*target, i);
    break;
  }
  case TPropKind::Set: {
    // Each member name sets the bit of its index; e.g. members A, B, C and stored [C, A] give mask
    // 5. Only the first 64 members can be represented.
    uint64_t mask = 0;
    for (const std::string& m : ReadSet()) {
      const int i = MemberIndex(p->Members, m);
      if (i < 0 || i >= 64) throw fail("Invalid property value " + m);
      mask |= uint64_t{1} << i;
    }
    p->SetOrdinal(*target, static_cast<int64_t>(mask));
    break;
  }
  }
}

void TReader::ReadCollection(TCollection& Collection) { ReadCollectionAt(Collection, 0); }

// Clears the collection first, so the stream's items replace any existing ones, then adds one item
// per list; an optional integer index before each list is read and ignored.
void TReader::ReadCollectionAt(TCollection& Collection, int Depth) {
  CheckDepth(Depth);
  const size_t at = pos_;
  if (TValueType t = ReadValue(); t != TValueType::vaCollection) WrongValue("collection", t, at);
  Collection.Clear();
  while (!EndOfList()) {
    if (IsIntegerTag(NextValue())) ReadInteger(); // an item index, not needed
    ReadListBegin();
    TCollectionItem* item = Collection.Add();
    ReadPropertiesAt(*item, Depth + 1);
    ReadListEnd();
  }
  ReadListEnd();
}

// Steps over a child component: optional filer flags and position, class and component names, a
// property list and its own children, each list closed by a zero byte.
void TReader::SkipComponent(int Depth) {
  CheckDepth(Depth);
  // Child components may start with filer flags (0xF0 | flags), with a
  // position when flag 2 is set.
  if (Depth > 0 && pos_ < size_ && (data_[pos_] & 0xF0) == 0xF0) {
    const uint8_t flags = data_[pos_++] & 0x0F;
    if (flags & 0x02) ReadInteger();
  }
  ReadStr();
  ReadStr();
  while (!EndOfList()) {
    ReadStr();
    SkipValueAt(Depth + 1);
  }
  ReadListEnd();
  while (!EndOfList()) SkipComponent(Depth + 1);
  ReadListEnd();
}

// Fills an existing instance from a component stream. The stored class name is not checked, the
// name is assigned only to a TComponent and only when non-empty, and any child components are
// skipped.
void TReader::ReadComponent(TPersistent& Instance) {
  ReadSignature();
  ReadStr(); // class name: the instance is already of its class
  std::string name = ReadStr();
  if (auto* component = dynamic_cast<TComponent*>(&Instance); component != nullptr && !name.empty())
    component->Name = std::move(name);
  ReadProperties(Instance);
  // Closes the property list; child components follow, up to the final zero byte.
  ReadListEnd();
  while (!EndOfList()) SkipComponent(1);
  ReadListEnd();
}

// ---------------------------------------------------------------------------
// Text rendering

namespace {

// Renders a stream as indented text, two spaces per nesting level, reading through the shared
// TReader so that every format check of the reader applies.
class TDumper {
public:
  explicit TDumper(TReader& Reader) : r_(Reader) {}

  // Writes "object Name: Class" (just the class when unnamed), a bracketed position for child
  // components that carry one, then the properties, the children and "end".
  void Object(int Level, bool Top) {
    if (Level > kMaxDepth) throw EReadError("Invalid stream format: objects nested too deeply");
    std::string flags;
    if (!Top) {
      // Child components may carry filer flags and a position first.
      if (r_.Position() < r_.Size() && (Peek() & 0xF0) == 0xF0) {
        const uint8_t f = static_cast<uint8_t>(Peek() & 0x0F);
        Byte();
        if (f & 0x02) flags = " [" + std::to_string(r_.ReadInteger()) + "]";
      }
    }
    const std::string cls = r_.ReadStr();
    const std::string name = r_.ReadStr();
    Indent(Level);
    out_ += "object " + (name.empty() ? "" : name + ": ") + cls + flags + "\n";
    while (!r_.EndOfList()) Property(Level + 2);
    r_.ReadListEnd();
    while (!r_.EndOfList()) Object(Level + 2, false);
    r_.ReadListEnd();
    Indent(Level);
    out_ += "end\n";
  }

  // Handles streams without the signature: a bare collection, with its items written one block
  // each.
  void TopCollection() {
    if (r_.ReadValue() != TValueType::vaCollection) throw EReadError("Data in stream is not a collection");
    out_ += "collection\n";
    while (!r_.EndOfList()) {
      Item(2);
      out_ += "\n";
    }
    r_.ReadListEnd();
    out_ += "end\n";
  }

  // Moves the text out, leaving the dumper empty.
  std::string Take() { return std::move(out_); }

private:
  uint8_t Peek() const { return r_.NextValueByte(); }
  void Byte() { r_.SkipBytes(1); }
  void Indent(int Level) { out_.append(static_cast<size_t>(Level), ' '); }

  void Property(int Level) {
    const std::string name = r_.ReadStr();
    Indent(Level);
    out_ += name + " = ";
    Value(Level);
    out_ += "\n";
  }

  // Writes an item with its optional index in brackets, then its properties; "end" gets no newline
  // here, since the caller adds one.
  void Item(int Level) {
    Indent(Level);
    out_ += "item";
    if (IsIntegerTag(r_.NextValue())) out_ += " [" + std::to_string(r_.ReadInteger()) + "]";
    out_ += "\n";
    r_.ReadListBegin();
    while (!r_.EndOfList()) Property(Level + 2);
    r_.ReadListEnd();
    Indent(Level);
    out_ += "end";
  }

  // Writes the single value at the cursor. Nested lists are indented one step per level, and Level
  // is capped at twice the object limit because each level adds 2.
  void Value(int Level) {
    if (Level > 2 * kMaxDepth) throw EReadError("Invalid stream format: values nested too deeply");
    switch (r_.NextValue()) {
    // A zero byte here means a property name was followed by the end of a list instead of a value.
    case TValueType::vaNull:
      throw EReadError("Invalid stream format: a value is missing");
    case TValueType::vaList:
      r_.ReadValue();
      out_ += "(";
      while (!r_.EndOfList()) {
        out_ += "\n";
        Indent(Level + 2);
        Value(Level + 2);
      }
      r_.ReadListEnd();
      out_ += ")";
      break;
    case TValueType::vaInt8:
    case TValueType::vaInt16:
    case TValueType::vaInt32:
      out_ += std::to_string(r_.ReadInteger());
      break;
    case TValueType::vaExtended:
      out_ += FormatFloat(r_.ReadFloat());
      break;
    case TValueType::vaString:
    case TValueType::vaLString:
      out_ += Quote(r_.ReadString());
      break;
    case TValueType::vaIdent:
    case TValueType::vaFalse:
    case TValueType::vaTrue:
    case TValueType::vaNil:
      out_ += r_.ReadIdent();
      break;
    case TValueType::vaBinary: {
      static const char hex[] = "0123456789ABCDEF";
      out_ += "{";
      const TBytes b = r_.ReadBinary();
      // Binary data is written as hex, 32 bytes (64 digits) per line.
      for (size_t i = 0; i < b.size(); ++i) {
        if (i % 32 == 0) {
          out_ += "\n";
          Indent(Level + 2);
        }
        out_ += hex[b[i] >> 4];
        out_ += hex[b[i] & 15];
      }
      out_ += "}";
      break;
    }
    case TValueType::vaSet: {
      out_ += "[";
      const std::vector<std::string> members = r_.ReadSet();
      for (size_t i = 0; i < members.size(); ++i) out_ += (i ? ", " : "") + members[i];
      out_ += "]";
      break;
    }
    case TValueType::vaCollection:
      r_.ReadValue();
      out_ += "<";
      while (!r_.EndOfList()) {
        Indent(Level);
        out_ += "\n";
        Item(Level + 2);
      }
      r_.ReadListEnd();
      out_ += ">";
      break;
    }
  }

  // printf gives 1.50000000000000000000E+00 for 1.5. A blank goes before non-negative values and
  // the exponent is padded to four digits, giving " 1.50000000000000000000E+0000".
  static std::string FormatFloat(double Value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.20E", Value);
    // Sign column, then a four-digit exponent.
    std::string s = buf;
    if (s[0] != '-') s.insert(0, " ");
    // e + 2 skips the 'E' and the exponent sign, which stays in place.
    if (const size_t e = s.find('E'); e != std::string::npos && e + 2 < s.size()) {
      std::string digits = s.substr(e + 2);
      while (digits.size() < 4) digits.insert(0, "0");
      s = s.substr(0, e + 2) + digits;
    }
    return s;
  }

  // Printable ASCII goes in quoted runs, with quotes doubled, and other bytes become #code outside
  // quotes; e.g. a, tab, b gives 'a'#9'b', and an empty string gives ''.
  static std::string Quote(const std::string& s) {
    std::string out;
    bool open = false;
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7F) {
        if (!open) out += '\'';
        open = true;
        if (c == '\'') out += '\'';
        out += static_cast<char>(c);
      } else {
        if (open) out += '\'';
        open = false;
        out += "#" + std::to_string(c);
      }
    }
    if (open) out += '\'';
    return out.empty() ? "''" : out;
  }

  TReader& r_;
  std::string out_;
};

} // namespace

// A stream starting with the signature is read as a component; anything else is read as a bare
// collection, which fails unless it begins with the collection tag.
std::string StreamToText(const uint8_t* Data, size_t Size) {
  TReader reader(Data, Size);
  TDumper dumper(reader);
  if (Size >= 4 && std::memcmp(Data, kSignature, 4) == 0) {
    reader.ReadSignature();
    dumper.Object(0, true);
  } else {
    dumper.TopCollection();
  }
  return dumper.Take();
}

} // namespace tarnwall

// ---------------------------------------------------------------------------
// Text parsing (the inverse of the rendering above)

namespace tarnwall {

namespace {

// A recursive-descent parser for the text StreamToText produces, writing the binary form straight
// into its TWriter as it goes; one depth_ counter is shared by object and value nesting.
class TTextParser {
public:
  explicit TTextParser(std::string_view Text) : t_(Text) {}

  // The first word chooses the stream kind; after the final "end" only whitespace may remain.
  TBytes Parse() {
    const std::string first = Word();
    if (first == "object") {
      w_.WriteSignature();
      Object(true);
    } else if (first == "collection") {
      w_.WriteValue(TValueType::vaCollection);
      while (PeekWord() == "item") Item();
      Expect("end");
      w_.WriteListEnd();
    } else {
      Fail("expected \"object\" or \"collection\"");
    }
    Skip();
    if (p_ != t_.size()) Fail("text after the final \"end\"");
    return w_.Take();
  }

private:
  // Errors report a line number, found by counting the newlines before the cursor.
  [[noreturn]] void Fail(const std::string& What) const {
    int line = 1;
    for (size_t i = 0; i < p_ && i < t_.size(); ++i) line += t_[i] == '\n';
    throw EReadError("Line " + std::to_string(line) + ": " + What);
  }

  void Skip() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  char Peek() {
    Skip();
    return p_ < t_.size() ? t_[p_] : '\0';
  }
  // Dots are allowed inside names, so a dotted property path reads as one word.
  static bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

  // A name must start with a letter or underscore; digits, underscores and dots may follow.
  std::string Word() {
    Skip();
    const size_t start = p_;
    if (p_ < t_.size() && (std::isalpha(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_'))
      while (p_ < t_.size() && WordChar(t_[p_])) ++p_;
    if (p_ == start) Fail(p_ == t_.size() ? "unexpected end of text" : "expected a name");
    return std::string(t_.substr(start, p_ - start));
  }
  // Looks at the next name without consuming it; returns empty when the next character cannot
  // start a name.
  std::string PeekWord() {
    const size_t at = p_;
    std::string word;
    if (std::isalpha(static_cast<unsigned char>(Peek())) || Peek() == '_') word = Word();
    p_ = at;
    return word;
  }
  void Expect(char C) {
    if (Peek() != C) Fail(std::string("expected '") + C + "'");
    ++p_;
  }
  void Expect(const char* W) {
    if (Word() != W) Fail(std::string("expected \"") + W + "\"");
  }
  // "name =" ahead (a property rather than a keyword)?
  bool PropertyAhead() {
    const size_t at = p_;
    bool result = false;
    if (!PeekWord().empty()) {
      Word();
      // A name followed by '=' is a property, which lets a property named object or end be told
      // apart from the keyword.
      result = Peek() == '=';
    }
    p_ = at;
    return result;
  }

  // Takes an optional minus and digits; stoll must consume them all and the value must fit in 32
  // bits, so -5 passes and 2147483648 fails.
  int64_t Integer() {
    Skip();
    const size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    std::string text(t_.substr(start, p_ - start));
    try {
      size_t used = 0;
      int64_t v = std::stoll(text, &used);
      if (used == text.size() && v >= INT32_MIN && v <= INT32_MAX) return v;
    } catch (const std::exception&) {
    }
    Fail("expected a 32-bit integer");
  }

  // Parses "[name:] Class [position]", the property lines, nested objects and "end", mirroring
  // what the dumper prints; the leading keyword has already been read.
  void Object(bool Top) {
    std::string first = Word(), name, cls = first;
    if (Peek() == ':') {
      ++p_;
      name = first;
      cls = Word();
    }
    if (Peek() == '[') {
      if (Top) Fail("a position belongs to child objects only");
      ++p_;
      const uint8_t flags = 0xF2; // the position flag
      // The flags byte goes out raw, ahead of the names, where the reader looks for it on a child
      // component.
      w_.WriteBuffer(&flags, 1);
      w_.WriteInteger(Integer());
      Expect(']');
    }
    w_.WriteStr(cls);
    w_.WriteStr(name);
    // Checked after the names are written, since the limit guards recursion into properties and
    // children.
    if (++depth_ > kMaxDepth) Fail("objects nested too deeply");
    while (PropertyAhead()) Property();
    w_.WriteListEnd();
    // A nested object starts with the word object when no '=' follows it.
    while (PeekWord() == "object" && !PropertyAhead()) {
      Word();
      Object(false);
    }
    Expect("end");
    w_.WriteListEnd();
    --depth_;
  }

  void Property() {
    w_.WritePropName(Word());
    Expect('=');
    Value();
  }

  // An optional bracketed item index is written as a plain integer before the item's list, where
  // the reader's item loop accepts it.
  void Item() {
    Expect("item");
    if (Peek() == '[') {
      ++p_;
      w_.WriteInteger(Integer());
      Expect(']');
    }
    w_.WriteListBegin();
    while (PropertyAhead()) Property();
    Expect("end");
    w_.WriteListEnd();
  }

  // The next non-blank character picks the value's form; Peek has already moved the cursor onto
  // it, which String and Number rely on.
  void Value() {
    if (++depth_ > 2 * kMaxDepth) Fail("values nested too deeply");
    const char c = Peek();
    if (c == '(') {
      ++p_;
      w_.WriteListBegin();
      // Peek returns a zero character at the end of the text, so the end check inside the loop
      // stops an unclosed list.
      while (Peek() != ')') {
        if (p_ >= t_.size()) Fail("expected ')'");
        Value();
      }
      ++p_;
      w_.WriteListEnd();
    } else if (c == '<') {
      ++p_;
      w_.WriteValue(TValueType::vaCollection);
      while (Peek() != '>') Item();
      ++p_;
      w_.WriteListEnd();
    } else if (c == '{') {
      ++p_;
      TBytes bytes;
      std::string digits;
      // Peek skips blanks between hex digits, so the line breaks the dumper inserts are accepted.
      while (Peek() != '}') {
        if (p_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[p_]))) Fail("expected hex digits");
        digits += t_[p_++];
      }
      ++p_;
      if (digits.size() % 2 != 0) Fail("odd number of hex digits");
      for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
      w_.WriteBinary(bytes.data(), bytes.size());
    } else if (c == '[') {
      ++p_;
      std::vector<std::string> members;
      while (Peek() != ']') {
        if (!members.empty()) Expect(',');
        members.push_back(Word());
      }
      ++p_;
      w_.WriteSet(members);
    } else if (c == '\'' || c == '#') {
      w_.WriteString(String());
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      Number();
    } else {
      // False, True and nil get their own tags, which the reader's ReadIdent turns back into
      // words; any other word is written as an identifier.
      const std::string ident = Word();
      if (ident == "False")
        w_.WriteValue(TValueType::vaFalse);
      else if (ident == "True")
        w_.WriteValue(TValueType::vaTrue);
      else if (ident == "nil")
        w_.WriteValue(TValueType::vaNil);
      else
        w_.WriteIdent(ident);
    }
    --depth_;
  }

  // Quoted runs and #nn characters, written without blanks between them.
  std::string String() {
    // Runs follow one another without blanks, so 'a'#9'b' gives a, tab, b; a doubled quote inside
    // a run stands for one quote.
    std::string out;
    while (p_ < t_.size() && (t_[p_] == '\'' || t_[p_] == '#')) {
      if (t_[p_] == '#') {
        ++p_;
        const size_t start = p_;
        while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
        const std::string digits(t_.substr(start, p_ - start));
        // A code takes one to three digits and is at most 255, so #256 and #0065 both fail.
        if (digits.empty() || digits.size() > 3 || std::stoi(digits) > 255) Fail("expected a character code");
        out += static_cast<char>(std::stoi(digits));
        continue;
      }
      const size_t open = p_++;
      for (;;) {
        if (p_ >= t_.size()) {
          // The cursor goes back to the opening quote so that the error names the line where the
          // string began.
          p_ = open;
          Fail("unterminated string");
        }
        if (t_[p_] == '\'') {
          if (p_ + 1 < t_.size() && t_[p_ + 1] == '\'') {
            out += '\'';
            p_ += 2;
            continue;
          }
          ++p_;
          break;
        }
        out += t_[p_++];
      }
    }
    return out;
  }

  // Scans digits, dots, exponent letters and a sign right after an exponent letter. Without a dot
  // or an exponent the text is read again as a 32-bit integer; otherwise strtod must consume all
  // of it. E.g. 1.5E+3 becomes a float and 42 an integer.
  void Number() {
    const size_t start = p_;
    if (t_[p_] == '-') ++p_;
    bool isFloat = false;
    while (p_ < t_.size()) {
      const char ch = t_[p_];
      if (std::isdigit(static_cast<unsigned char>(ch))) {
      } else if (ch == '.' || ch == 'E' || ch == 'e') {
        isFloat = true;
      } else if ((ch == '+' || ch == '-') && (t_[p_ - 1] == 'E' || t_[p_ - 1] == 'e')) {
      } else {
        break;
      }
      ++p_;
    }
    const std::string text(t_.substr(start, p_ - start));
    if (!isFloat) {
      p_ = start;
      w_.WriteInteger(Integer());
      return;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) Fail("expected a number");
    w_.WriteFloat(v);
  }

  std::string_view t_;
  size_t p_ = 0;
  int depth_ = 0;
  TWriter w_;
};

} // namespace

// Parses a whole text into stream bytes; errors carry a line number.
TBytes TextToStream(std::string_view Text) { return TTextParser(Text).Parse(); }

} // namespace tarnwall
