#include "copy/InfoZip.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "copy/ZipUnixFields.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"

namespace tarnwall {

namespace {

// Files above this size are streamed to libzip, which deflates them on the
// writer; smaller ones are deflated ahead of it in memory.
constexpr std::int64_t LargeFile = 8 << 20;
// Bytes of source files that the deflating threads may hold at once.
constexpr std::int64_t DeflateWindow = 48 << 20;
constexpr std::size_t ReadChunk = 256 << 10;
// Reads of a file that keeps changing while it is read, before it is stored as read.
constexpr int ReadTries = 3;

const char* const ResultTexts[] = {
    "",
    "Unused1",
    "Unexpected end of zip file",
    "Zip file structure invalid (possibly corrupt file)",
    "Out of memory",
    "Internal logic error",
    "Entry too big to split",
    "Invalid comment format",
    "Zip file invalid",
    "Interrupted",
    "Temporary file failure (out of disk space?)",
    "Input file read failure (does file exist ?)",
    "Nothing to do!",
    "Missing or empty zip file (does file exist ?)",
    "Output file write failure (out of disk space ?)",
    "Could not create output file (out of disk space ?, do you have access ?)",
    "Invalid command arguments",
    "",
    "File not found or no read permission",
};

// libzip's error -> our result code.
int ResultOf(int ZipError) {
  switch (ZipError) {
  case ZIP_ER_MEMORY:
    return zrMemory;
  case ZIP_ER_TMPOPEN:
  case ZIP_ER_RENAME:
    return zrTemp;
  case ZIP_ER_WRITE:
  case ZIP_ER_CLOSE:
    return zrWrite;
  case ZIP_ER_OPEN:
    return zrCreate;
  case ZIP_ER_READ:
  case ZIP_ER_SEEK:
  case ZIP_ER_TELL:
    return zrRead;
  case ZIP_ER_EOF:
    return 2;
  case ZIP_ER_NOZIP:
  case ZIP_ER_INCONS:
  case ZIP_ER_CRC:
  case ZIP_ER_COMPRESSED_DATA:
  case ZIP_ER_MULTIDISK:
    return zrBadZip;
  case ZIP_ER_CANCELLED:
    return zrInterrupted;
  case ZIP_ER_INVAL:
  case ZIP_ER_COMPNOTSUPP:
  case ZIP_ER_ENCRNOTSUPP:
    return zrParams;
  default:
    return zrLogic;
  }
}

std::string ZipErrorText(int ZipError) {
  zip_error_t e;
  zip_error_init_with_code(&e, ZipError);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

bool IsRelative(const std::string& Path) {
  if (Path.empty()) return false;
  if (Path[0] == '\\' || Path[0] == '/') return false;
  return !(Path.size() >= 2 && Path[1] == ':');
}

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
  }
  return true;
}

// Member names are the host's bytes as they are. They are flagged UTF-8 only
// when they are UTF-8; any other name is stored unflagged, byte for byte, and
// is always read and looked up raw (ZIP_FL_ENC_RAW), never through libzip's
// guessed code page, so that it is found again by the same bytes. An ASCII
// name needs no flag and gets none (libzip 1.11 would set it when told UTF-8,
// earlier versions did not).
zip_flags_t NameEncoding(const std::string& Name) {
  const bool ascii = std::all_of(Name.begin(), Name.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
  return IsUtf8(Name) && !ascii ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
}

std::string RawName(zip_t* Z, zip_uint64_t Index) {
  const char* name = zip_get_name(Z, Index, ZIP_FL_ENC_RAW);
  return name ? name : "";
}

// External attributes as a Unix zip stores them: the file type and POSIX
// mode in the high 16 bits, the DOS read-only (and folder) bits in the low byte.
zip_uint32_t UnixAttributes(const platform::FindData& Fd) {
  const bool dir = (Fd.Attr & platform::faDirectory) != 0;
  const zip_uint32_t type = dir ? 0040000u : 0100000u;
  zip_uint32_t dos = (Fd.Attr & platform::faReadOnly) ? 0x01u : 0u;
  if (dir) dos |= 0x10u;
  return ((type | (Fd.Mode & 07777u)) << 16) | dos;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= 32 && c <= 126) out += c;
  return out;
}

// A member name as the progress reports show it: a path in the core's form.
std::string Shown(const std::string& Name) { return TInfoZIP::MemberPath(Name); }

std::uint16_t Get16(const unsigned char* P) { return static_cast<std::uint16_t>(P[0] | P[1] << 8); }
std::uint32_t Get32(const unsigned char* P) { return Get16(P) | static_cast<std::uint32_t>(Get16(P + 2)) << 16; }
std::uint64_t Get64(const unsigned char* P) { return Get32(P) | static_cast<std::uint64_t>(Get32(P + 4)) << 32; }

// Every sequence shaped as UTF-8 (what libzip asks of a name it takes as UTF-8).
bool Utf8Shaped(const std::string& S) {
  for (std::size_t i = 0; i < S.size();) {
    const auto c = static_cast<unsigned char>(S[i]);
    const std::size_t more = c < 0x80             ? 0
                             : (c & 0xE0) == 0xC0 ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 9;
    if (more > S.size() - i - 1) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(S[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// The members of an archive read from its central directory in one pass,
// as libzip reads them for the writer (the raw name up to a NUL; a Unicode
// path field that matches the name takes its place), so that both give the
// same names. The DOS date and time are taken as stored, without going
// through the C library's local time once per member.
class CentralDirectory {
public:
  explicit CentralDirectory(const std::string& HostPath) : fd_(::open(HostPath.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~CentralDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  CentralDirectory(const CentralDirectory&) = delete;
  CentralDirectory& operator=(const CentralDirectory&) = delete;

  // Appends the members to List; returns a libzip error code (ZIP_ER_OK).
  int Read(ZipDirEntryList& List) {
    struct stat st {};
    if (fd_ < 0) return ZIP_ER_OPEN;
    if (::fstat(fd_, &st) != 0) return ZIP_ER_READ;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The end record: 22 bytes and a comment of up to 65,535, the last one
    // whose comment reaches the end of the file, else the last one found.
    const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 0xFFFF);
    if (!Load(size - tail, static_cast<std::size_t>(tail))) return error_;
    std::uint64_t end = UINT64_MAX;
    for (std::size_t at = static_cast<std::size_t>(tail); at-- > 0 && tail >= 22;) {
      if (at + 22 > tail) continue;
      const unsigned char* p = buffer_.data() + at;
      if (Get32(p) != 0x06054b50) continue;
      if (end == UINT64_MAX) end = size - tail + at;
      if (at + 22 + Get16(p + 20) == tail) {
        end = size - tail + at;
        break;
      }
    }
    if (end == UINT64_MAX) return ZIP_ER_NOZIP;
    const unsigned char* e = At(end, 22);
    if (!e) return error_;
    const bool multiDisk = Get16(e + 4) != 0 || Get16(e + 6) != 0 || Get16(e + 8) != Get16(e + 10);
    std::uint64_t count = Get16(e + 10), cdSize = Get32(e + 12), cdOffset = Get32(e + 16);
    // ZIP64: a locator just before the end record points to the larger one.
    bool zip64 = false;
    if (end >= 20) {
      const unsigned char* loc = At(end - 20, 20);
      if (!loc) return error_;
      if (Get32(loc) == 0x07064b50) {
        const std::uint64_t at = Get64(loc + 8);
        const unsigned char* z = at <= end - 20 ? At(at, 56) : nullptr;
        if (!z || Get32(z) != 0x06064b50) return ZIP_ER_INCONS;
        count = Get64(z + 32);
        cdSize = Get64(z + 40);
        cdOffset = Get64(z + 48);
        end = at;
        zip64 = true;
      }
    }
    if (multiDisk && !zip64) return ZIP_ER_MULTIDISK;
    if (cdOffset > end || cdSize > end - cdOffset) return ZIP_ER_INCONS;
    std::uint64_t at = cdOffset;
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* h = at + 46 <= cdOffset + cdSize ? At(at, 46) : nullptr;
      if (!h || Get32(h) != 0x02014b50) return ZIP_ER_INCONS;
      const std::size_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
      const std::size_t whole = 46 + nameLength + extraLength + commentLength;
      if (at + whole > cdOffset + cdSize || !(h = At(at, whole))) return ZIP_ER_INCONS;
      auto m = std::make_unique<ZipDirEntry>();
      if (!Member(h, nameLength, extraLength, *m)) return ZIP_ER_INCONS;
      List.push_back(std::move(m));
      at += whole;
    }
    return ZIP_ER_OK;
  }

private:
  // One central header H (name and extra fields after it) into M.
  static bool Member(const unsigned char* H, std::size_t NameLength, std::size_t ExtraLength, ZipDirEntry& M) {
    const std::uint16_t flags = Get16(H + 8);
    M.Method = Get16(H + 10);
    M.DosDateTime = Get32(H + 12);
    M.Crc32 = Get32(H + 16);
    M.CompressedSize = Get32(H + 20);
    M.UncompressedSize = Get32(H + 24);
    const char* name = reinterpret_cast<const char*>(H + 46);
    M.Name.assign(name, strnlen(name, NameLength));
    bool utf8 = (flags & 0x0800) != 0;
    const unsigned char* extra = H + 46 + NameLength;
    for (std::size_t x = 0; x + 4 <= ExtraLength;) {
      const std::uint16_t id = Get16(extra + x);
      const std::size_t len = Get16(extra + x + 2);
      if (x + 4 + len > ExtraLength) return false;
      const unsigned char* d = extra + x + 4;
      switch (id) {
      case 0x0001: {
        // ZIP64: the 64-bit values of the fields that are all ones, in order.
        std::size_t k = 0;
        for (std::uint64_t* field : {&M.UncompressedSize, &M.CompressedSize}) {
          if (*field != 0xFFFFFFFFu) continue;
          if (k + 8 > len) return false;
          *field = Get64(d + k);
          k += 8;
        }
        break;
      }
      case 0x7075: // the name in UTF-8, while it belongs to the stored name
        if (len >= 5 && d[0] == 1 && Get32(d + 1) == libdeflate_crc32(0, H + 46, NameLength)) {
          std::string unicode(reinterpret_cast<const char*>(d + 5), len - 5);
          if (Utf8Shaped(unicode)) {
            M.Name = unicode.substr(0, unicode.find('\0'));
            utf8 = true;
          }
        }
        break;
      case 0x9901: // AES: the method of the data under the encryption
        if (len >= 7) M.Method = Get16(d + 5);
        break;
      case 0x6375: // the comment in UTF-8: libzip does not count it either
        break;
      default:
        ReadZipUnixField(id, d, len, M.Unix);
        M.ExtraLength = static_cast<std::uint16_t>(M.ExtraLength + 4 + len);
      }
      x += 4 + len;
    }
    M.NameLength = static_cast<std::uint16_t>(M.Name.size());
    if (utf8 && !IsAscii(M.Name)) M.Flags |= 0x0800;
    if (flags & 0x0001) M.Flags |= 0x0001;
    M.VersionNeeded = M.UncompressedSize >= 0xFFFFFFFFu || M.CompressedSize >= 0xFFFFFFFFu ? 45
                      : M.Method == ZIP_CM_STORE                                           ? 10
                                                                                           : 20;
    return true;
  }

  // Len bytes at Offset of the file, read ahead in large pieces; null (and
  // error_) when the file ends before or cannot be read.
  const unsigned char* At(std::uint64_t Offset, std::size_t Len) {
    if (Offset < start_ || Offset + Len > start_ + buffer_.size())
      if (!Load(Offset, std::max<std::size_t>(Len, 1 << 20))) return nullptr;
    if (Offset + Len > start_ + buffer_.size()) {
      error_ = ZIP_ER_EOF;
      return nullptr;
    }
    return buffer_.data() + (Offset - start_);
  }

  bool Load(std::uint64_t Offset, std::size_t Len) {
    buffer_.resize(Len);
    std::size_t got = 0;
    while (got < Len) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, Len - got, static_cast<off_t>(Offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = ZIP_ER_READ;
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer_.resize(got);
    start_ = Offset;
    return true;
  }

  int fd_;
  int error_ = ZIP_ER_OK;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The archive file as libzip reads and writes it: read from ReadPath (the
// archive itself, or the base a new one starts from; empty: none, the
// archive starts empty) and written to "<WritePath>.XXXXXX", which replaces
// WritePath on commit. So the members an operation leaves alone are libzip's
// own entries, copied raw with their headers as they were, without a source
// of their own. libzip asks for every member's header and data in small
// pieces: reads are served from a large window of the file and writes are
// gathered, so that the system calls follow the archive's bytes, not its
// members. Owned by the operation; must outlive the zip_t that uses it.
class ArchiveFile {
public:
  ArchiveFile(std::string ReadPath, std::string WritePath)
      : readPath_(std::move(ReadPath)), writePath_(std::move(WritePath)) {
    zip_error_init(&error_);
  }
  ~ArchiveFile() {
    if (rfd_ >= 0) ::close(rfd_);
    Discard();
    zip_error_fini(&error_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  static zip_int64_t Callback(void* User, void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
    return static_cast<ArchiveFile*>(User)->Serve(Data, Len, Cmd);
  }

private:
  static constexpr std::size_t Window = 1 << 20;
  static constexpr std::size_t SmallRead = 16 << 10;

  zip_int64_t Serve(void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
    switch (Cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                                            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      // A missing file is what libzip's own file source reports for it: the
      // archive then starts empty.
      if (readPath_.empty()) return Failed(ZIP_ER_READ, ENOENT);
      if (!OpenRead()) return -1;
      auto* st = static_cast<zip_stat_t*>(Data);
      zip_stat_init(st);
      st->size = size_;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (!readPath_.empty() && !OpenRead()) return -1;
      pos_ = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return Read(static_cast<unsigned char*>(Data), Len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK:
      return Seek(pos_, size_, Data, Len);
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(pos_);
    case ZIP_SOURCE_BEGIN_WRITE:
      return BeginWrite();
    case ZIP_SOURCE_WRITE:
      return Write(static_cast<const unsigned char*>(Data), Len);
    case ZIP_SOURCE_SEEK_WRITE:
      return Seek(wpos_, wend_, Data, Len);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(wpos_);
    case ZIP_SOURCE_COMMIT_WRITE:
      return Commit();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      Discard();
      return 0;
    case ZIP_SOURCE_REMOVE:
      // Every member is gone: so is the archive written to (never the base).
      if (::unlink(writePath_.c_str()) != 0 && errno != ENOENT) return Failed(ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, Data, Len);
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      return Failed(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t Failed(int Code, int Errno) {
    zip_error_set(&error_, Code, Errno);
    return -1;
  }

  zip_int64_t Seek(zip_uint64_t& Pos, zip_uint64_t End, void* Data, zip_uint64_t Len) {
    const zip_int64_t to = zip_source_seek_compute_offset(Pos, End, Data, Len, &error_);
    if (to < 0) return -1;
    Pos = static_cast<zip_uint64_t>(to);
    return 0;
  }

  bool OpenRead() {
    if (rfd_ >= 0) return true;
    const int fd = ::open(readPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failed(errno == ENOENT ? ZIP_ER_READ : ZIP_ER_OPEN, errno), false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return Failed(ZIP_ER_READ, e), false;
    }
    rfd_ = fd;
    size_ = static_cast<zip_uint64_t>(st.st_size);
    return true;
  }

  zip_int64_t Read(unsigned char* Out, zip_uint64_t Len) {
    if (rfd_ < 0 || pos_ >= size_) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(Len, size_ - pos_));
    std::size_t done = 0;
    while (done < want) {
      if (pos_ >= inStart_ && pos_ < inStart_ + in_.size()) {
        const std::size_t at = static_cast<std::size_t>(pos_ - inStart_);
        const std::size_t n = std::min(want - done, in_.size() - at);
        std::memcpy(Out + done, in_.data() + at, n);
        done += n;
        pos_ += n;
        continue;
      }
      // Before the write libzip reads the central directory, and then the
      // local headers of the members whose extra fields change, one by one
      // out of order: a read that jumps takes what is asked for, a few pages
      // at least; one that goes on from the window takes a whole window.
      const bool jump = pos_ != inStart_ + in_.size();
      const std::size_t load = writing_ || !jump ? Window : std::clamp<std::size_t>(want - done, SmallRead, Window);
      in_.resize(load);
      const ssize_t got = ::pread(rfd_, in_.data(), load, static_cast<off_t>(pos_));
      if (got < 0) {
        in_.clear();
        if (errno == EINTR) continue;
        return Failed(ZIP_ER_READ, errno);
      }
      in_.resize(static_cast<std::size_t>(got));
      inStart_ = pos_;
      if (got == 0) break;
    }
    return static_cast<zip_int64_t>(done);
  }

  zip_int64_t BeginWrite() {
    Discard();
    writing_ = true;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100 && wfd_ < 0; ++attempt) {
      std::string name = writePath_ + ".";
      for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof(letters) - 1)];
      // 0666 less the umask, as a new file gets it; the mode of the archive
      // it replaces, if there is one.
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        wfd_ = fd;
        temp_ = std::move(name);
      } else if (errno != EEXIST) {
        return Failed(ZIP_ER_TMPOPEN, errno);
      }
    }
    if (wfd_ < 0) return Failed(ZIP_ER_TMPOPEN, EEXIST);
    struct stat st {};
    if (::stat(writePath_.c_str(), &st) == 0) (void)::fchmod(wfd_, st.st_mode & 07777);
    out_.clear();
    out_.reserve(Window);
    outStart_ = wpos_ = wend_ = 0;
    return 0;
  }

  zip_int64_t Write(const unsigned char* Data, zip_uint64_t Len) {
    // libzip goes back to a member's local header once its data is written:
    // a write inside the gathered bytes goes into them.
    if (!out_.empty() && (wpos_ < outStart_ || wpos_ > outStart_ + out_.size()) && !Flush()) return -1;
    if (out_.empty()) outStart_ = wpos_;
    const std::size_t at = static_cast<std::size_t>(wpos_ - outStart_);
    const std::size_t over = std::min<std::size_t>(static_cast<std::size_t>(Len), out_.size() - at);
    std::memcpy(out_.data() + at, Data, over);
    out_.insert(out_.end(), Data + over, Data + Len);
    wpos_ += Len;
    wend_ = std::max(wend_, wpos_);
    if (out_.size() >= Window && !Flush()) return -1;
    return static_cast<zip_int64_t>(Len);
  }

  bool Flush() {
    for (std::size_t at = 0; at < out_.size();) {
      const ssize_t n = ::pwrite(wfd_, out_.data() + at, out_.size() - at, static_cast<off_t>(outStart_ + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed(ZIP_ER_WRITE, n < 0 ? errno : ENOSPC), false;
      at += static_cast<std::size_t>(n);
    }
    out_.clear();
    return true;
  }

  zip_int64_t Commit() {
    if (!Flush()) return -1;
    const int fd = wfd_;
    wfd_ = -1;
    if (::close(fd) != 0) return Failed(ZIP_ER_WRITE, errno);
    if (::rename(temp_.c_str(), writePath_.c_str()) != 0) return Failed(ZIP_ER_RENAME, errno);
    temp_.clear();
    return 0;
  }

  // Drops the temporary file of an unfinished write.
  void Discard() {
    if (wfd_ >= 0) ::close(wfd_);
    wfd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    out_.clear();
  }

  const std::string readPath_;
  const std::string writePath_;
  zip_error_t error_;
  // Reading: the file, its size, the position and the window read last.
  int rfd_ = -1;
  zip_uint64_t size_ = 0;
  bool writing_ = false; // the write has begun: the members are read in order
  zip_uint64_t pos_ = 0;
  std::vector<unsigned char> in_;
  zip_uint64_t inStart_ = 0;
  // Writing: the temporary file, the position, the end, the gathered bytes.
  int wfd_ = -1;
  std::string temp_;
  zip_uint64_t wpos_ = 0;
  zip_uint64_t wend_ = 0;
  std::vector<unsigned char> out_;
  zip_uint64_t outStart_ = 0;
};

} // namespace

std::string ZipResultText(int Code) {
  if (Code < 0 || Code >= static_cast<int>(std::size(ResultTexts))) return {};
  return ResultTexts[Code];
}

TInfoZIP::TInfoZIP() = default;
TInfoZIP::~TInfoZIP() = default;

void TInfoZIP::SetCompressionLevel(int Value) {
  if (Value < 0 || Value > 9) throw EZipException("Compression level not in range 0..9");
  compressionLevel_ = Value;
}

void TInfoZIP::SetRootDir(const std::string& Value) {
  if (Value.size() > MaxDirLength)
    throw EZipException("Root dir is limited to " + std::to_string(MaxDirLength) + " characters");
  rootDir_ = Value;
}

void TInfoZIP::SetTempDir(const std::string& Value) {
  if (Value.size() > MaxDirLength)
    throw EZipException("Temp dir is limited to " + std::to_string(MaxDirLength) + " characters");
  tempDir_ = Value;
}

void TInfoZIP::DumpOptions(std::vector<std::string>& Lines) const {
  auto line = [&](const char* name, bool on) { Lines.push_back(std::string(name) + ": " + (on ? "On" : "Off")); };
  line("ZipBusy", ZipBusy());
  line("Include System", IncSystem);
  line("Include vol info", IncVolume);
  line("Include extra info", IncExtra);
  line("No dir entries", NoDirEntries);
  line("Quiet", QuietOperation);
  line("Grow", Grow);
  line("Recurse", Recurse);
  line("Force DOS names", ForceDOSNames);
  line("Move files", MoveFiles);
  line("Delete entries", DeleteEntries);
  line("Update", Update);
  line("Freshen", Freshen);
  line("Set time", SetToLatestTime);
  line("Put comments", PutComment);
  Lines.push_back("Compression: " + std::to_string(compressionLevel_));
  line("Verbose", Verbose);
}

std::string TInfoZIP::MemberName(const std::string& Path, bool JunkDirNames) {
  if (JunkDirNames) {
    auto slash = Path.find_last_of("\\/");
    return platform::CoreToHostName(slash == std::string::npos ? Path : Path.substr(slash + 1));
  }
  std::string rest;
  if (Path.rfind("\\\\", 0) == 0)
    rest = Path.substr(2);
  else if (Path.size() >= 2 && Path[1] == ':')
    rest = Path.substr(2);
  else
    rest = Path;
  rest.erase(0, rest.find_first_not_of("\\/"));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return platform::CoreToHostName(rest);
}

std::string TInfoZIP::MemberPath(const std::string& Member) {
  std::string path = platform::HostToCoreName(Member);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---------------------------------------------------------------------------
// One Add or Delete: the open archives, the files to write, the threads that
// deflate them ahead of the writer.

class TInfoZIP::Operation {
public:
  // Size and modification time of an open file: what tells that it changed.
  struct Stamp {
    std::int64_t Size = -1;
    platform::FileTime Time;
    bool operator==(const Stamp& O) const {
      return Size == O.Size && Time.Seconds == O.Time.Seconds && Time.Nanoseconds == O.Time.Nanoseconds;
    }
  };
  static Stamp StampOf(platform::FileHandle& H) {
    Stamp s;
    platform::FileStatus status;
    if (const platform::WinError e = H.GetStatus(status); e == platform::ERROR_SUCCESS) {
      s.Size = status.Size;
      s.Time = status.LastWrite;
    } else if (e != platform::ERROR_NOT_SUPPORTED || H.GetSize(s.Size) != 0 || H.GetTimes(&s.Time, nullptr) != 0) {
      s.Size = -1;
    }
    return s;
  }

  // A file to write as one member.
  struct Job {
    std::string Path; // as resolved (RootDir applied)
    std::string Name; // member name
    bool Replaces = false;
    zip_int64_t Existing = -1; // index of the member it replaces
    std::uint32_t Age = 0;
    std::int64_t ModTime = 0; // exact, in seconds
    std::uint32_t Uid = 0, Gid = 0;
    std::int64_t Size = 0;
    zip_uint32_t Attributes = 0; // external attributes (made by Unix)
    bool Large = false;
    // Filled by a deflating thread (under the operation's mutex until Done).
    bool Done = false;
    std::string Error; // non-empty: the file could not be read
    std::vector<unsigned char> Data;
    std::uint32_t Crc = 0;
    std::uint64_t RawSize = 0;
    bool Changed = false; // the file still changed while it was read
    // The writer's reading state.
    std::size_t Pos = 0;
    std::unique_ptr<platform::FileHandle> Handle;
    Stamp Opened; // of a streamed file, when it was opened
  };

  struct JobSource {
    Operation* Op;
    std::size_t Index;
  };

  Operation(TInfoZIP& Owner, std::unordered_set<std::string>& Reported) : owner_(Owner), reported_(Reported) {}
  // The archive goes first: discarding it frees the member sources, which
  // point into this object, and the source of the archive file after it.
  ~Operation() {
    StopWorkers();
    za_.reset();
    file_.reset();
  }

  // Opens the archive to build, which is written to ZipFilename: read from
  // ZipFilename itself (Keep: its members kept), from Base (its members
  // kept; Base itself is never written), or started empty.
  void Open(const std::string& Base, bool Keep) {
    const std::string target = platform::ToHostPath(owner_.ZipFilename);
    const std::string from = !Base.empty() ? platform::ToHostPath(Base) : Keep ? target : std::string();
    file_ = std::make_unique<ArchiveFile>(from, target);
    zip_error_t error;
    zip_error_init(&error);
    if (zip_source_t* src = zip_source_function_create(&ArchiveFile::Callback, file_.get(), &error)) {
      za_.reset(zip_open_from_source(src, ZIP_CREATE, &error));
      if (!za_) zip_source_free(src);
    }
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    if (!za_) Fail(ResultOf(code), ZipErrorText(code));
    const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
    names_.reserve(static_cast<std::size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) names_[RawName(za_.get(), static_cast<zip_uint64_t>(i))] = i;
  }

  zip_t* Archive() const { return za_.get(); }

  // Adds the files of the list; returns false when there is nothing to write.
  bool PlanAdd(const std::vector<std::string>& Excluded) {
    std::unordered_map<std::string, std::string> seen;
    for (const std::string& listed : owner_.FileList) {
      const std::string path =
          IsRelative(listed) && !owner_.rootDir_.empty() ? JoinRoot(owner_.rootDir_, listed) : listed;
      if (std::find(Excluded.begin(), Excluded.end(), path) != Excluded.end()) continue;
      std::string name = MemberName(listed, owner_.JunkDirNames);
      platform::FindData fd;
      std::unique_ptr<platform::FindHandle> fh;
      std::string bare = path;
      while (bare.size() > 1 && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
      if (platform::Fs().FindFirst(bare, platform::faAnyFile, fh, fd) != 0) {
        Warn("name not matched: " + listed);
        continue;
      }
      if (fd.Attr & platform::faDirectory) {
        if (owner_.NoDirEntries || owner_.JunkDirNames || name.empty()) continue;
        while (!name.empty() && name.back() == '/') name.pop_back();
        name += '/';
        if (seen.count(name) || Locate(name) >= 0) continue;
        seen[name] = path;
        const zip_int64_t idx = zip_dir_add(za_.get(), name.c_str(), NameEncoding(name));
        if (idx < 0) FailArchive(za_.get());
        names_[name] = idx;
        SetAge(idx, fd.Age);
        SetUnixFields(idx, fd.LastWrite.Seconds, fd.Owner, fd.Group, false);
        zip_file_set_external_attributes(za_.get(), idx, 0, ZIP_OPSYS_UNIX, UnixAttributes(fd));
        Report(zpcAdding, Shown(name), "adding: " + name + " (stored 0%)");
        ++planned_;
        continue;
      }
      if (auto it = seen.find(name); it != seen.end()) {
        Warn("duplicate name " + name + ": " + path + " not added, " + it->second + " was");
        continue;
      }
      seen[name] = path;
      const zip_int64_t existing = Locate(name);
      if (owner_.Freshen && existing < 0) continue;
      if ((owner_.Update || owner_.Freshen) && existing >= 0) {
        zip_stat_t st;
        if (zip_stat_index(za_.get(), existing, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME) &&
            platform::TimeTToDosDateTime(st.mtime) >= fd.Age)
          continue;
      }
      Job job;
      job.Path = path;
      job.Name = name;
      job.Replaces = existing >= 0;
      job.Existing = existing;
      job.Age = fd.Age;
      job.ModTime = fd.LastWrite.Seconds;
      job.Uid = fd.Owner;
      job.Gid = fd.Group;
      job.Size = fd.Size;
      job.Attributes = UnixAttributes(fd);
      job.Large = fd.Size > LargeFile;
      jobs_.push_back(std::move(job));
    }
    sources_.resize(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      Job& job = jobs_[i];
      sources_[i] = {this, i};
      zip_source_t* src = zip_source_function(za_.get(), &Operation::SourceCallback, &sources_[i]);
      if (!src) FailArchive(za_.get());
      // A member is replaced by its index: libzip's own name lookup goes
      // through its guessed decoding and would miss a name that is not UTF-8.
      zip_int64_t idx = job.Existing;
      if (idx >= 0 ? zip_file_replace(za_.get(), static_cast<zip_uint64_t>(idx), src, 0) != 0
                   : (idx = zip_file_add(za_.get(), job.Name.c_str(), src, NameEncoding(job.Name))) < 0) {
        zip_source_free(src);
        FailArchive(za_.get());
      }
      names_[job.Name] = idx;
      SetAge(idx, job.Age);
      SetUnixFields(idx, job.ModTime, job.Uid, job.Gid, job.Existing >= 0);
      zip_file_set_external_attributes(za_.get(), idx, 0, ZIP_OPSYS_UNIX, job.Attributes);
      const int level = owner_.compressionLevel_;
      if (zip_set_file_compression(za_.get(), idx, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                   static_cast<zip_uint32_t>(level)) != 0)
        FailArchive(za_.get());
      if (!owner_.Password.Empty())
        Encrypt(idx);
      else if (job.Existing >= 0 &&
               zip_file_set_encryption(za_.get(), static_cast<zip_uint64_t>(idx), ZIP_EM_NONE, nullptr) != 0)
        FailArchive(za_.get()); // a replaced member drops the encryption it had
    }
    planned_ += static_cast<int>(jobs_.size());
    EncryptTheRest();
    return planned_ > 0;
  }

  // With a password: encrypts the members left as they were that are not
  // encrypted yet (an archive from before encryption, files kept after their
  // sources went). Folders hold no data and stay as they are.
  void EncryptTheRest() {
    owner_.EncryptedExisting = 0;
    if (owner_.Password.Empty()) return;
    std::unordered_set<zip_int64_t> written;
    for (const Job& job : jobs_) written.insert(job.Existing);
    const zip_int64_t n = zip_get_num_entries(za_.get(), ZIP_FL_UNCHANGED);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (written.contains(i) || zip_stat_index(za_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_UNCHANGED, &st) != 0)
        continue;
      if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method != ZIP_EM_NONE) continue;
      const std::string name = RawName(za_.get(), static_cast<zip_uint64_t>(i));
      if (name.empty() || name.back() == '/' || !names_.contains(name)) continue;
      Encrypt(i);
      ++owner_.EncryptedExisting;
      ++planned_;
    }
  }

  void Encrypt(zip_int64_t Index) {
    if (zip_file_set_encryption(za_.get(), static_cast<zip_uint64_t>(Index), ZIP_EM_AES_256, owner_.Password.CStr()) !=
        0)
      FailArchive(za_.get());
  }

  // Removes the members named in the list; returns false when none was there.
  bool PlanDelete() {
    for (const std::string& name : owner_.FileList) {
      const zip_int64_t idx = Locate(name);
      if (idx < 0) {
        Warn("name not matched: " + name);
        continue;
      }
      if (zip_delete(za_.get(), idx) != 0) FailArchive(za_.get());
      names_.erase(name);
      Report(zpcDeleting, Shown(name), "deleting: " + name);
      ++planned_;
    }
    EncryptTheRest();
    return planned_ > 0;
  }

  // Writes the archive. Returns true when written; false when a file could
  // not be read (it is in FailedPath, the caller plans again without it).
  bool Write() {
    StartWorkers();
    const int rc = zip_close(za_.get());
    StopWorkers();
    if (rc == 0) {
      za_.release();
      return true;
    }
    if (interrupted_) Fail(zrInterrupted, "");
    if (failed_ >= 0) {
      FailedPath = jobs_[static_cast<std::size_t>(failed_)].Path;
      Warn("could not open for reading: " + FailedPath + " (" + jobs_[static_cast<std::size_t>(failed_)].Error + ")");
      return false;
    }
    FailArchive(za_.get());
  }

  const std::vector<Job>& Jobs() const { return jobs_; }
  std::string FailedPath;

  // Raises the failure of result code Code, after OnError.
  [[noreturn]] void Fail(int Code, const std::string& Detail) {
    if (owner_.OnError) owner_.OnError(ZipResultText(Code), Code);
    std::string text = std::string("Archive operation (") + (deleting_ ? "delete" : "add") +
                       ") teminated with code: " + std::to_string(Code);
    if (!Detail.empty()) text += " (" + Detail + ")";
    throw EZipException(text);
  }
  bool deleting_ = false;

private:
  [[noreturn]] void FailArchive(zip_t* Z) {
    const int code = zip_error_code_zip(zip_get_error(Z));
    Fail(ResultOf(code), zip_error_strerror(zip_get_error(Z)));
  }

  static std::string JoinRoot(const std::string& Root, const std::string& Rel) {
    const char last = Root.back();
    return last == '\\' || last == '/' ? Root + Rel : Root + "\\" + Rel;
  }

  zip_int64_t Locate(const std::string& Name) const {
    const auto it = names_.find(Name);
    return it == names_.end() ? -1 : it->second;
  }

  void SetAge(zip_int64_t Index, std::uint32_t Age) {
    zip_file_set_dostime(za_.get(), static_cast<zip_uint64_t>(Index), static_cast<zip_uint16_t>(Age & 0xffff),
                         static_cast<zip_uint16_t>(Age >> 16), 0);
  }

  // The exact time and the owner, in the local and the central header. A
  // member replaced may carry fields of its own: they go first.
  void SetUnixFields(zip_int64_t Index, std::int64_t ModTime, std::uint32_t Uid, std::uint32_t Gid, bool Replacing) {
    zip_t* z = za_.get();
    const auto idx = static_cast<zip_uint64_t>(Index);
    constexpr zip_flags_t both = ZIP_FL_LOCAL | ZIP_FL_CENTRAL;
    auto set = [&](std::uint16_t Id, const std::string& Data) {
      if (Replacing && zip_file_extra_field_delete_by_id(z, idx, Id, ZIP_EXTRA_FIELD_ALL, both) != 0) FailArchive(z);
      if (Data.empty()) return;
      if (zip_file_extra_field_set(z, idx, Id, ZIP_EXTRA_FIELD_NEW, reinterpret_cast<const zip_uint8_t*>(Data.data()),
                                   static_cast<zip_uint16_t>(Data.size()), both) != 0)
        FailArchive(z);
    };
    set(ZipTimeFieldId, ZipTimeField(ModTime));
    set(ZipOwnerFieldId, ZipOwnerField(Uid, Gid));
  }

  // Sends one line to OnPrint and, unless this member was reported by an
  // earlier attempt of the same call, the code to OnProgress. Returns the
  // handler's result.
  int Report(int Code, const std::string& Name, const std::string& Line, const std::string& Info = {}) {
    int result = 1;
    if (owner_.OnPrint && !owner_.QuietOperation) owner_.OnPrint(Printable(Line), result);
    if (!reported_.insert(std::to_string(Code) + Name + Info).second) return result;
    if (owner_.OnProgress) owner_.OnProgress(Code, Name, Info, result);
    return result;
  }

  void Warn(const std::string& Text) { Report(zpcError, {}, "zip warning: " + Text, Text); }
  void WarnChanged(const Job& J) {
    Warn(J.Path + " changed while it was read; its copy in the archive may be inconsistent");
  }

  // --- Deflating ahead of the writer -------------------------------------

  void StartWorkers() {
    if (jobs_.empty()) return;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    n = std::min<unsigned>(n, static_cast<unsigned>(jobs_.size()));
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }

  void StopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // What a job holds while it waits for the writer: its data and the
  // vectors' overhead, so that many tiny files also stay within the window.
  static std::int64_t Cost(const Job& J) { return J.Large ? 0 : J.Size + 512; }

  void WorkerLoop() {
    const int level = owner_.compressionLevel_;
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        level > 0 ? libdeflate_alloc_compressor(level) : nullptr, libdeflate_free_compressor);
    const bool deflating = compressor != nullptr;
    std::vector<unsigned char> in(ReadChunk);
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
          if (stop_ || next_ >= jobs_.size()) return true;
          const Job& j = jobs_[next_];
          return inFlight_ == 0 || inFlight_ + Cost(j) <= DeflateWindow;
        });
        if (stop_ || next_ >= jobs_.size()) return;
        i = next_++;
        inFlight_ += Cost(jobs_[i]);
      }
      Job& job = jobs_[i];
      std::vector<unsigned char> data;
      std::string error;
      std::uint32_t crc = 0;
      std::uint64_t raw = 0;
      bool changed = false;
      if (level > 0 && !deflating)
        error = "deflate could not start";
      else if (!job.Large)
        Deflate(job.Path, compressor.get(), in, data, crc, raw, error, changed);
      {
        std::lock_guard lock(mutex_);
        job.Changed = changed;
        job.Data = std::move(data);
        job.Error = std::move(error);
        job.Crc = crc;
        job.RawSize = raw;
        job.Done = true;
      }
      cv_.notify_all();
    }
  }

  // Reads Path whole through the file layer into In and deflates it raw
  // with C into Out (null at level 0: Out is the data as it is), with its CRC.
  static void Deflate(const std::string& Path, libdeflate_compressor* C, std::vector<unsigned char>& In,
                      std::vector<unsigned char>& Out, std::uint32_t& Crc, std::uint64_t& Raw, std::string& Error,
                      bool& Changed) {
    std::size_t size = 0;
    // A file rewritten while it is read would be stored torn: read it again
    // until it stands still, a few times at most.
    for (int attempt = 1;; ++attempt) {
      std::unique_ptr<platform::FileHandle> fh;
      platform::WinError e = platform::Fs().CreateFile(Path, platform::GENERIC_READ,
                                                       platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                       platform::OPEN_EXISTING, fh);
      if (e != 0) {
        Error = platform::SysErrorMessage(e);
        return;
      }
      const Stamp before = StampOf(*fh);
      size = 0;
      // The size it has first, in one read; then the end (or what it grew by).
      for (std::size_t want = before.Size > 0 ? static_cast<std::size_t>(before.Size) : ReadChunk;; want = ReadChunk) {
        if (In.size() < size + want) In.resize(size + want);
        std::size_t got = 0;
        e = fh->Read(In.data() + size, want, got);
        if (e != 0) {
          Error = platform::SysErrorMessage(e);
          return;
        }
        if (got == 0) break;
        size += got;
      }
      if (StampOf(*fh) == before) break;
      if (attempt == ReadTries) {
        Changed = true;
        break;
      }
    }
    Raw = size;
    Crc = libdeflate_crc32(0, In.data(), size);
    if (!C) {
      Out.assign(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(size));
      return;
    }
    Out.resize(libdeflate_deflate_compress_bound(C, size));
    const std::size_t n = libdeflate_deflate_compress(C, In.data(), size, Out.data(), Out.size());
    if (n == 0) {
      Error = "deflate failed";
      return;
    }
    Out.resize(n);
    Out.shrink_to_fit();
    // Keep the read buffer of one worker from holding on to a large file.
    if (In.size() > 4 * ReadChunk) std::vector<unsigned char>(ReadChunk).swap(In);
  }

  // Blocks until job I has been read and deflated.
  Job& Await(std::size_t I) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return jobs_[I].Done; });
    return jobs_[I];
  }

  void ReleaseJob(Job& J) {
    {
      std::lock_guard lock(mutex_);
      inFlight_ -= Cost(J);
      std::vector<unsigned char>().swap(J.Data);
    }
    cv_.notify_all();
  }

  // libzip's view of one member's data; called on the writer (zip_close).
  static zip_int64_t SourceCallback(void* UserData, void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
    auto* js = static_cast<JobSource*>(UserData);
    return js->Op->Serve(js->Index, Data, Len, Cmd);
  }

  zip_int64_t Serve(std::size_t I, void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
    Job& job = jobs_[I];
    switch (Cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      Await(I);
      auto* st = static_cast<zip_stat_t*>(Data);
      // No time: the member's DOS time is set on the entry already.
      zip_stat_init(st);
      // A streamed file is given no size: it may change while it is read,
      // and newer libzip fails the whole archive when the data read differs
      // from the size promised. libzip then sizes the member as it writes it.
      if (!job.Large && job.Error.empty()) {
        st->size = job.RawSize;
        st->comp_size = job.Data.size();
        st->crc = job.Crc;
        st->comp_method = owner_.compressionLevel_ == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN: {
      Await(I);
      if (!job.Error.empty()) return SourceFailed(I, ZIP_ER_READ);
      job.Pos = 0;
      if (job.Large) {
        const platform::WinError e = platform::Fs().CreateFile(job.Path, platform::GENERIC_READ,
                                                               platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                               platform::OPEN_EXISTING, job.Handle);
        if (e != 0) {
          job.Error = platform::SysErrorMessage(e);
          return SourceFailed(I, ZIP_ER_READ);
        }
        job.Opened = StampOf(*job.Handle);
      }
      const bool deflated = !job.Large && owner_.compressionLevel_ > 0;
      std::string ratio = "(stored 0%)";
      if (deflated && job.RawSize > 0) {
        const auto pct = static_cast<long long>(100 - (job.Data.size() * 100) / job.RawSize);
        ratio = "(deflated " + std::to_string(std::max(0LL, pct)) + "%)";
      } else if (job.Large && owner_.compressionLevel_ > 0) {
        ratio = "(deflated)";
      }
      const int code = job.Replaces ? zpcUpdating : zpcAdding;
      const int r =
          Report(code, Shown(job.Name), std::string(job.Replaces ? "updating: " : "adding: ") + job.Name + " " + ratio);
      if (r == -9) {
        interrupted_ = true;
        zip_error_set(&error_, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      if (job.Changed) WarnChanged(job);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      if (job.Large) {
        std::size_t got = 0;
        const platform::WinError e = job.Handle->Read(Data, static_cast<std::size_t>(Len), got);
        if (e != 0) {
          job.Error = platform::SysErrorMessage(e);
          return SourceFailed(I, ZIP_ER_READ);
        }
        return static_cast<zip_int64_t>(got);
      }
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(Len), job.Data.size() - job.Pos);
      std::memcpy(Data, job.Data.data() + job.Pos, n);
      job.Pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // A streamed file cannot be read again: it is kept as read, with a warning.
      if (job.Handle && !(StampOf(*job.Handle) == job.Opened)) WarnChanged(job);
      job.Handle.reset();
      ReleaseJob(job);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, Data, Len);
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
      return -1;
    }
  }

  zip_int64_t SourceFailed(std::size_t I, int Code) {
    if (failed_ < 0) failed_ = static_cast<long>(I);
    zip_error_set(&error_, Code, 0);
    return -1;
  }

  TInfoZIP& owner_;
  std::unordered_set<std::string>& reported_;
  std::unique_ptr<ArchiveFile> file_;
  ZipPtr za_;
  // Members of za_ by their raw names.
  std::unordered_map<std::string, zip_int64_t> names_;
  std::vector<Job> jobs_;
  std::vector<JobSource> sources_;
  int planned_ = 0;
  bool interrupted_ = false;
  long failed_ = -1;
  zip_error_t error_{};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::size_t next_ = 0;
  std::int64_t inFlight_ = 0;
  bool stop_ = false;
};

namespace {

// Sets the busy flag for one operation and clears it on every way out.
class BusyGuard {
public:
  explicit BusyGuard(std::atomic<bool>& Busy) : busy_(Busy) {
    if (busy_.exchange(true)) throw EZipException("TInfoZIP Object already in use");
  }
  ~BusyGuard() { busy_.store(false); }

private:
  std::atomic<bool>& busy_;
};

} // namespace

void TInfoZIP::Add() {
  BusyGuard busy(busy_);
  const bool exists = !ZipFilename.empty() && platform::Fs().FileExists(ZipFilename);
  if (!exists) Grow = false;
  DeleteEntries = false;
  const std::string base = !BaseArchive.empty() && BaseArchive != ZipFilename && platform::Fs().FileExists(BaseArchive)
                               ? BaseArchive
                               : std::string();
  std::unordered_set<std::string> reported;
  std::vector<std::string> unreadable;
  std::uint32_t newest = 0;
  for (;;) {
    Operation op(*this, reported);
    op.Open(base, Grow);
    if (!op.PlanAdd(unreadable)) op.Fail(zrNothing, "");
    for (const auto& job : op.Jobs()) newest = std::max(newest, job.Age);
    if (op.Write()) break;
    unreadable.push_back(op.FailedPath);
  }
  if (MoveFiles)
    for (const std::string& path : FileList)
      if (std::find(unreadable.begin(), unreadable.end(), path) == unreadable.end())
        (void)platform::Fs().DeleteFile(path);
  if (SetToLatestTime && newest != 0) (void)platform::Fs().SetFileAge(ZipFilename, newest);
}

void TInfoZIP::Delete() {
  BusyGuard busy(busy_);
  const bool hasBase = !BaseArchive.empty() && BaseArchive != ZipFilename && platform::Fs().FileExists(BaseArchive);
  if (!hasBase && (ZipFilename.empty() || !platform::Fs().FileExists(ZipFilename)))
    throw EZipException("Cannot delete files from a ZIP that does not exist");
  Update = false;
  Freshen = false;
  Grow = false;
  DeleteEntries = true;
  std::unordered_set<std::string> reported;
  Operation op(*this, reported);
  op.deleting_ = true;
  op.Open(hasBase ? BaseArchive : std::string(), true);
  if (!op.PlanDelete()) op.Fail(zrNothing, "");
  op.Write();
}

bool TInfoZIP::EncryptionSupported() const { return zip_encryption_method_supported(ZIP_EM_AES_256, 1) != 0; }

bool TInfoZIP::PasswordOpens(const std::string& Archive, const std::string& Member, const TSecret& Password) {
  const std::string host = platform::StartsWithDrive(Archive) ? platform::ToHostPath(Archive) : Archive;
  int code = 0;
  ZipPtr za(zip_open(host.c_str(), ZIP_RDONLY, &code));
  if (!za) throw EZipException("Unable to read the archive " + host + " (" + ZipErrorText(code) + ")");
  const zip_int64_t index = zip_name_locate(za.get(), Member.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw EZipException("No member " + Member + " in " + host);
  zip_file_t* file = zip_fopen_index_encrypted(za.get(), static_cast<zip_uint64_t>(index), 0, Password.CStr());
  if (!file) {
    const int error = zip_error_code_zip(zip_get_error(za.get()));
    if (error == ZIP_ER_WRONGPASSWD) return false;
    throw EZipException(Member + " in " + host + ": " + ZipErrorText(error));
  }
  std::vector<char> buffer(64 << 10);
  zip_int64_t n = 0;
  while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
  }
  const int error = n < 0 ? zip_error_code_zip(zip_file_get_error(file)) : ZIP_ER_OK;
  zip_fclose(file);
  // A password whose check value matches by chance fails the authentication code.
  if (error == ZIP_ER_WRONGPASSWD || error == ZIP_ER_CRC) return false;
  if (error != ZIP_ER_OK) throw EZipException(Member + " in " + host + ": " + ZipErrorText(error));
  return true;
}

void TInfoZIP::GetContents(ZipDirEntryList& List) {
  contents_.clear();
  if (ZipFilename.empty() || !platform::Fs().FileExists(ZipFilename)) return;
  std::unique_ptr<platform::FindHandle> fh;
  platform::FindData fd;
  const platform::WinError fe = platform::Fs().FindFirst(ZipFilename, platform::faAnyFile, fh, fd);
  if (fe != 0) throw EGeneralError("Unable to look at " + ZipFilename + ", got error code: " + std::to_string(fe));
  if (fd.Size == 0) return;
  CentralDirectory cd(platform::ToHostPath(ZipFilename));
  const int err = cd.Read(List);
  if (err != ZIP_ER_OK) {
    const bool damaged = err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS || err == ZIP_ER_EOF;
    throw EZipException(std::string(damaged ? "Error 3 reading Zip file" : "Error 1 reading Zip File") + ": " +
                        ZipFilename + " (" + ZipErrorText(err) + ")");
  }
}

// --- The shared instance ---------------------------------------------------

namespace {
std::mutex sharedMutex;
std::unique_ptr<TInfoZIP> sharedZip;
int sharedUsers = 0;
} // namespace

TInfoZIP* AcquireZip() {
  std::lock_guard lock(sharedMutex);
  if (!sharedZip) sharedZip = std::make_unique<TInfoZIP>();
  ++sharedUsers;
  return sharedZip.get();
}

void ReleaseZip() {
  std::lock_guard lock(sharedMutex);
  Assert(sharedUsers > 0, "ReleaseZip without AcquireZip", "InfoZipWrap");
  if (--sharedUsers == 0) sharedZip.reset();
}

} // namespace tarnwall
