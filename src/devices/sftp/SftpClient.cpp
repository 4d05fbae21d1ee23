/*
 * Speaks SFTP version 3 over one libssh channel of an existing SSH session, framing each request
 * as length, type byte, id and payload. Send numbers requests with increasing ids and writes each
 * one whole. Receive buffers channel bytes in inbox_ and cuts out one packet at a time, and Expect
 * reads until the reply with a given id. Operations build payloads with the Put helpers, parse
 * replies with the Get helpers, and turn status replies into ESftpError through CheckStatus.
 * Transport and format failures go through Lose, which closes the channel so later calls fail at
 * once. Upload and Download keep several requests in flight so each chunk does not cost a round
 * trip.
 */
#include "devices/sftp/SftpClient.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "devices/sftp/SshConnection.h"

namespace tarnwall {

namespace {

// Packet type codes of the SFTP protocol; the numbers are fixed by the wire format.
enum : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
};

// Open flags sent with FXP_OPEN; FXF_EXCL asks the server to refuse the open when the file already
// exists. Status 1 is end of file.
constexpr std::uint32_t FXF_READ = 1, FXF_WRITE = 2, FXF_CREAT = 8, FXF_EXCL = 0x20;
constexpr std::uint32_t kStatusOk = 0, kStatusEof = 1;
// No reply of a well-behaved server comes near this; a hostile one is not
// let to make us hold more.
constexpr std::uint32_t kMaxPacket = 4u * 1024 * 1024;

// Integers go on the wire big-endian: 258 is written as the bytes 0, 0, 1, 2.
void PutU32(std::string& Out, std::uint32_t V) {
  const char b[4] = {static_cast<char>(V >> 24), static_cast<char>(V >> 16), static_cast<char>(V >> 8),
                     static_cast<char>(V)};
  Out.append(b, 4);
}
void PutU64(std::string& Out, std::uint64_t V) {
  PutU32(Out, static_cast<std::uint32_t>(V >> 32));
  PutU32(Out, static_cast<std::uint32_t>(V));
}
void PutString(std::string& Out, const std::string& S) {
  PutU32(Out, static_cast<std::uint32_t>(S.size()));
  Out += S;
}
// Only the fields whose flag is set are written, in this fixed order; GetAttrs reads them back in
// the same order.
void PutAttrs(std::string& Out, const TSftpAttrs& A) {
  PutU32(Out, A.Flags);
  if (A.Flags & TSftpAttrs::HasSize) PutU64(Out, A.Size);
  if (A.Flags & TSftpAttrs::HasUidGid) {
    PutU32(Out, A.Uid);
    PutU32(Out, A.Gid);
  }
  if (A.Flags & TSftpAttrs::HasPermissions) PutU32(Out, A.Permissions);
  if (A.Flags & TSftpAttrs::HasTimes) {
    PutU32(Out, A.ATime);
    PutU32(Out, A.MTime);
  }
}

class TBadReply : public std::exception {};

// Each Get helper advances Pos past what it read and throws TBadReply when the reply ends too
// early, so callers catch it once per reply.
std::uint32_t GetU32(const std::string& In, std::size_t& Pos) {
  if (In.size() - Pos < 4 || Pos > In.size()) throw TBadReply();
  const auto* p = reinterpret_cast<const unsigned char*>(In.data() + Pos);
  Pos += 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t GetU64(const std::string& In, std::size_t& Pos) {
  const std::uint64_t high = GetU32(In, Pos);
  return (high << 32) | GetU32(In, Pos);
}
std::string GetString(const std::string& In, std::size_t& Pos) {
  const std::uint32_t n = GetU32(In, Pos);
  if (In.size() - Pos < n) throw TBadReply();
  std::string s = In.substr(Pos, n);
  Pos += n;
  return s;
}
TSftpAttrs GetAttrs(const std::string& In, std::size_t& Pos) {
  TSftpAttrs a;
  a.Flags = GetU32(In, Pos);
  if (a.Flags & TSftpAttrs::HasSize) a.Size = GetU64(In, Pos);
  if (a.Flags & TSftpAttrs::HasUidGid) {
    a.Uid = GetU32(In, Pos);
    a.Gid = GetU32(In, Pos);
  }
  if (a.Flags & TSftpAttrs::HasPermissions) a.Permissions = GetU32(In, Pos);
  if (a.Flags & TSftpAttrs::HasTimes) {
    a.ATime = GetU32(In, Pos);
    a.MTime = GetU32(In, Pos);
  }
  // With the top flag bit set, a count of name/data string pairs follows. They are read only to
  // keep Pos in step and then dropped, and only the low four flag bits are kept.
  if (a.Flags & 0x80000000u) {
    const std::uint32_t count = GetU32(In, Pos);
    for (std::uint32_t i = 0; i < count; ++i) {
      (void)GetString(In, Pos);
      (void)GetString(In, Pos);
    }
  }
  a.Flags &= 0x0F;
  return a;
}

// A handle goes on the wire as a length-prefixed string; it is the whole payload of CLOSE, READDIR
// and FSTAT.
std::string Handle(const std::string& H) {
  std::string out;
  PutString(out, H);
  return out;
}

} // namespace

TSftpClient::TSftpClient(TSshConnection& Connection, int TimeoutSeconds)
    : timeoutMs_((TimeoutSeconds > 0 ? TimeoutSeconds : 15) * 1000) {
  channel_ = ssh_channel_new(Connection.Session());
  if (channel_ == nullptr) throw ESftpError("Unable to open an SSH channel", ESftpError::ConnectionLost);
  if (ssh_channel_open_session(channel_) != SSH_OK || ssh_channel_request_sftp(channel_) != SSH_OK) {
    const std::string reason = ssh_get_error(Connection.Session());
    ssh_channel_free(channel_);
    channel_ = nullptr;
    throw ESftpError("The server offers no SFTP (" + reason + ")", ESftpError::ConnectionLost);
  }
  // The greeting is framed by hand because Send would add a request id: length 5, type FXP_INIT,
  // version 3.
  std::string init;
  init.push_back(static_cast<char>(FXP_INIT));
  PutU32(init, 3);
  std::string frame;
  PutU32(frame, static_cast<std::uint32_t>(init.size()));
  frame += init;
  if (ssh_channel_write(channel_, frame.data(), static_cast<std::uint32_t>(frame.size())) !=
      static_cast<int>(frame.size()))
    Lose("the SFTP greeting could not be sent");
  TPacket version = Receive();
  if (version.Type != FXP_VERSION) Lose("the server did not answer the SFTP greeting");
  try {
    // The version took the id's place; extensions follow as name/data pairs.
    version.Pos = 0;
    (void)GetU32(version.Body, version.Pos);
    while (version.Pos < version.Body.size()) {
      // Only extension names are kept. Has matches them exactly, as Rename and HardLink do for
      // their extensions.
      extensions_.push_back(GetString(version.Body, version.Pos));
      (void)GetString(version.Body, version.Pos);
    }
  } catch (const TBadReply&) {
    Lose("the server's SFTP greeting is malformed");
  }
}

TSftpClient::~TSftpClient() { Close(); }

// Close may run more than once, from Lose and then from the destructor; the null channel makes
// later calls do nothing.
void TSftpClient::Close() {
  if (channel_ == nullptr) return;
  ssh_channel_close(channel_);
  ssh_channel_free(channel_);
  channel_ = nullptr;
}

bool TSftpClient::Has(const std::string& Extension) const {
  return std::find(extensions_.begin(), extensions_.end(), Extension) != extensions_.end();
}

// Transport and reply-format failures pass through here. A client that has lost its channel then
// refuses every later request with ConnectionLost rather than reading a stream that may be out of
// step.
void TSftpClient::Lose(const std::string& Why) {
  Close();
  throw ESftpError("The SFTP connection was lost: " + Why, ESftpError::ConnectionLost);
}

std::uint32_t TSftpClient::Send(std::uint8_t Type, const std::string& Payload) {
  if (channel_ == nullptr) throw ESftpError("The SFTP connection is closed", ESftpError::ConnectionLost);
  const std::uint32_t id = nextId_++;
  std::string frame;
  frame.reserve(Payload.size() + 9);
  // The frame length counts the type byte and the 4-byte id as well as the payload, hence +5; the
  // whole frame is 4 bytes longer still.
  PutU32(frame, static_cast<std::uint32_t>(Payload.size() + 5));
  frame.push_back(static_cast<char>(Type));
  PutU32(frame, id);
  frame += Payload;
  std::size_t sent = 0;
  // ssh_channel_write may take only part of the frame, so the loop sends the rest; a zero or
  // negative return ends the connection.
  while (sent < frame.size()) {
    const int n = ssh_channel_write(channel_, frame.data() + sent, static_cast<std::uint32_t>(frame.size() - sent));
    if (n <= 0) Lose("the server stopped taking data");
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

TSftpClient::TPacket TSftpClient::Receive() {
  auto fill = [this](std::size_t Want) {
    char buffer[65536];
    while (inbox_.size() < Want) {
      const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, timeoutMs_);
      if (n > 0) {
        inbox_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A zero read on a channel that is still open and not at EOF is a timeout; otherwise the
      // server closed the channel.
      if (n == 0 && !ssh_channel_is_eof(channel_) && ssh_channel_is_open(channel_))
        Lose("the server sent nothing for " + std::to_string(timeoutMs_ / 1000) + " seconds");
      Lose("the server closed the channel");
    }
  };
  if (channel_ == nullptr) throw ESftpError("The SFTP connection is closed", ESftpError::ConnectionLost);
  fill(4);
  std::size_t pos = 0;
  const std::uint32_t length = GetU32(inbox_, pos);
  // A zero length could not hold the type byte. Lengths above kMaxPacket are refused before the
  // buffer grows to match them.
  if (length < 1 || length > kMaxPacket) Lose("the server sent a packet of " + std::to_string(length) + " bytes");
  fill(4 + length);
  TPacket packet;
  // Byte 4 is the type, and the body runs from byte 5 for length - 1 bytes. Anything after it
  // stays in inbox_ as the start of the next packet.
  packet.Type = static_cast<std::uint8_t>(inbox_[4]);
  packet.Body = inbox_.substr(5, length - 1);
  inbox_.erase(0, 4 + length);
  if (packet.Type != FXP_VERSION) {
    try {
      packet.Id = GetU32(packet.Body, packet.Pos);
    } catch (const TBadReply&) {
      Lose("the server sent a packet without an id");
    }
  }
  return packet;
}

TSftpClient::TPacket TSftpClient::Expect(std::uint32_t Id) {
  for (;;) {
    TPacket p = Receive();
    // Replies to requests given up on (an aborted transfer) are passed over.
    if (p.Id == Id) return p;
    // Replies must arrive in request order: a reply with a higher id than the one awaited ends the
    // connection, even when that request was sent.
    if (p.Id >= Id) Lose("the server answered a request that was not sent");
  }
}

// Consumes a status reply. OK, or end of file when EofIsOk, returns normally. Any other code
// throws ESftpError carrying the server's code and message, while a non-status reply or a cut-off
// status drops the connection.
void TSftpClient::CheckStatus(TPacket& Reply, const std::string& What, bool EofIsOk) {
  if (Reply.Type != FXP_STATUS) Lose("unexpected reply to " + What);
  std::uint32_t code = 0;
  std::string message;
  try {
    code = GetU32(Reply.Body, Reply.Pos);
    if (Reply.Pos < Reply.Body.size()) message = GetString(Reply.Body, Reply.Pos);
  } catch (const TBadReply&) {
    Lose("malformed status for " + What);
  }
  if (code == kStatusOk || (EofIsOk && code == kStatusEof)) return;
  // Control characters in the server's message become blanks so the error text stays on one line.
  for (char& c : message)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  if (message.empty()) message = "status " + std::to_string(code);
  throw ESftpError("Unable to " + What + " (" + message + ")", code);
}

// Reads the status code through a copy of Pos, so the reply can still be passed to CheckStatus
// afterwards.
bool TSftpClient::Unsupported(const TPacket& Reply) {
  if (Reply.Type != FXP_STATUS || Reply.Body.size() < Reply.Pos + 4) return false;
  std::size_t pos = Reply.Pos;
  return GetU32(Reply.Body, pos) == ESftpError::Unsupported;
}

void TSftpClient::Simple(std::uint8_t Type, const std::string& Payload, const std::string& What) {
  TPacket reply = Expect(Send(Type, Payload));
  CheckStatus(reply, What);
}

// Permissions are sent only when creating; a plain open sends attributes with no flags.
std::string TSftpClient::OpenHandle(const std::string& Path, std::uint32_t Flags, std::uint32_t Mode) {
  std::string payload;
  PutString(payload, Path);
  PutU32(payload, Flags);
  TSftpAttrs attrs;
  if (Flags & FXF_CREAT) {
    attrs.Flags = TSftpAttrs::HasPermissions;
    attrs.Permissions = Mode;
  }
  PutAttrs(payload, attrs);
  TPacket reply = Expect(Send(FXP_OPEN, payload));
  if (reply.Type == FXP_HANDLE) try {
      return GetString(reply.Body, reply.Pos);
    } catch (const TBadReply&) {
      Lose("malformed handle");
    }
  // A status reply here normally carries an error, and CheckStatus throws it; an OK status without
  // a handle drops the connection.
  CheckStatus(reply, "open " + Path);
  Lose("no handle for " + Path);
}

std::string TSftpClient::OpenDirectory(const std::string& Path) {
  std::string payload;
  PutString(payload, Path);
  TPacket reply = Expect(Send(FXP_OPENDIR, payload));
  if (reply.Type == FXP_HANDLE) try {
      return GetString(reply.Body, reply.Pos);
    } catch (const TBadReply&) {
      Lose("malformed handle");
    }
  CheckStatus(reply, "list " + Path);
  Lose("no handle for " + Path);
}

void TSftpClient::CloseHandle(const std::string& H) { Simple(FXP_CLOSE, Handle(H), "close a file"); }

// Reads batches until the server answers with a status; end of file there is the normal end of the
// listing.
std::vector<TSftpEntry> TSftpClient::ListDirectory(const std::string& Path) {
  const std::string handle = OpenDirectory(Path);
  std::vector<TSftpEntry> entries;
  for (;;) {
    TPacket reply = Expect(Send(FXP_READDIR, Handle(handle)));
    if (reply.Type == FXP_STATUS) {
      CheckStatus(reply, "list " + Path, true);
      break;
    }
    if (reply.Type != FXP_NAME) Lose("unexpected reply to a listing");
    try {
      const std::uint32_t count = GetU32(reply.Body, reply.Pos);
      for (std::uint32_t i = 0; i < count; ++i) {
        TSftpEntry e;
        e.Name = GetString(reply.Body, reply.Pos);
        (void)GetString(reply.Body, reply.Pos); // the long form is not read
        e.Attrs = GetAttrs(reply.Body, reply.Pos);
        // The entry's attributes are read before "." and ".." are skipped, so Pos stays at the
        // start of the next entry.
        if (e.Name == "." || e.Name == "..") continue;
        entries.push_back(std::move(e));
      }
    } catch (const TBadReply&) {
      Lose("malformed listing of " + Path);
    }
    // The limit is checked after each batch, so the list may pass it by up to one batch before the
    // handle is closed and the error raised.
    if (entries.size() > MaxListedEntries) {
      CloseHandle(handle);
      throw ESftpError("The listing of " + Path + " holds more than " + std::to_string(MaxListedEntries) +
                           " entries; it is not read",
                       ESftpError::Failure);
    }
  }
  CloseHandle(handle);
  return entries;
}

bool TSftpClient::LStat(const std::string& Path, TSftpAttrs& Attrs) {
  std::string payload;
  PutString(payload, Path);
  TPacket reply = Expect(Send(FXP_LSTAT, payload));
  if (reply.Type == FXP_ATTRS) {
    try {
      Attrs = GetAttrs(reply.Body, reply.Pos);
    } catch (const TBadReply&) {
      Lose("malformed attributes of " + Path);
    }
    return true;
  }
  try {
    CheckStatus(reply, "examine " + Path);
  } catch (const ESftpError& e) {
    // A missing path is an answer rather than an error: the result is false, and Attrs is left
    // untouched.
    if (e.Status == ESftpError::NoSuchFile) return false;
    throw;
  }
  Lose("no attributes for " + Path);
}

void TSftpClient::SetStat(const std::string& Path, const TSftpAttrs& Attrs) {
  std::string payload;
  PutString(payload, Path);
  PutAttrs(payload, Attrs);
  Simple(FXP_SETSTAT, payload, "set the attributes of " + Path);
}

void TSftpClient::MakeDirectory(const std::string& Path, std::uint32_t Mode) {
  std::string payload;
  PutString(payload, Path);
  TSftpAttrs attrs;
  attrs.Flags = TSftpAttrs::HasPermissions;
  attrs.Permissions = Mode;
  PutAttrs(payload, attrs);
  Simple(FXP_MKDIR, payload, "create the folder " + Path);
}

void TSftpClient::RemoveDirectory(const std::string& Path) {
  std::string payload;
  PutString(payload, Path);
  Simple(FXP_RMDIR, payload, "remove the folder " + Path);
}

void TSftpClient::Remove(const std::string& Path) {
  std::string payload;
  PutString(payload, Path);
  Simple(FXP_REMOVE, payload, "remove " + Path);
}

void TSftpClient::Rename(const std::string& From, const std::string& To) {
  std::string payload;
  // The extension request names itself first and then the two paths; without the extension, the
  // plain FXP_RENAME is sent.
  if (Has("posix-rename@openssh.com")) {
    PutString(payload, "posix-rename@openssh.com");
    PutString(payload, From);
    PutString(payload, To);
    Simple(FXP_EXTENDED, payload, "rename " + From + " to " + To);
    return;
  }
  PutString(payload, From);
  PutString(payload, To);
  Simple(FXP_RENAME, payload, "rename " + From + " to " + To);
}

bool TSftpClient::HardLink(const std::string& Existing, const std::string& NewName) {
  // False means the server lacks the extension and nothing was sent; a refusal by the server still
  // throws.
  if (!Has("hardlink@openssh.com")) return false;
  std::string payload;
  PutString(payload, "hardlink@openssh.com");
  PutString(payload, Existing);
  PutString(payload, NewName);
  Simple(FXP_EXTENDED, payload, "link " + NewName + " to " + Existing);
  return true;
}

TSftpClient::TUploaded TSftpClient::Upload(const std::string& Path, std::uint32_t Mode, const TReader& Read,
                                           const TProgress& Progress, const TSftpAttrs& Final) {
  // FXF_EXCL asks the server to refuse the open when Path already exists.
  const std::string handle = OpenHandle(Path, FXF_WRITE | FXF_CREAT | FXF_EXCL, Mode);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> inFlight; // id, bytes
  std::uint64_t offset = 0, done = 0;
  bool end = false, stopped = false;
  std::unique_ptr<char[]> buffer(new char[ChunkSize]);
  std::string payload;
  while (!inFlight.empty() || (!end && !stopped)) {
    // Up to MaxInFlight writes of at most ChunkSize bytes stay outstanding, and a Read of 0 marks
    // the end of the source. Offsets advance by the bytes actually read, so short reads still land
    // back to back.
    while (!end && !stopped && inFlight.size() < static_cast<std::size_t>(MaxInFlight)) {
      const std::size_t n = Read(buffer.get(), ChunkSize);
      if (n == 0) {
        end = true;
        break;
      }
      payload.clear();
      PutString(payload, handle);
      PutU64(payload, offset);
      PutU32(payload, static_cast<std::uint32_t>(n));
      payload.append(buffer.get(), n);
      inFlight.emplace_back(Send(FXP_WRITE, payload), static_cast<std::uint32_t>(n));
      offset += n;
    }
    if (inFlight.empty()) break;
    // Replies are taken oldest first, and done counts only the bytes the server confirmed; that
    // count is what Progress sees.
    TPacket reply = Expect(inFlight.front().first);
    try {
      CheckStatus(reply, "write " + Path);
    } catch (const ESftpError&) {
      // On a refused write, the remaining replies are read and discarded so the stream stays in
      // step, and the handle is closed. The write's error is then raised, unless closing lost the
      // connection.
      inFlight.pop_front();
      for (; !inFlight.empty(); inFlight.pop_front()) (void)Expect(inFlight.front().first);
      try {
        CloseHandle(handle);
      } catch (const ESftpError& e) {
        if (e.Lost()) throw;
      }
      throw;
    }
    done += inFlight.front().second;
    inFlight.pop_front();
    // A false from Progress stops further reads from the source, but writes already sent are still
    // awaited before the handle is closed.
    if (Progress && !stopped && !Progress(done)) stopped = true;
  }
  if (stopped) {
    CloseHandle(handle);
    throw ESftpError("The upload of " + Path + " was stopped", ESftpError::Failure);
  }
  // Attributes, size and close in one round trip; every reply is read
  // before the first failure is raised.
  std::uint32_t setId = 0;
  // handleAttrs_ remembers for this client whether FSETSTAT works. Once a server answers
  // Unsupported, later uploads set attributes by name after closing.
  if (Final.Flags != 0 && handleAttrs_) {
    payload = Handle(handle);
    PutAttrs(payload, Final);
    setId = Send(FXP_FSETSTAT, payload);
  }
  const std::uint32_t statId = Send(FXP_FSTAT, Handle(handle));
  const std::uint32_t closeId = Send(FXP_CLOSE, Handle(handle));
  TUploaded result{done, 0};
  std::string failure;
  std::uint32_t failureCode = 0;
  // note keeps the first server refusal and lets the remaining replies still be read; a lost
  // connection propagates at once.
  const auto note = [&](TPacket& Reply, const std::string& What) {
    try {
      CheckStatus(Reply, What);
    } catch (const ESftpError& e) {
      if (e.Lost()) throw;
      if (failure.empty()) {
        failure = e.Message();
        failureCode = e.Status;
      }
    }
  };
  bool setLater = Final.Flags != 0 && !handleAttrs_;
  if (setId != 0) {
    TPacket reply = Expect(setId);
    // A server that cannot set them on an open file sets them by name.
    if (Unsupported(reply)) {
      handleAttrs_ = false;
      setLater = true;
    } else {
      note(reply, "set the attributes of " + Path);
    }
  }
  bool statLater = false;
  TPacket stat = Expect(statId);
  if (stat.Type == FXP_ATTRS) {
    try {
      // Stored is the size the server reports for the open file, kept beside the count of
      // confirmed bytes.
      result.Stored = GetAttrs(stat.Body, stat.Pos).Size;
    } catch (const TBadReply&) {
      Lose("malformed attributes of " + Path);
    }
  } else if (Unsupported(stat)) {
    statLater = true; // asked by name once the file is closed
  } else {
    note(stat, "examine " + Path);
  }
  TPacket closed = Expect(closeId);
  note(closed, "close " + Path);
  // Setting attributes by name and the fallback stat happen only after a successful close. If that
  // stat finds no file, Stored stays 0.
  if (!failure.empty()) throw ESftpError(failure, failureCode);
  if (setLater) SetStat(Path, Final);
  TSftpAttrs stored;
  if (statLater) result.Stored = LStat(Path, stored) ? stored.Size : 0;
  return result;
}

std::uint64_t TSftpClient::Download(const std::string& Path, const TWriter& Write, const TProgress& Progress) {
  const std::string handle = OpenHandle(Path, FXF_READ, 0);
  struct TRequest {
    std::uint32_t Id;
    std::uint64_t Offset;
    std::uint32_t Length;
  };
  // Each read request remembers its offset and length, so a short reply can be completed and later
  // requests reissued.
  std::deque<TRequest> inFlight;
  std::uint64_t next = 0, done = 0;
  bool end = false, stopped = false;
  auto request = [&](std::uint64_t Offset, std::uint32_t Length) {
    std::string payload;
    PutString(payload, handle);
    PutU64(payload, Offset);
    PutU32(payload, Length);
    return TRequest{Send(FXP_READ, payload), Offset, Length};
  };
  std::string error;
  while (!inFlight.empty() || (!end && !stopped)) {
    while (!end && !stopped && inFlight.size() < static_cast<std::size_t>(MaxInFlight)) {
      // Reads are requested ChunkSize at a time ahead of the data; requests beyond the file's end
      // come back as an end-of-file status.
      inFlight.push_back(request(next, ChunkSize));
      next += ChunkSize;
    }
    const TRequest front = inFlight.front();
    inFlight.pop_front();
    TPacket reply = Expect(front.Id);
    // After the end or a stop, the remaining requests are still answered and read, so none are
    // left unread when the handle closes.
    if (end || stopped) continue; // draining what was asked beyond the end or the stop
    if (reply.Type == FXP_STATUS) {
      try {
        CheckStatus(reply, "read " + Path, true);
        end = true; // EOF at front.Offset: the file ends here
      } catch (const ESftpError& e) {
        // A server refusal ends reading, but the handle is closed before its message is raised;
        // only a lost connection escapes at once.
        if (e.Lost()) throw;
        error = e.Message();
        end = true;
      }
      continue;
    }
    if (reply.Type != FXP_DATA) Lose("unexpected reply to a read");
    std::string data;
    try {
      data = GetString(reply.Body, reply.Pos);
    } catch (const TBadReply&) {
      Lose("malformed data");
    }
    // A reply longer than requested would carry data past its range, so it drops the connection.
    if (data.size() > front.Length) Lose("the server sent more than was asked");
    Write(data.data(), data.size());
    done += data.size();
    if (data.size() < front.Length) {
      // A short read: the rest of this range is asked for again before the
      // requests already in flight, so the data stays in order.
      const std::uint64_t from = front.Offset + data.size();
      const std::uint32_t rest = front.Length - static_cast<std::uint32_t>(data.size());
      std::deque<TRequest> later;
      later.swap(inFlight);
      inFlight.push_back(request(from, rest));
      // The old requests' replies are read and discarded, and each request is sent anew in its
      // original order. If 65536 bytes at offset 0 return only 1000, bytes 1000 to 65535 are
      // requested next, and then every later chunk again.
      for (const TRequest& r : later) {
        (void)Expect(r.Id); // asked again after the gap is filled
        inFlight.push_back(request(r.Offset, r.Length));
      }
    }
    // Progress sees the total bytes handed to Write so far; a false stops new requests while the
    // loop drains the rest.
    if (Progress && !Progress(done)) stopped = true;
  }
  CloseHandle(handle);
  // A read error is raised ahead of a stop, and either is raised only after the handle is closed.
  if (!error.empty()) throw ESftpError(error, ESftpError::Failure);
  if (stopped) throw ESftpError("The download of " + Path + " was stopped", ESftpError::Failure);
  return done;
}

} // namespace tarnwall
