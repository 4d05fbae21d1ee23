/*
 * Builds and parses ZIP extra fields for Unix file data. ZipTimeField writes a flag byte and then
 * a 32-bit little-endian modification time. ZipOwnerField writes a version byte, then uid and gid,
 * each after a one-byte size. ReadZipUnixField picks the layout by Id and fills TZipUnixFields,
 * setting HasTime or HasOwner only when the field is well formed.
 */
#include "copy/ZipUnixFields.h"

#include <limits>

namespace tarnwall {

namespace {

void Put32(std::string& Out, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out += static_cast<char>((Value >> (8 * i)) & 0xFF);
}

// Size bytes little-endian; false when the value does not fit 32 bits.
bool GetUnsigned(const unsigned char* P, std::size_t Size, std::uint32_t& Value) {
  std::uint64_t v = 0;
  // Reads from the last byte down, so the first byte ends up lowest: bytes 01 02 give 0x0201.
  for (std::size_t i = Size; i-- > 0;) {
    if (v >> 56) return false;
    v = (v << 8) | P[i];
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  Value = static_cast<std::uint32_t>(v);
  return true;
}

} // namespace

std::string ZipTimeField(std::int64_t ModTime) {
  // A time outside the signed 32-bit range gets no field at all: the result is an empty string.
  if (ModTime < std::numeric_limits<std::int32_t>::min() || ModTime > std::numeric_limits<std::int32_t>::max())
    return {};
  std::string out(1, '\x01'); // flags: the modification time follows
  Put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(ModTime)));
  return out;
}

std::string ZipOwnerField(std::uint32_t Uid, std::uint32_t Gid) {
  std::string out("\x01\x04", 2);
  Put32(out, Uid);
  out += '\x04';
  Put32(out, Gid);
  return out;
}

void ReadZipUnixField(std::uint16_t Id, const unsigned char* Data, std::size_t Size, TZipUnixFields& Fields) {
  if (Id == ZipTimeFieldId) {
    if (Size < 5 || !(Data[0] & 0x01)) return;
    std::uint32_t raw = 0;
    // Four bytes always fit 32 bits, so the result needs no check.
    GetUnsigned(Data + 1, 4, raw);
    // Casting back to signed keeps times before 1970 negative.
    Fields.ModTime = static_cast<std::int32_t>(raw);
    Fields.HasTime = true;
  } else if (Id == ZipOwnerFieldId) {
    if (Size < 3 || Data[0] != 1) return;
    const std::size_t uidSize = Data[1];
    // The uid must leave room for the gid's size byte. With 4-byte ids the field is 1+1+4+1+4 = 11
    // bytes.
    if (uidSize == 0 || uidSize > 8 || 2 + uidSize >= Size) return;
    const std::size_t gidSize = Data[2 + uidSize];
    if (gidSize == 0 || gidSize > 8 || 3 + uidSize + gidSize > Size) return;
    std::uint32_t uid = 0, gid = 0;
    if (!GetUnsigned(Data + 2, uidSize, uid) || !GetUnsigned(Data + 3 + uidSize, gidSize, gid)) return;
    Fields.Uid = uid;
    Fields.Gid = gid;
    Fields.HasOwner = true;
  }
}

} // namespace tarnwall
