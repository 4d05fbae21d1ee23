/*
 * Presents a bucket as a destination device. Paths become '/'-separated keys, folders are the
 * common prefixes of delimited listings, and local files travel through PutFile and GetObject.
 * Object times are upload times, so an index object under the root keeps each uploaded key's size,
 * ETag, exact mtime and mode. LoadIndex reads it once, changes edit the in-memory map and set
 * indexDirty_, and FlushWrites writes it back. Folder listings are cached in listings_ and dropped
 * by Invalidate after each change; the client is built lazily from what SetConnection supplied.
 */
#include "devices/s3/S3Destination.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include "devices/local/LocalDestination.h"
#include "devices/remote/ListedNames.h"
#include "devices/remote/ObjectKeys.h"
#include "devices/remote/UploadSource.h"
#include "devices/s3/SigV4.h"
#include "platform/DosTime.h"

namespace tarnwall {

namespace {

using platform::FileTime;

// Writes seconds plus a nine-digit nanosecond part, e.g. {1700, 5} -> "1700.000000005". ParseMtime
// reads back exactly this form.
std::string MtimeText(const FileTime& Time) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld.%09d", static_cast<long long>(Time.Seconds), Time.Nanoseconds);
  return buffer;
}

// Accepts whole seconds, or seconds with exactly nine fraction digits. "12.5" fails because its
// fraction has one digit, and any trailing text fails too; on failure Time is left untouched.
bool ParseMtime(const std::string& Text, FileTime& Time) {
  char* end = nullptr;
  const long long seconds = std::strtoll(Text.c_str(), &end, 10);
  if (end == Text.c_str()) return false;
  long nanos = 0;
  if (*end == '.') {
    const char* start = end + 1;
    nanos = std::strtol(start, &end, 10);
    if (end - start != 9 || nanos < 0 || nanos > 999999999) return false;
  }
  if (*end != '\0') return false;
  Time.Seconds = seconds;
  Time.Nanoseconds = static_cast<std::int32_t>(nanos);
  return true;
}

// Keeps only the permission and special bits, in octal: 0100644 -> "644".
std::string ModeText(std::uint32_t Mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%o", Mode & 07777);
  return buffer;
}

// Gives the packed DOS date-time that GetTime and GetFileAge return; the nanoseconds are dropped.
std::uint32_t AgeOf(const FileTime& Time) {
  return platform::TimeTToDosDateTime(static_cast<std::time_t>(Time.Seconds));
}

// "2024-01-02T03:04:05.000Z" -> seconds since 1970.
bool ParseIsoTime(const std::string& Text, FileTime& Time) {
  // The fraction and the zone letter are not read, and timegm treats the fields as UTC.
  std::tm t{};
  if (std::sscanf(Text.c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    return false;
  // struct tm counts years from 1900 and months from 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  Time.Seconds = static_cast<std::int64_t>(timegm(&t));
  Time.Nanoseconds = 0;
  return true;
}

// ParentKey("a/b/c") is "a/b". A top-level key gives "", which ListFolder reads as the root.
std::string ParentKey(const std::string& Key) {
  const std::size_t slash = Key.rfind('/');
  return slash == std::string::npos ? std::string() : Key.substr(0, slash);
}

std::string LastPart(const std::string& Key) {
  const std::size_t slash = Key.rfind('/');
  return slash == std::string::npos ? Key : Key.substr(slash + 1);
}

// Walks a snapshot of one folder. FindFirstMask copies ListFolder's sorted vector, so later cache
// changes do not disturb a walk in progress.
class TS3Search : public TDDSearch {
public:
  explicit TS3Search(TS3Destination& Device) : device_(Device) {}
  void FindFirst(const std::string& Path) override { FindFirstMask(Path, ""); }
  // The mask is matched as an exact name, not a wildcard. With no match, the search starts at Eof.
  void FindFirstMask(const std::string& Path, const std::string& Mask) override {
    entries_ = device_.ListFolder(Path);
    index_ = 0;
    if (Mask.empty()) return;
    while (index_ < entries_.size() && entries_[index_].Name != Mask) ++index_;
  }
  void FindNext() override {
    if (index_ < entries_.size()) ++index_;
  }
  std::string GetName() const override { return Current().Name; }
  std::int64_t GetSize() const override { return Current().Folder ? 0 : Current().Size; }
  // A folder is no object and has no time of its own: 0, unknown.
  std::uint32_t GetTime() const override { return Current().Folder ? 0 : AgeOf(Current().LastWrite); }
  std::uint32_t GetAttr() const override { return Current().Folder ? platform::faDirectory : platform::faArchive; }
  bool Eof() const override { return index_ >= entries_.size(); }
  char GetSeparator() const override { return S3DeviceSeparator; }
  bool GetLastWrite(FileTime& Time) const override {
    if (!Current().ExactTime) return false;
    Time = Current().LastWrite;
    return true;
  }
  std::uint32_t GetMode() const override { return Current().Mode; }

private:
  // Every getter goes through here, so reading past the end raises instead of indexing out of
  // range.
  const TS3ListedEntry& Current() const {
    if (Eof()) throw EDestinationDeviceException("No current entry in the listing");
    return entries_[index_];
  }
  TS3Destination& device_;
  std::vector<TS3ListedEntry> entries_;
  std::size_t index_ = 0;
};

// A local file opened for reading, read at offsets from several threads.
class TSharedReader {
public:
  explicit TSharedReader(std::unique_ptr<platform::FileHandle> File) : file_(std::move(File)) {}
  // Seek and read happen under one lock because the handle has a single file position shared by
  // all workers. Fewer than Count bytes come back at end of file, or after a failed seek or read.
  std::size_t Read(std::int64_t Offset, char* Buffer, std::size_t Count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_->Seek(Offset, platform::SeekOrigin::Begin) != platform::ERROR_SUCCESS) return 0;
    std::size_t done = 0;
    while (done < Count) {
      std::size_t n = 0;
      if (file_->Read(Buffer + done, Count - done, n) != platform::ERROR_SUCCESS || n == 0) break;
      done += n;
    }
    return done;
  }
  platform::FileHandle& File() { return *file_; }

private:
  std::mutex mutex_;
  std::unique_ptr<platform::FileHandle> file_;
};

} // namespace

TS3Destination::TS3Destination(const std::string& Path, int Timeout) : TDestinationDevice(Path, Timeout) {
  Separator = S3DeviceSeparator;
  // A time-out of 0 or less becomes 60 seconds.
  endpoint_.TimeoutSeconds = Timeout > 0 ? Timeout : 60;
}

TS3Destination::~TS3Destination() = default;

// Keeps the constructor's time-out when the new endpoint has none. Drops the existing client so
// that the next Client() call uses the new settings.
void TS3Destination::SetConnection(const s3::TS3Endpoint& Endpoint, const std::string& Bucket) {
  const int timeout = endpoint_.TimeoutSeconds;
  endpoint_ = Endpoint;
  if (endpoint_.TimeoutSeconds <= 0) endpoint_.TimeoutSeconds = timeout;
  bucket_ = Bucket;
  client_.reset();
}

// Built on first use; raises before any request is made if no bucket was set.
s3::TS3Client& TS3Destination::Client() {
  if (!client_) {
    if (bucket_.empty()) throw EDestinationDeviceException("No bucket is set for " + RootPath);
    client_ = std::make_unique<s3::TS3Client>(endpoint_);
  }
  return *client_;
}

// Both separators count, and leading, repeated and trailing ones are dropped, e.g. "\a//b\" ->
// "a/b".
std::string TS3Destination::KeyOf(const std::string& Path) const {
  std::string key;
  bool slash = true; // drops leading and repeated separators
  for (char c : Path) {
    if (c == '/' || c == '\\') {
      if (!slash) key += '/';
      slash = true;
    } else {
      key += c;
      slash = false;
    }
  }
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// A path is local when it starts with a drive letter and colon, or with two slashes or
// backslashes. It is rewritten in place: local paths get backslashes, bucket paths get forward
// slashes.
bool TS3Destination::IsLocalPath(std::string& Path) {
  const bool rooted = (Path.size() >= 2 && std::isalpha(static_cast<unsigned char>(Path[0])) && Path[1] == ':') ||
                      Path.rfind("\\\\", 0) == 0 || Path.rfind("//", 0) == 0;
  for (char& c : Path) c = rooted ? (c == '/' ? '\\' : c) : (c == '\\' ? '/' : c);
  return rooted;
}

// With root "r", owned keys are "r/...", "r-<digits>/..." and "r-in-progress/...". "r-old/x",
// "r-2" and "r" itself are not owned, and an empty root owns every key.
bool TS3Destination::OwnedKey(const std::string& Key) const {
  const std::string root = KeyOf(RootPath);
  if (root.empty()) return true;
  if (Key.compare(0, root.size(), root) != 0 || Key.size() <= root.size()) return false;
  if (Key[root.size()] == '/') return true;
  if (Key[root.size()] != '-') return false;
  // The older generations ("folder-2/") and a run's new one ("folder-in-progress/").
  const std::size_t slash = Key.find('/', root.size());
  if (slash == std::string::npos) return false;
  const std::string tail = Key.substr(root.size() + 1, slash - root.size() - 1);
  return tail == "in-progress" ||
         (!tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// The index sits directly under the root key, or at the bucket's top when the root is empty.
std::string TS3Destination::IndexKey() const {
  const std::string root = KeyOf(RootPath);
  return root.empty() ? std::string(IndexName) : root + "/" + IndexName;
}

// Each distinct line is reported once per device object.
void TS3Destination::LogOnce(const std::string& Line) {
  if (logged_.insert(Line).second) DoMessage(Line);
}

// A HEAD on the bucket tells a missing bucket apart from other failures. Open multipart uploads
// under the root are then aborted before the index is loaded.
void TS3Destination::Connect() {
  s3::TS3Client& client = Client();
  s3::TS3Request head;
  head.Method = "HEAD";
  head.Bucket = bucket_;
  const s3::TS3Response response = client.SendAllowMissing(head);
  if (response.Status == 404) throw EDestinationDeviceException("The bucket " + bucket_ + " does not exist");
  const std::string root = KeyOf(RootPath);
  // The bare root as a prefix also lists sibling keys such as "r-2/" or "rx"; OwnedKey keeps only
  // this device's uploads.
  for (const s3::TS3Upload& upload : client.ListMultipartUploads(bucket_, root)) {
    if (!OwnedKey(upload.Key)) continue;
    client.AbortMultipartUpload(bucket_, upload.Key, upload.UploadId);
    DoMessage("An upload left open by an earlier run was aborted: " + PrintableListedName(upload.Key));
  }
  LoadIndex();
}

void TS3Destination::LoadIndex() {
  // indexLoaded_ is set once a request has answered, even for a missing or foreign index, so that
  // index is not fetched again.
  if (indexLoaded_) return;
  index_.clear();
  std::string text;
  s3::TS3Request get;
  get.Bucket = bucket_;
  get.Key = IndexKey();
  const s3::TS3Response response = Client().SendAllowMissing(get);
  indexLoaded_ = true;
  if (response.Status == 404) return;
  std::istringstream in(response.Body);
  std::string line;
  // The first line must be the exact header that FlushWrites writes. Otherwise the map stays empty
  // and no listed object gets an exact time.
  if (!std::getline(in, line) || line != "tarnwall-s3-index 1") {
    LogOnce("The index " + IndexKey() + " is not one this program wrote; every file counts as changed");
    return;
  }
  // Each line holds key (URI-encoded), size, ETag, mtime and octal mode, separated by tabs. A line
  // that does not split, decode or parse is skipped, and so is any key outside this device's tree.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string encoded, size, etag, mtime, mode, key;
    if (!std::getline(fields, encoded, '\t') || !std::getline(fields, size, '\t') ||
        !std::getline(fields, etag, '\t') || !std::getline(fields, mtime, '\t') || !std::getline(fields, mode) ||
        !s3::UriDecode(encoded, key))
      continue;
    TS3IndexEntry entry;
    entry.Size = std::atoll(size.c_str());
    entry.ETag = etag;
    if (!ParseMtime(mtime, entry.LastWrite)) continue;
    entry.Mode = static_cast<std::uint32_t>(std::strtoul(mode.c_str(), nullptr, 8));
    if (OwnedKey(key)) index_[key] = entry;
  }
}

// Rewrites the whole index as one object, but only when something changed and a client exists.
void TS3Destination::FlushWrites() {
  if (!indexDirty_ || !client_) return;
  std::string text = "tarnwall-s3-index 1\n";
  for (const auto& [key, entry] : index_) {
    if (!OwnedKey(key)) continue;
    // Keys are URI-encoded here; LoadIndex reverses this with UriDecode.
    text += s3::UriEncode(key, false) + '\t' + std::to_string(entry.Size) + '\t' + entry.ETag + '\t' +
            MtimeText(entry.LastWrite) + '\t' + ModeText(entry.Mode) + '\n';
  }
  Client().PutObject(bucket_, IndexKey(), text, {});
  // Cleared only after the PUT returned, so a failed write is tried again at the next flush.
  indexDirty_ = false;
}

// Returns a cached, name-sorted listing of one folder. The reference lasts until that folder is
// invalidated or the cache is cleared.
const std::vector<TS3ListedEntry>& TS3Destination::ListFolder(const std::string& Dir) {
  const std::string key = KeyOf(Dir);
  if (const auto it = listings_.find(key); it != listings_.end()) return it->second;
  if (!indexLoaded_) LoadIndex();
  // All 64 cached listings are dropped at once, so any later ListFolder call can invalidate a
  // reference handed out earlier.
  if (listings_.size() >= 64) listings_.clear(); // a walk needs a few folders at a time
  // The root lists with an empty prefix, and other folders with "key/", so "a" does not also match
  // "ab".
  const std::string prefix = key.empty() ? key : key + "/";
  const std::string indexKey = IndexKey();
  std::vector<TS3ListedEntry> entries;
  Client().ListObjects(
      bucket_, prefix, "/",
      [&](const s3::TS3Object& object) {
        if (object.Key == prefix || object.Key == indexKey) return; // the folder's marker, the index
        if (!IsPlainObjectKey(object.Key, prefix)) {
          LogOnce("An object of an unusable name is left alone: " + PrintableListedName(object.Key));
          return;
        }
        TS3ListedEntry entry;
        entry.Name = object.Key.substr(prefix.size());
        entry.Size = object.Size;
        entry.ETag = object.ETag;
        // An index entry counts only while its size and ETag both match the listed object; then
        // its exact mtime and mode are used. Otherwise the server's LastModified, whole seconds
        // only, is used and ExactTime stays false.
        const auto known = index_.find(object.Key);
        if (known != index_.end() && known->second.Size == object.Size && known->second.ETag == object.ETag) {
          entry.ExactTime = true;
          entry.LastWrite = known->second.LastWrite;
          entry.Mode = known->second.Mode;
        } else {
          ParseIsoTime(object.LastModified, entry.LastWrite);
        }
        entries.push_back(std::move(entry));
      },
      [&](const std::string& folder) {
        // Turns the common prefix "prefix/name/" into the folder name "name", without its trailing
        // slash.
        const std::string name = folder.substr(prefix.size(), folder.size() - prefix.size() - 1);
        if (folder.size() <= prefix.size() + 1 || !IsPlainObjectKey(prefix + name, prefix)) {
          LogOnce("A folder of an unusable name is left alone: " + PrintableListedName(folder));
          return;
        }
        TS3ListedEntry entry;
        entry.Name = name;
        entry.Folder = true;
        entries.push_back(std::move(entry));
      });
  // Sorted by name so that FindEntry can binary-search.
  std::sort(entries.begin(), entries.end(),
            [](const TS3ListedEntry& a, const TS3ListedEntry& b) { return a.Name < b.Name; });
  return listings_[key] = std::move(entries);
}

// Looks the name up in its parent's listing. The pointer it returns points into the cache, so it
// is only good until the next listing change.
const TS3ListedEntry* TS3Destination::FindEntry(const std::string& FileName) {
  const std::string key = KeyOf(FileName);
  const std::vector<TS3ListedEntry>& entries = ListFolder(ParentKey(key));
  const std::string name = LastPart(key);
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const TS3ListedEntry& e, const std::string& n) { return e.Name < n; });
  return it != entries.end() && it->Name == name ? &*it : nullptr;
}

// Drops only the parent folder's cached listing; the index map is left as it is.
void TS3Destination::Invalidate(const std::string& Key) { listings_.erase(ParentKey(Key)); }

bool TS3Destination::FilesMatch(std::uint32_t, std::uint32_t, std::int64_t, std::int64_t) {
  // An object without an index entry is not known to be the source's version.
  return false;
}

bool TS3Destination::DestFileMatches(const std::string&, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t) {
  return false;
}

bool TS3Destination::FilesMatchExact(const FileTime& TimeA, const FileTime& TimeB, std::uint32_t, std::uint32_t,
                                     std::int64_t SizeA, std::int64_t SizeB) {
  // Only size and the full mtime decide; attributes play no part.
  return SizeA == SizeB && TimeA.Seconds == TimeB.Seconds && TimeA.Nanoseconds == TimeB.Nanoseconds;
}

void TS3Destination::DeleteFile(const std::string& FileName) {
  const std::string key = KeyOf(FileName);
  Client().DeleteObject(bucket_, key);
  // The index is marked dirty only when the key had an entry.
  if (index_.erase(key)) indexDirty_ = true;
  Invalidate(key);
}

// Copies an unchanged object on the server instead of uploading it. The local Source must match
// Existing's index-backed entry in size, exact mtime and permission bits; otherwise Differs sends
// the caller back to a normal upload.
TDestinationDevice::TLinkResult TS3Destination::LinkUnchanged(const std::string& Source, const std::string& Existing,
                                                              const std::string& NewName, platform::WinError& Code) {
  Code = platform::ERROR_SUCCESS;
  std::unique_ptr<platform::FileHandle> file;
  platform::FileStatus status;
  if (const platform::WinError err = platform::Fs().CreateFile(Source, platform::GENERIC_READ,
                                                               platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                               platform::OPEN_EXISTING, file)) {
    Code = err;
    return TLinkResult::Failed;
  }
  if (const platform::WinError err = file->GetStatus(status)) {
    Code = err;
    return TLinkResult::Failed;
  }
  const TS3ListedEntry* entry = FindEntry(Existing);
  if (!entry || entry->Folder || !entry->ExactTime || entry->Size != status.Size ||
      entry->LastWrite.Seconds != status.LastWrite.Seconds ||
      entry->LastWrite.Nanoseconds != status.LastWrite.Nanoseconds || entry->Mode != (status.Mode & 07777))
    return TLinkResult::Differs;
  const std::string from = KeyOf(Existing);
  const std::string to = KeyOf(NewName);
  Client().CopyObject(bucket_, from, to);
  index_[to] = index_[from];
  indexDirty_ = true;
  Invalidate(to);
  return TLinkResult::Linked;
}

// Copy then delete, since a bucket has no rename. If the delete raises, both keys remain and the
// index is unchanged.
void TS3Destination::MoveFile(const std::string& OldName, const std::string& NewName) {
  const std::string from = KeyOf(OldName);
  const std::string to = KeyOf(NewName);
  Client().CopyObject(bucket_, from, to);
  Client().DeleteObject(bucket_, from);
  if (const auto it = index_.find(from); it != index_.end()) {
    index_[to] = it->second;
    index_.erase(from);
    indexDirty_ = true;
  }
  Invalidate(from);
  Invalidate(to);
}

void TS3Destination::CopyFile(const std::string& Source, const std::string& Dest) {
  std::string source = Source;
  std::string dest = Dest;
  const bool sourceLocal = IsLocalPath(source);
  const bool destLocal = IsLocalPath(dest);
  // Exactly one side must be local, and which side it is picks the direction.
  if (sourceLocal == destLocal)
    throw EDestinationDeviceException("One of " + Source + " and " + Dest +
                                      " must be local and the other in the bucket - unable to copy");
  CopyWarning.clear();
  ReplacesExisting = false;
  if (sourceLocal)
    Upload(source, dest);
  else
    Download(source, dest);
}

// Stores mtime and mode twice: as object metadata, which Download restores, and in the index,
// which listings use.
void TS3Destination::Upload(const std::string& Source, const std::string& Dest) {
  platform::FileStatus before;
  std::unique_ptr<platform::FileHandle> file = OpenUploadSource(Source, RequireWriteAccess, before);
  CopySize = before.Size;
  TSharedReader reader(std::move(file));
  const std::string key = KeyOf(Dest);
  const std::map<std::string, std::string> metadata{{"mtime", MtimeText(before.LastWrite)},
                                                    {"mode", ModeText(before.Mode)}};
  bool aborted = false;
  std::string etag;
  try {
    etag = Client().PutFile(
        bucket_, key, before.Size,
        [&reader](std::int64_t Offset, char* Buffer, std::size_t Count) { return reader.Read(Offset, Buffer, Count); },
        metadata,
        [this, &aborted](std::int64_t Done) {
          // The progress callback may set aborted; returning false makes PutFile abort the upload.
          if (OnProgress) OnProgress(*this, ProgressPercent(Done), aborted);
          return !aborted;
        });
  } catch (const s3::ES3Exception& e) {
    // The listing is dropped on failure too, because the object's state is unknown after a failed
    // put.
    Invalidate(key);
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + e.Message());
  }
  Invalidate(key);
  platform::FileStatus after;
  // A source whose size or mtime moved during the upload keeps its object but loses its index
  // entry.
  if (reader.File().GetStatus(after) == platform::ERROR_SUCCESS &&
      (after.Size != before.Size || after.LastWrite.Seconds != before.LastWrite.Seconds ||
       after.LastWrite.Nanoseconds != before.LastWrite.Nanoseconds)) {
    CopyWarning = Source + " changed while it was copied";
    // Not recorded: the next run copies it again.
    if (index_.erase(key)) indexDirty_ = true;
    return;
  }
  // Only permission bits are stored, the same bits that LinkUnchanged compares.
  index_[key] = TS3IndexEntry{before.Size, etag, before.LastWrite, before.Mode & 07777};
  indexDirty_ = true;
}

// HEAD supplies size, ETag and metadata first. The body then streams straight into the file while
// its MD5 is computed.
void TS3Destination::Download(const std::string& Source, const std::string& Dest) {
  const std::string key = KeyOf(Source);
  s3::TS3Head head;
  if (!Client().HeadObject(bucket_, key, head))
    throw EDestinationDeviceException("Unable to get " + Source + ", it does not exist");
  CopySize = head.Size;
  std::unique_ptr<platform::FileHandle> out;
  if (const platform::WinError err =
          platform::Fs().CreateFile(Dest, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, out))
    throw EDestinationDeviceException("Unable to create " + Dest + ", " + FileErrorText(err));
  // A plain ETag is the object's MD5: the download is checked against it.
  const bool checkMd5 = head.ETag.size() == 32 && head.ETag.find('-') == std::string::npos;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  std::int64_t done = 0;
  bool aborted = false;
  platform::WinError writeError = platform::ERROR_SUCCESS;
  try {
    Client().GetObject(bucket_, key, [&](const char* Data, std::size_t Count) {
      std::size_t written = 0;
      writeError = out->Write(Data, Count, written);
      // Returning false stops the transfer. The catch below reports a recorded write error ahead
      // of the server's message.
      if (writeError || written != Count) return false;
      EVP_DigestUpdate(md5.get(), Data, Count);
      done += static_cast<std::int64_t>(Count);
      if (OnProgress) OnProgress(*this, ProgressPercent(done), aborted);
      return !aborted;
    });
  } catch (const s3::ES3Exception& e) {
    if (writeError) throw EDestinationDeviceException("Unable to write " + Dest + ", " + FileErrorText(writeError));
    throw EDestinationDeviceException("Unable to get " + Source + ", " + (aborted ? "stopped" : e.Message()));
  }
  // A body that ends short without an exception still fails here.
  if (done != head.Size)
    throw EDestinationDeviceException("Unable to get " + Source + ", " + std::to_string(done) + " of " +
                                      std::to_string(head.Size) + " bytes arrived");
  if (checkMd5) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &length);
    if (s3::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length)) != head.ETag)
      throw EDestinationDeviceException("Unable to get " + Source + ", its content does not match its checksum");
  }
  FileTime time;
  // Mode and mtime are restored only on a best-effort basis: their failures are ignored, and an
  // unparsable mtime leaves the file's time as written.
  if (const auto mode = head.Metadata.find("mode"); mode != head.Metadata.end())
    (void)out->SetMode(static_cast<std::uint32_t>(std::strtoul(mode->second.c_str(), nullptr, 8)) & 07777);
  if (const auto mtime = head.Metadata.find("mtime"); mtime != head.Metadata.end() && ParseMtime(mtime->second, time))
    (void)out->SetTimes(&time, nullptr);
  if (const platform::WinError err = out->Close())
    throw EDestinationDeviceException("Unable to write " + Dest + ", " + FileErrorText(err));
}

// Objects hold no attributes, so this does nothing.
void TS3Destination::SetFileAttr(const std::string&, std::uint32_t) {}

std::uint32_t TS3Destination::GetFileAttr(const std::string& FileName) {
  const TS3ListedEntry* entry = FindEntry(FileName);
  if (!entry) throw EDestinationDeviceException("Unable to find " + FileName);
  return entry->Folder ? platform::faDirectory : platform::faArchive;
}

std::uint32_t TS3Destination::GetFileAge(const std::string& FileName) {
  const TS3ListedEntry* entry = FindEntry(FileName);
  if (!entry) throw EDestinationDeviceException("Unable to find " + FileName);
  return AgeOf(entry->LastWrite);
}

std::int64_t TS3Destination::GetFileSize(const std::string& FileName) {
  const TS3ListedEntry* entry = FindEntry(FileName);
  if (!entry) throw EDestinationDeviceException("Unable to find " + FileName);
  return entry->Size;
}

// Local paths go to the file system. For bucket paths, any device error counts as missing, and a
// folder is not a file.
bool TS3Destination::FileExists(const std::string& FileName) {
  if (std::string local = FileName; IsLocalPath(local)) return platform::Fs().FileExists(local);
  try {
    const TS3ListedEntry* entry = FindEntry(FileName);
    return entry && !entry->Folder;
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

std::unique_ptr<TDDSearch> TS3Destination::CreateSearch(std::uint32_t) { return std::make_unique<TS3Search>(*this); }

// A folder is an empty object named "key/"; ListFolder leaves it out of that folder's own listing.
void TS3Destination::CreateDirectory(const std::string& Dir) {
  const std::string key = KeyOf(Dir);
  if (key.empty()) return;
  Client().PutObject(bucket_, key + "/", "", {});
  Invalidate(key);
}

// Copies every key under "OldKey/" to the same tail under NewKey and carries index entries along.
// With Move, the originals are deleted in bulk only after all the copies, e.g. "a/x/y" -> "b/x/y"
// for a to b.
void TS3Destination::CopyTree(const std::string& OldKey, const std::string& NewKey, bool Move) {
  std::vector<std::string> keys;
  const std::string indexKey = IndexKey();
  const std::string prefix = OldKey + "/";
  // A server may list keys outside the prefix asked for: those are never touched.
  Client().ListObjects(bucket_, prefix, "", [&](const s3::TS3Object& o) {
    if (o.Key != indexKey && o.Key.compare(0, prefix.size(), prefix) == 0) keys.push_back(o.Key);
  });
  for (const std::string& key : keys) {
    const std::string to = NewKey + key.substr(OldKey.size());
    Client().CopyObject(bucket_, key, to);
    if (const auto it = index_.find(key); it != index_.end()) {
      index_[to] = it->second;
      indexDirty_ = true;
    }
  }
  if (Move) {
    const std::vector<std::string> refused = Client().DeleteObjects(bucket_, keys);
    // Only the first refusal is reported, and on any refusal nothing is removed from the index.
    if (!refused.empty()) throw EDestinationDeviceException("Unable to delete " + refused.front());
    for (const std::string& key : keys)
      if (index_.erase(key)) indexDirty_ = true;
  }
  // Keys anywhere in the tree changed, so every cached listing is dropped.
  listings_.clear();
}

void TS3Destination::MoveDirectory(const std::string& OldDir, const std::string& NewDir) {
  const std::string from = KeyOf(OldDir);
  const std::string to = KeyOf(NewDir);
  // An empty key would make the root the tree, and equal keys would copy onto themselves.
  if (from.empty() || to.empty() || from == to) throw EDestinationDeviceException("Unable to move " + OldDir);
  CopyTree(from, to, true);
}

// Deletes only the folder's marker object, not the objects under it.
void TS3Destination::RemoveDirectory(const std::string& Dir) {
  const std::string key = KeyOf(Dir);
  if (key.empty()) return;
  Client().DeleteObject(bucket_, key + "/");
  Invalidate(key);
}

// Deletes all keys under the folder except the index; an empty key covers the bucket's whole top.
// Unlike CopyTree, index entries are dropped even when some deletes were refused, and the error is
// raised afterwards.
void TS3Destination::DeleteTree(std::string Dir) {
  const std::string key = KeyOf(Dir);
  const std::string prefix = key.empty() ? key : key + "/";
  const std::string indexKey = IndexKey();
  std::vector<std::string> keys;
  Client().ListObjects(bucket_, prefix, "", [&](const s3::TS3Object& o) {
    if (o.Key != indexKey && o.Key.compare(0, prefix.size(), prefix) == 0) keys.push_back(o.Key);
  });
  const std::vector<std::string> refused = Client().DeleteObjects(bucket_, keys);
  for (const std::string& k : keys)
    if (index_.erase(k)) indexDirty_ = true;
  listings_.clear();
  if (!refused.empty())
    throw EDestinationDeviceException("Unable to delete " + std::to_string(refused.size()) + " objects below " + Dir +
                                      ", " + refused.front());
}

// A folder exists when its parent's listing shows it as a common prefix. A folder holding only its
// "key/" marker shows too.
bool TS3Destination::DirectoryExists(const std::string& Dir) {
  if (std::string local = Dir; IsLocalPath(local)) return platform::Fs().DirectoryExists(local);
  const std::string key = KeyOf(Dir);
  // The root always exists.
  if (key.empty()) return true;
  try {
    const std::string parent = ParentKey(key);
    const std::string name = LastPart(key);
    for (const TS3ListedEntry& e : ListFolder(parent))
      if (e.Folder && e.Name == name) return true;
    return false;
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

bool TS3Destination::GetVolumeName(const std::string&, std::string& Name) {
  Name = bucket_;
  return true;
}

// Any device error counts as unavailable, and so does a 404 on the bucket.
bool TS3Destination::VolumeAvailable(const std::string&) {
  try {
    s3::TS3Request head;
    head.Method = "HEAD";
    head.Bucket = bucket_;
    return Client().SendAllowMissing(head).Status != 404;
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

// Only recorded here; KeyOf does not use it.
void TS3Destination::ChangeDirectory(const std::string& Dir) { CurrentDirectory = Dir; }

} // namespace tarnwall
