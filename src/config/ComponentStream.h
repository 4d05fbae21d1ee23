// The component stream: the binary property stream in which every persistent
// object is stored (registry values, the activity log file).
//
// TWriter appends values to a byte buffer; TReader reads them from a byte
// buffer with bounds checks: truncated or garbled input raises EReadError,
// never reads out of bounds. Both work from the classes' published-property
// tables (base/Published.h) and their defined properties.
//
// Not thread-safe; one writer or reader per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/Exceptions.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EFilerError, Exception);
TARNWALL_DECLARE_EXCEPTION(EReadError, EFilerError);
TARNWALL_DECLARE_EXCEPTION(EWriteError, EFilerError);

// Value tags.
enum class TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
};

using TBytes = std::vector<uint8_t>;

// 80-bit extended (8 bytes significand with explicit integer bit, then sign
// and 15-bit exponent, little-endian) from and to double. Every double,
// subnormals included, widens exactly and reads back to the same bits;
// wider values round to nearest even, overflow gives infinity.
void DoubleToExtended(double Value, uint8_t Out[10]);
double ExtendedToDouble(const uint8_t In[10]);

class TWriter {
public:
  // Low-level values.
  void WriteValue(TValueType Value);                          // one tag byte
  void WriteListBegin();                                      // tag 1
  void WriteListEnd();                                        // tag 0
  void WriteInteger(int64_t Value);                           // smallest of tags 2, 3, 4
  void WriteBoolean(bool Value);                              // tag 8 / 9
  void WriteString(std::string_view Value);                   // tag 6 up to 255 bytes, else 12
  void WriteIdent(std::string_view Value);                    // tag 7
  void WriteFloat(double Value);                              // tag 5, widened to 80-bit extended
  void WriteBinary(const void* Data, size_t Size);            // tag 10
  void WriteSet(const std::vector<std::string>& MemberNames); // tag 11
  void WriteStr(std::string_view Value);                      // length byte + bytes, no tag
  void WritePropName(std::string_view Name);                  // as WriteStr
  void WriteSignature();                                      // "TPF0"
  void WriteBuffer(const void* Data, size_t Size);            // raw bytes, no tag

  // Objects by their published-property tables.
  void WriteProperties(const TPersistent& Instance);
  void WriteCollection(const TCollection& Collection); // tag 14, items, tag 0
  // "TPF0", class and component name, properties, end of list, children, end.
  void WriteComponent(const TPersistent& Instance, std::string_view ClassName, std::string_view ComponentName);

  const TBytes& Data() const { return data_; }
  TBytes Take() { return std::move(data_); }

private:
  void WriteProps(const TPersistent& Instance, const std::string& Prefix);
  TBytes data_;
};

class TReader {
public:
  TReader(const uint8_t* Data, size_t Size);
  explicit TReader(const TBytes& Data) : TReader(Data.data(), Data.size()) {}

  TValueType ReadValue();             // consumes a tag
  TValueType NextValue() const;       // peeks at the next tag
  bool EndOfList() const;             // next tag is 0
  void ReadListBegin();               // expects tag 1
  void ReadListEnd();                 // expects tag 0
  int64_t ReadInteger();              // tags 2, 3, 4
  bool ReadBoolean();                 // tags 8, 9
  std::string ReadString();           // tags 6, 12
  std::string ReadIdent();            // tag 7 (also accepts nil/false/true as names)
  double ReadFloat();                 // tag 5 (an integer tag is taken as its value)
  TBytes ReadBinary();                // tag 10
  std::vector<std::string> ReadSet(); // tag 11
  std::string ReadStr();              // length byte + bytes
  void ReadSignature();               // "TPF0" or EReadError
  void SkipValue();                   // skips one whole value of any kind
  TBytes ReadBytes(size_t Count);     // raw bytes, no tag
  // Checks the structure of a whole component stream (signature, names,
  // values, children) without assigning anything.
  void SkipComponentStream();

  // Reads property name/value pairs up to (not including) the end of list.
  void ReadProperties(TPersistent& Instance);
  // Expects tag 14; empties the collection, then adds one item per record.
  void ReadCollection(TCollection& Collection);
  // Signature, class name (skipped), component name (given to a TComponent
  // when not empty), properties, end, child components (skipped), end.
  void ReadComponent(TPersistent& Instance);

  // Raw access for the text rendering of child-component flags.
  uint8_t NextValueByte() const;
  void SkipBytes(size_t Count) { Skip(Count); }

  size_t Position() const { return pos_; }
  size_t Size() const { return size_; }

private:
  void Skip(size_t Count);
  uint32_t ReadLength();
  void CheckDepth(int Depth) const;
  void SkipValueAt(int Depth);
  void SkipComponent(int Depth);
  void ReadPropertiesAt(TPersistent& Instance, int Depth);
  void ReadProperty(TPersistent& Root, int Depth);
  void ReadCollectionAt(TCollection& Collection, int Depth);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Renders a component stream ("TPF0...") or a collection stream (tag 14) as
// indented text without knowing the classes: object, property = value, nested
// items. Raises EReadError on garbled or truncated data.
std::string StreamToText(const uint8_t* Data, size_t Size);

// The inverse of StreamToText: the stream that renders as Text (text ->
// stream -> text gives Text back; blanks and line breaks between tokens are
// free). Raises EReadError "Line %d: ..." for text that is not of that form.
TBytes TextToStream(std::string_view Text);

} // namespace tarnwall
