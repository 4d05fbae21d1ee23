// TInfoZIP: the ZIP component that every ZIP copy thread shares.
//
// It adds files to an archive (new or existing), deletes members and lists
// the central directory, reporting each member it writes through OnProgress
// and OnPrint. The archive is written by libzip: the members that a run does
// not touch are copied raw (never inflated or deflated again) and the new
// archive is written once, under a temporary name beside the target that
// replaces it only when the write succeeded, so a failed or interrupted
// operation leaves the previous archive as it was.
//
// New and changed files are deflated ahead of the writer on worker threads
// (one per core, libdeflate) into memory, a bounded window of them at a time, and handed
// to libzip as already-deflated data with their CRC and sizes; files above a
// few megabytes are streamed and deflated by libzip on the writer instead, so
// memory stays bounded whatever the file sizes.
//
// Files to add are read through platform::Fs(); the archive file itself is
// read and written at its host path by the component's own source for libzip
// (large reads and gathered writes), and GetContents reads the central
// directory itself in one pass. A file that changes while it is read is read
// again (a few times) or stored as read with a warning naming it.
//
// Member names are the host's bytes, flagged UTF-8 only when they are valid
// UTF-8, and are read and looked up by those bytes (ZipDirEntry::Name too).
// Each member records its POSIX mode the way a Unix zip does: "made by"
// Unix, (S_IFREG or S_IFDIR | mode) in the high 16 bits of the external
// attributes, the DOS read-only (no owner write) and folder bits in the low byte;
// and its exact modification time and its owner in the extended-timestamp and
// Unix-owner extra fields (copy/ZipUnixFields.h) of both its headers, which
// GetContents reads back (ZipDirEntry::Unix).
//
// With a Password, every member written is encrypted with AES-256 (the AE-2
// form: no CRC in the headers, an authentication code after the data), and
// so is every member left as it was that is not encrypted yet (its data is
// read from the archive, not from its source). Encrypted members that are
// left as they were are copied raw: nothing is decrypted. Names, sizes,
// times, modes and owners stay readable without the password.
//
// Threads: one operation at a time per instance (ZipBusy; a second caller
// gets EZipException). The events run on the thread that called Add, Delete
// or GetContents. Setters are not synchronised: configure the component under
// the lock that its users share.
//
// Failures: every failed operation raises EZipException after OnError (text of
// the result code, code); ZipBusy is always cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/Exceptions.h"
#include "base/Secret.h"
#include "copy/ZipUnixFields.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EZipException, Exception);

// Codes of OnProgress.
enum TZipProgressCode : int {
  zpcUpdating = 0, // an existing member is replaced
  zpcAdding = 1,   // a new member is added
  zpcDeleting = 2, // a member is removed
  zpcError = 3,    // an error or warning about one file
  zpcOther = 4,    // anything else (only with ReportOnUnknownEvents)
};

// Result codes of an operation (index into ZipResultText).
enum : int {
  zrOk = 0,
  zrBadZip = 3,
  zrMemory = 4,
  zrLogic = 5,
  zrInterrupted = 9,
  zrTemp = 10,
  zrRead = 11,
  zrNothing = 12,
  zrNoArchive = 13,
  zrWrite = 14,
  zrCreate = 15,
  zrParams = 16,
  zrOpen = 18,
};

// The text of a result code ("Nothing to do!" for 12); empty for codes
// outside the table.
std::string ZipResultText(int Code);

// One member of an archive, read from the central directory.
struct ZipDirEntry {
  std::uint16_t VersionNeeded = 0; // 45 when the member needs ZIP64, else 20 (deflated) or 10
  std::uint16_t Flags = 0;         // bit 0 encrypted, bit 11 name in UTF-8
  std::uint16_t Method = 0;        // 0 stored, 8 deflated, ... (of an encrypted member: its data's method)
  std::uint32_t DosDateTime = 0;   // modification time as a DOS packed date-time
  std::uint32_t Crc32 = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t UncompressedSize = 0;
  std::uint16_t NameLength = 0;  // bytes of Name as stored (the whole name is always read)
  std::uint16_t ExtraLength = 0; // bytes of the central extra fields
  std::string Name;
  TZipUnixFields Unix; // the exact time and the owner, where the member has them
};
using ZipDirEntryList = std::vector<std::unique_ptr<ZipDirEntry>>;

using TZipProgressEvent =
    std::function<void(int as_code, const std::string& as_filename, const std::string& as_info, int& ai_result)>;
using TPrintEvent = std::function<void(const std::string& as_message, int& ai_result)>;
using TErrorEvent = std::function<void(const std::string& as_message, int ai_code)>;
using TPasswordEvent =
    std::function<void(char* as_password, int ai_code, const char* st1, const char* st2, int& li_result)>;
using TCommentEvent = std::function<void(const char* as_filename, const char*& as_comment)>;

class TInfoZIP : public TComponent {
public:
  static constexpr int MaxDirLength = 128;

  TInfoZIP();
  ~TInfoZIP() override;
  const char* ClassName() const override { return "TInfoZIP"; }

  std::string ZipFilename;
  // Files for the next operation: paths (Windows form or host paths) for Add,
  // member names for Delete.
  std::vector<std::string> FileList;
  // Where Add and Delete take the existing members from, when not
  // ZipFilename itself: the result is written to ZipFilename (replacing it)
  // and this archive is never modified. Empty: ZipFilename is updated.
  std::string BaseArchive;

  bool ReportOnUnknownEvents = false;
  bool IncSystem = true;
  bool IncVolume = false;
  bool IncExtra = true;
  bool NoDirEntries = false;
  bool Verbose = false;
  bool QuietOperation = false; // no OnPrint lines
  bool CRLF_LF = false;
  bool LF_CRLF = false;
  bool JunkDirNames = false; // members named by the file name alone
  bool Recurse = false;
  bool Grow = false; // keep the members of an existing archive; without it the archive is replaced
  bool ForceDOSNames = false;
  bool MoveFiles = false; // delete each source file once the archive is written
  bool DeleteEntries = false;
  bool Update = false;  // replace a member only with a newer file
  bool Freshen = false; // replace existing members with newer files, add none
  bool JunkSFXPrefix = false;
  bool SetToLatestTime = false; // the archive gets the time of its newest member
  bool PutComment = false;
  bool UpdateOffsets = false;
  bool Privilege = false;
  int Repair = 0;

  // Members are encrypted with it when it is not empty. Configure it under
  // the lock the component's users share, and clear it after the operation.
  TSecret Password;
  // Members left as they were that the last Add or Delete encrypted.
  int EncryptedExisting = 0;

  bool EncryptionSupported() const;
  bool ZipBusy() const { return busy_.load(); }
  // Entries of the last listing that were not handed out; GetContents leaves it empty.
  const ZipDirEntryList& ZipContents() const { return contents_; }

  int CompressionLevel() const { return compressionLevel_; }
  void SetCompressionLevel(int Value); // 0..9
  const std::string& RootDir() const { return rootDir_; }
  void SetRootDir(const std::string& Value); // relative names in FileList are taken from here
  const std::string& TempDir() const { return tempDir_; }
  void SetTempDir(const std::string& Value);

  TZipProgressEvent OnProgress;
  TPrintEvent OnPrint;
  TErrorEvent OnError;
  // Kept for callers that assign them; nothing raises them: the password is
  // given before the operation and archive comments are never asked for.
  TPasswordEvent OnPassword;
  TCommentEvent OnComment;

  // Archives every file of FileList into ZipFilename.
  void Add();
  // Removes the members named in FileList.
  void Delete();
  // Reads the members of ZipFilename into List (appended; the caller owns them).
  // A missing or empty archive file gives nothing.
  void GetContents(ZipDirEntryList& List);
  // One line per setting ("Grow: On", "Compression: 9", ...).
  void DumpOptions(std::vector<std::string>& Lines) const;

  // Whether Password opens the member Member of Archive (drive form or host
  // path): its whole data is read, so the authentication code of an encrypted
  // member is checked. Raises EZipException when the archive or the member
  // cannot be read for any other reason.
  static bool PasswordOpens(const std::string& Archive, const std::string& Member, const TSecret& Password);

  // The member name of a file: the name alone with JunkDirNames; otherwise the
  // path without its drive root, or without the two leading backslashes of a
  // UNC path, with '/' between folders. A relative path keeps its folders.
  // Names are the host's (platform/HostNames.h): a '\' of a host name is a
  // '\' in the member, as a zip tool on Linux stores it.
  static std::string MemberName(const std::string& Path, bool JunkDirNames);
  // The path, in the core's form, of a member name below where it is
  // restored: the inverse of MemberName's names ('/' becomes '\').
  static std::string MemberPath(const std::string& Member);

private:
  class Operation;
  friend class Operation;

  std::atomic<bool> busy_{false};
  int compressionLevel_ = 7;
  std::string rootDir_;
  std::string tempDir_;
  ZipDirEntryList contents_;
};

// The one component the ZIP copy threads share: created by the first
// AcquireZip, freed by the ReleaseZip that balances the last one. Thread-safe.
TInfoZIP* AcquireZip();
void ReleaseZip();

} // namespace tarnwall
