// The Unix extra fields of a ZIP member, as Unix archivers write and read
// them: the extended timestamp (0x5455: the modification time in whole
// seconds, a signed 32-bit count from the epoch) and the Unix owner (0x7875,
// "ux": version 1, then uid and gid with their sizes in bytes). The writer
// puts the same data in the local and the central header; readers take the
// modification time, the first value after the flags in either header.
//
// Pure functions on bytes; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwall {

inline constexpr std::uint16_t ZipTimeFieldId = 0x5455;
inline constexpr std::uint16_t ZipOwnerFieldId = 0x7875;

struct TZipUnixFields {
  bool HasTime = false;
  std::int64_t ModTime = 0; // seconds since the epoch (UTC)
  bool HasOwner = false;
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
};

// The data of each field (without its id and size). ZipTimeField gives ""
// for a time the field cannot hold (before 1901-12-13, after 2038-01-19).
std::string ZipTimeField(std::int64_t ModTime);
std::string ZipOwnerField(std::uint32_t Uid, std::uint32_t Gid);

// Takes one field's data into Fields when Id is one of ours and the data is
// well-formed; anything else leaves Fields as it was.
void ReadZipUnixField(std::uint16_t Id, const unsigned char* Data, std::size_t Size, TZipUnixFields& Fields);

} // namespace tarnwall
