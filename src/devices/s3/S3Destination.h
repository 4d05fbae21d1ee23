// The device for destinations in object storage (a bucket of an S3-style
// server, below a key prefix). Paths are "/folder/sub/file" with '/' as the
// separator; the key of a path is the path without its leading '/'.
//
// Folders: a folder exists while a key lies below it; CreateDirectory stores
// an empty marker object "folder/" so that empty folders stay. Listings are
// read folder by folder with '/' as the delimiter, 1,000 keys a request.
// Listed keys are data: a name that is not a plain name (".", "..", empty as
// in "a//b", control characters, see devices/remote/ObjectKeys.h) is never
// handed out, and the device logs each such key once. Keys of ours that end
// in '/' are folder markers, never files.
//
// Files: one object per file, put whole (one checked PUT, or a multipart
// upload completed only when every part is stored). The source's
// modification time (ns) and permission bits travel as metadata
// (x-amz-meta-mtime "SECONDS.NANOSECONDS", x-amz-meta-mode octal), so any
// tool sees them and a download gets them back.
//
// Knowing what is there: a listing tells size and ETag, not the source's
// time. The device keeps an index object beside the files (IndexName at the
// root of the device's prefix, never listed, moved or deleted as a file)
// with, per key of the folder and its generations, the size, ETag, time and
// mode it uploaded (bucket keys, percent-encoded, one line each). A listed object whose size and ETag
// match its index entry is the version uploaded with that time (exact times
// for the scanner); any other (changed or put by someone else) counts as
// different and is copied again. FlushWrites writes the index when it
// changed. A deleted object is simply not listed, and is copied again.
//
// Generations: LinkUnchanged gives the new backup a server-side copy of the
// older backup's object when it is still the source's version (nothing is
// uploaded again); moving a folder copies its objects on the server and
// deletes the old keys.
//
// Connect checks the bucket and aborts multipart uploads a killed run left
// open below the prefix or its generations' (logged).
//
// Failures raise EDestinationDeviceException (s3::ES3Exception) with the
// server's code and message; an unreadable source raises
// EDestinationDeviceWarningException. Threads: as every device (see
// DestinationDevices.h); uploads use worker threads of their own, joined
// before CopyFile returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/DestinationDevices.h"
#include "devices/s3/S3Client.h"

namespace tarnwall {

// The device's separator (as FTP's).
inline constexpr char S3DeviceSeparator = '/';

// What the device knows of one uploaded object.
struct TS3IndexEntry {
  std::int64_t Size = 0;
  std::string ETag;
  platform::FileTime LastWrite;
  std::uint32_t Mode = 0;
};

// One listed entry of a folder.
struct TS3ListedEntry {
  std::string Name;
  bool Folder = false;
  std::int64_t Size = 0;
  std::string ETag;
  bool ExactTime = false; // LastWrite from the index (the object is the one uploaded)
  platform::FileTime LastWrite;
  std::uint32_t Mode = 0;
};

class TS3Destination : public TDestinationDevice {
public:
  // The index object's name at the root of the device's prefix.
  static constexpr const char* IndexName = ".tarnwall-index";

  TS3Destination(const std::string& Path, int Timeout);
  ~TS3Destination() override;

  // Call before the first operation. The endpoint (with the keys) is copied.
  void SetConnection(const s3::TS3Endpoint& Endpoint, const std::string& Bucket);

  bool FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  bool DestFileMatches(const std::string& DestFile, std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA,
                       std::int64_t SizeB) override;
  bool FilesMatchExact(const platform::FileTime& TimeA, const platform::FileTime& TimeB, std::uint32_t AgeA,
                       std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  void DeleteFile(const std::string& FileName) override;
  bool CanLink() const override { return true; }
  TLinkResult LinkUnchanged(const std::string& Source, const std::string& Existing, const std::string& NewName,
                            platform::WinError& Code) override;
  void MoveFile(const std::string& OldName, const std::string& NewName) override;
  // Upload (local Source, remote Dest) or download (remote Source, local
  // Dest: the object's time and mode are given back where kept).
  void CopyFile(const std::string& Source, const std::string& Dest) override;
  void SetFileAttr(const std::string& FileName, std::uint32_t Attr) override;
  std::uint32_t GetFileAttr(const std::string& FileName) override;
  std::uint32_t GetFileAge(const std::string& FileName) override;
  std::int64_t GetFileSize(const std::string& FileName) override;
  bool FileExists(const std::string& FileName) override;
  void Connect() override;
  std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) override;
  void CreateDirectory(const std::string& Dir) override;
  void MoveDirectory(const std::string& OldDir, const std::string& NewDir) override;
  void RemoveDirectory(const std::string& Dir) override;
  // Every key below Dir, deleted 1,000 a request.
  void DeleteTree(std::string Dir) override;
  // Local paths (a drive or share root) are answered by the local file system.
  bool DirectoryExists(const std::string& Dir) override;
  // Objects keep no folder attributes.
  void CopyFolderAttributes(const std::string&, std::string) override {}
  bool GetVolumeName(const std::string& Path, std::string& Name) override;
  bool VolumeAvailable(const std::string& Path) override;
  void ChangeDirectory(const std::string& Dir) override;
  // Writes the index when it changed.
  void FlushWrites() override;

  // The entries of one folder ("/a/b"), from the cache when listed before
  // and not written since.
  const std::vector<TS3ListedEntry>& ListFolder(const std::string& Dir);
  // True (Path left with '\') for a path with a drive or share root; else
  // False (Path left with '/').
  static bool IsLocalPath(std::string& Path);
  // "a/b" for "/a/b", "\a\b", "a/b/".
  std::string KeyOf(const std::string& Path) const;
  s3::TS3Client& Client();
  const std::string& Bucket() const { return bucket_; }
  const std::map<std::string, TS3IndexEntry>& Index() const { return index_; }

private:
  void Upload(const std::string& Source, const std::string& Dest);
  void Download(const std::string& Source, const std::string& Dest);
  void LoadIndex();
  // The listed entry of a file path, or null.
  const TS3ListedEntry* FindEntry(const std::string& FileName);
  // Forgets the cached listing of the folder holding Key.
  void Invalidate(const std::string& Key);
  // Copies every key below OldKey/ to NewKey/ (and the index entries), then
  // deletes the old keys when Move.
  void CopyTree(const std::string& OldKey, const std::string& NewKey, bool Move);
  std::string IndexKey() const;
  // Key lies in the device's folder or in one of its generations'
  // ("folder-2/...", "folder-in-progress/...").
  bool OwnedKey(const std::string& Key) const;
  void LogOnce(const std::string& Line);

  s3::TS3Endpoint endpoint_;
  std::string bucket_;
  std::unique_ptr<s3::TS3Client> client_;
  std::map<std::string, TS3IndexEntry> index_; // by key
  bool indexLoaded_ = false;
  bool indexDirty_ = false;
  std::map<std::string, std::vector<TS3ListedEntry>> listings_; // by folder key
  std::set<std::string> logged_;
};

} // namespace tarnwall
