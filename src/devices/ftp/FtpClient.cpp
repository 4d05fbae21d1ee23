/*
 * Implements an FTP client over non-blocking POSIX sockets with explicit TLS through OpenSSL. Each
 * operation is a request: RunRequest marks the client busy, RunBody sets the deadline, shows
 * unsolicited replies and runs the body, turning TFailure and TStop into statusCode_,
 * errorMessage_ and a false result, and EndRequest clears busy_ and sets the state. All waiting
 * goes through WaitFor, which polls the sockets with a wake pipe Abort writes to, so abort and
 * time-out apply everywhere. Transfers open a PASV or PORT data connection, secure it when the
 * control connection is secured, and stream through a local file; downloads are renamed into place
 * only after the server confirms completion.
 */
#include "devices/ftp/FtpClient.h"

#include "config/PathRoutines.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

namespace tarnwall {

// Raised by request bodies on failure; RunBody copies Code into statusCode_, stores Message masked
// as errorMessage_, and closes only the data connection unless CloseControl is set.
struct TFtpClient::TFailure {
  int Code;
  std::string Message;
  bool CloseControl; // the control connection is out of step or broken
};

// Raised on abort (TimedOut false) or when the deadline passes (true); RunBody then closes
// everything and reports 426.
struct TFtpClient::TStop {
  bool TimedOut;
};

// One context per control connection; each data connection resumes the
// session the server issued last, on the control connection or on the data
// connection before it (TLS 1.3 sends sessions after the handshake, hence the
// callback, and a server may accept each of them once only).
struct TFtpClient::TTls {
  SSL_CTX* Context = nullptr;
  SSL* Control = nullptr;
  SSL* Data = nullptr;
  // Holds one reference, taken over in NewSession; each newer session frees the one before it.
  SSL_SESSION* Session = nullptr;
  ~TTls() {
    FreeData();
    if (Control) SSL_free(Control);
    if (Session) SSL_SESSION_free(Session);
    if (Context) SSL_CTX_free(Context);
  }
  // Frees only the data connection's TLS state, so the control session and context stay for the
  // next transfer.
  void FreeData() {
    if (Data) SSL_free(Data);
    Data = nullptr;
  }
  static int NewSession(SSL* Ssl, SSL_SESSION* Session) {
    auto* self = static_cast<TTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(Ssl)));
    // The context's app data points at this TTls (set in StartControlTls). A session from any
    // other SSL object is refused with 0, which leaves the reference with OpenSSL.
    if (self == nullptr || (Ssl != self->Control && Ssl != self->Data)) return 0;
    if (self->Session) SSL_SESSION_free(self->Session);
    self->Session = Session;
    return 1; // the reference is ours now
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// ReadLine gives up once more than this many bytes are buffered without a line feed.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// Transfer buffer size; progress and the deadline reset happen once per chunk.
constexpr std::size_t kDataChunk = 64 * 1024;
// Least gap between two OnPumpMessages calls made by PumpIfDue.
constexpr auto kPumpInterval = std::chrono::milliseconds(50);

// The errno text in the form of a reply with code 500, so it can stand as errorMessage_.
std::string SocketErrorText(int Error) {
  return "500 " + std::string(std::strerror(Error)) + " (Winsock error #" + std::to_string(Error) + ")";
}

// The reasons OpenSSL queued, or Fallback.
std::string TlsErrorText(const std::string& Fallback) {
  // Drains the whole OpenSSL error queue, so nothing left in it is taken later for the cause of
  // another failure.
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    if (const char* reason = ERR_reason_error_string(e)) {
      text += reason;
    } else {
      char buffer[256];
      ERR_error_string_n(e, buffer, sizeof buffer);
      text += buffer;
    }
  }
  return text.empty() ? Fallback : text;
}

// A socket BIO that sends with MSG_NOSIGNAL: a server that hangs up must fail
// the write, not end the process with SIGPIPE.
int BioFd(BIO* Bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(Bio))); }

// One method for all sockets, built on first use and kept for the process. The read and write
// callbacks set the retry flags on EAGAIN, EWOULDBLOCK and EINTR, which makes OpenSSL report
// SSL_ERROR_WANT_READ or WANT_WRITE; callers answer those with WaitFor.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ftp socket");
    BIO_meth_set_write(m, [](BIO* Bio, const char* Data, int Size) -> int {
      BIO_clear_retry_flags(Bio);
      const ssize_t n = ::send(BioFd(Bio), Data, static_cast<std::size_t>(Size), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(Bio);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* Bio, char* Data, int Size) -> int {
      BIO_clear_retry_flags(Bio);
      const ssize_t n = ::recv(BioFd(Bio), Data, static_cast<std::size_t>(Size), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(Bio);
      return static_cast<int>(n);
    });
    // Only a flush succeeds, as there is nothing to flush; every other control request returns 0.
    BIO_meth_set_ctrl(m, [](BIO*, int Cmd, long, void*) -> long { return Cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* Bio) -> int {
      // Marks the BIO ready; NewSsl attaches the descriptor afterwards through BIO_set_data.
      BIO_set_init(Bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// A TLS session of Context on the socket Fd; null when OpenSSL could not
// allocate.
SSL* NewSsl(SSL_CTX* Context, int Fd) {
  SSL* ssl = SSL_new(Context);
  BIO* bio = ssl ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) {
    if (ssl) SSL_free(ssl);
    return nullptr;
  }
  // The descriptor is kept in the BIO's data pointer and read back by BioFd; the SSL takes over
  // the one BIO for both directions.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(Fd)));
  SSL_set_bio(ssl, bio, bio);
  // Partial writes let SSL_write return after part of the buffer, which SendAll loops over.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ssl;
}

// The SHA-256 digest of the certificate as uppercase hex pairs joined by ':', e.g. bytes 0A FF
// give "0A:FF"; 32 bytes give 95 characters. Empty when the digest fails.
std::string CertificateFingerprint(X509* Cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(Cert, EVP_sha256(), digest, &size) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i + 1 < size ? "%02X:" : "%02X", digest[i]);
    text += hex;
  }
  return text;
}

// Keeps only hex digits, upper-cased, so "0a:ff", "0A FF" and "0AFF" compare equal.
std::string FingerprintDigits(const std::string& Text) {
  std::string digits;
  for (char c : Text)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits;
}

// Setting Fd to -1 makes a second call harmless and marks the slot closed for the checks on
// control_, data_ and listen_.
void CloseFd(int& Fd) {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

// Closes a descriptor on every way out unless released.
class TFdGuard {
public:
  explicit TFdGuard(int Fd) : fd_(Fd) {}
  ~TFdGuard() { CloseFd(fd_); }
  TFdGuard(const TFdGuard&) = delete;
  TFdGuard& operator=(const TFdGuard&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller; the guard then closes nothing.
  int Release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// Empty for any family but IPv4 and IPv6.
std::string AddressText(const sockaddr_storage& Addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (Addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Addr).sin_addr, text, sizeof text);
  else if (Addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr, text, sizeof text);
  return text;
}

// Compares addresses only; ports are ignored and an IPv4 address never matches an IPv6 one.
bool SameHost(const sockaddr_storage& A, const sockaddr_storage& B) {
  if (A.ss_family != B.ss_family) return false;
  if (A.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(A).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(B).sin_addr.s_addr;
  if (A.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(A).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(B).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// Any family other than AF_INET is written as IPv6.
void SetPort(sockaddr_storage& Addr, int Port) {
  if (Addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(Addr).sin_port = htons(static_cast<std::uint16_t>(Port));
  else
    reinterpret_cast<sockaddr_in6&>(Addr).sin6_port = htons(static_cast<std::uint16_t>(Port));
}

socklen_t AddressLength(const sockaddr_storage& Addr) {
  return Addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The three-digit code at the start, or 0 when Line is shorter than three characters or one of
// them is not a digit: "226 ok" gives 226, "22x" gives 0.
int LeadingCode(const std::string& Line) {
  if (Line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (Line[i] < '0' || Line[i] > '9') return 0;
    code = code * 10 + (Line[i] - '0');
  }
  return code;
}

// Text with every occurrence of Secret replaced by asterisks. A leading reply
// code (after the "< " of a display line) stays readable whatever the secret.
std::string MaskSecret(const std::string& Text, const std::string& Secret) {
  if (Secret.empty()) return Text;
  // Example with secret "530": "< 530 Login 530 failed" keeps "< 530" and becomes "< 530 Login
  // ************ failed". The mask is always twelve asterisks, so the secret's length does not
  // show.
  std::size_t from = Text.compare(0, 2, "< ") == 0 ? 2 : 0;
  if (LeadingCode(Text.substr(from, 3)) > 0) from += 3;
  std::string out = Text.substr(0, from);
  for (std::size_t pos = from;;) {
    const std::size_t hit = Text.find(Secret, pos);
    if (hit == std::string::npos) return out.append(Text, pos, std::string::npos);
    out.append(Text, pos, hit - pos).append("************");
    pos = hit + Secret.size();
  }
}

// A host name lookup on a helper thread, so that the wait for it obeys the
// time-out and abort. A lookup that outlives its wait finishes on its own; the
// state is shared so that nothing it touches goes away under it.
struct TLookup {
  // The helper writes a byte to Pipe[1] when done so that WaitFor on Pipe[0] wakes; Done, stored
  // with release and loaded with acquire, makes Rc and Result visible to the waiter.
  int Pipe[2] = {-1, -1};
  std::atomic<bool> Done{false};
  int Rc = 0;
  addrinfo* Result = nullptr;
  // Runs when the later of waiter and helper lets go, and frees the lookup's result.
  ~TLookup() {
    CloseFd(Pipe[0]);
    CloseFd(Pipe[1]);
    if (Result) ::freeaddrinfo(Result);
  }
};

class TFsFile final : public TFtpLocalFile {
public:
  // A reader: Close only closes the handle.
  explicit TFsFile(std::unique_ptr<platform::FileHandle> Handle) : handle_(std::move(Handle)) {}
  // Writes TempName, which Close renames to FinalName.
  TFsFile(std::unique_ptr<platform::FileHandle> Handle, std::string TempName, std::string FinalName)
      : handle_(std::move(Handle)), tempName_(std::move(TempName)), finalName_(std::move(FinalName)) {}
  // A temporary file still named here was never put in place: its handle is closed first and the
  // file deleted, so a failed download leaves nothing behind.
  ~TFsFile() override {
    if (tempName_.empty()) return;
    handle_.reset();
    (void)platform::Fs().DeleteFile(tempName_);
  }
  // Returns -1 on an error and 0 at the end of the file.
  long Read(char* Buffer, std::size_t Size) override {
    std::size_t done = 0;
    if (handle_->Read(Buffer, Size, done) != platform::ERROR_SUCCESS) return -1;
    return static_cast<long>(done);
  }
  // A short write counts as a failure.
  bool Write(const char* Buffer, std::size_t Size) override {
    std::size_t done = 0;
    return handle_->Write(Buffer, Size, done) == platform::ERROR_SUCCESS && done == Size;
  }
  // The rename happens only after the handle is closed; clearing tempName_ keeps the destructor
  // from deleting the renamed file.
  bool Close() override {
    if (handle_->Close() != platform::ERROR_SUCCESS) return false;
    if (tempName_.empty()) return true;
    if (platform::Fs().MoveFile(tempName_, finalName_, true) != platform::ERROR_SUCCESS) return false;
    tempName_.clear();
    return true;
  }

private:
  std::unique_ptr<platform::FileHandle> handle_;
  std::string tempName_; // empty when reading, or once in place
  std::string finalName_;
};

} // namespace

namespace {

// The moment the first download of this process began: a temporary file
// written before it was left by a download of a process that is gone.
const platform::FileTime& DownloadsSince() {
  // Fixed by the first call; OpenFtpLocalFile calls it before creating any temporary file, so
  // every file this process writes is at least as new.
  static const platform::FileTime since = [] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return platform::FileTime{now.tv_sec, static_cast<std::int32_t>(now.tv_nsec)};
  }();
  return since;
}

// Removes the temporary files of Name in Folder that a killed download left.
// One another process still writes is kept by its share mode; a leftover
// that cannot be removed now is tried again by the next download.
void RemoveStaleDownloads(const std::string& Folder, const std::string& Name) {
  using namespace platform;
  const FileTime& since = DownloadsSince();
  std::unique_ptr<FindHandle> find;
  FindData data;
  std::vector<std::string> stale;
  // Matches the names OpenFtpLocalFile makes: a leading '.', the name, eight characters and
  // ".part".
  const std::string pattern = "." + Name + ".????????.part";
  if (Fs().FindFirst(Folder + pattern, faHidden | faArchive, find, data) != ERROR_SUCCESS) return;
  do {
    // Compared by seconds, then nanoseconds; a file written before the moment came from an earlier
    // process.
    const bool older = data.LastWrite.Seconds < since.Seconds ||
                       (data.LastWrite.Seconds == since.Seconds && data.LastWrite.Nanoseconds < since.Nanoseconds);
    if (older && (data.Attr & faDirectory) == 0) stale.push_back(Folder + data.Name);
  } while (find->FindNext(data) == ERROR_SUCCESS);
  // Matches are collected and the search closed before anything is deleted.
  find.reset();
  for (const std::string& file : stale) (void)Fs().DeleteFile(file);
}

} // namespace

std::unique_ptr<TFtpLocalFile> OpenFtpLocalFile(const std::string& FileName, bool ForWriting) {
  using namespace platform;
  std::unique_ptr<FileHandle> handle;
  // Reading opens the file itself; writing goes to a new temporary file in the same folder.
  if (!ForWriting) {
    if (Fs().CreateFile(FileName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, handle) != ERROR_SUCCESS)
      return nullptr;
    return std::make_unique<TFsFile>(std::move(handle));
  }
  // counter is shared by every call and thread; seed differs between processes, so two processes
  // writing the same name start from different suffixes.
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t seed = std::random_device{}();
  const std::string folder = ExtractPathPart(FileName);
  const std::string name = ExtractNamePart(FileName);
  DownloadsSince();
  RemoveStaleDownloads(folder, name);
  WinError err = ERROR_FILE_EXISTS;
  std::string temp;
  // Tries up to 16 names, and only while creation fails because the name is taken; any other error
  // returns nullptr at once.
  for (int attempt = 0; attempt < 16 && err == ERROR_FILE_EXISTS; ++attempt) {
    char suffix[16];
    // Eight hex digits, as the stale-file pattern expects, from a counter that moves by a fixed
    // step per name; ".XXXXXXXX.part" is 14 characters plus the terminator, within suffix.
    std::snprintf(suffix, sizeof suffix, ".%08X.part", seed + counter.fetch_add(0x9E3779B1u));
    temp = folder + "." + name + suffix;
    err = Fs().CreateFile(temp, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, handle);
  }
  if (err != ERROR_SUCCESS) return nullptr;
  return std::make_unique<TFsFile>(std::move(handle), temp, FileName);
}

// Reads YYYYMMDDHHMMSS after any leading spaces, as UTC through timegm. The 14 digits may be
// followed by nothing, a space or a '.' whose fraction is ignored; anything else, fewer digits or
// a field out of range returns false. Seconds up to 60 pass, and days are checked only against 1
// to 31.
bool ParseFtpTimeValue(const std::string& Text, std::int64_t& Seconds) {
  std::size_t end = Text.find_first_not_of(' ');
  if (end == std::string::npos || Text.size() < end + 14) return false;
  const std::string digits = Text.substr(end, 14);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::size_t after = end + 14;
  if (after < Text.size() && Text[after] != '.' && Text[after] != ' ') return false;
  auto field = [&](std::size_t At, std::size_t Len) { return std::stoi(digits.substr(At, Len)); };
  struct tm parts {};
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(4, 2) - 1;
  parts.tm_mday = field(6, 2);
  parts.tm_hour = field(8, 2);
  parts.tm_min = field(10, 2);
  parts.tm_sec = field(12, 2);
  if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60)
    return false;
  Seconds = static_cast<std::int64_t>(::timegm(&parts));
  return true;
}

// The inverse of ParseFtpTimeValue: Seconds as UTC in YYYYMMDDHHMMSS form.
std::string FtpTimeValue(std::int64_t Seconds) {
  const std::time_t value = static_cast<std::time_t>(Seconds);
  struct tm parts {};
  ::gmtime_r(&value, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string MaskFtpCommand(const std::string& Cmd) {
  // Any command whose first four letters are PASS, in any case, is shown with its whole argument
  // masked.
  if (Cmd.size() >= 4 && ::strncasecmp(Cmd.c_str(), "PASS", 4) == 0) return "PASS ************";
  return Cmd;
}

// ---------------------------------------------------------------------------
// Life cycle and request frame

TFtpClient::TFtpClient() {
  // The pipe is non-blocking so that the drain loops in BeginRequest and WaitFor stop as soon as
  // it is empty.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw FtpException("Unable to create the FTP wake-up pipe");
}

TFtpClient::~TFtpClient() {
  // Abort only flags a running request; joining the worker waits for it to stop, and only then are
  // the descriptors closed.
  Abort();
  if (worker_.joinable()) worker_.join();
  CloseAll();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

bool TFtpClient::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

// busy_ and abortRequested_ change under mutex_, the lock Abort takes from another thread. Bytes
// left in the wake pipe by an earlier abort are drained, so the new request starts without a
// pending wake-up.
void TFtpClient::BeginRequest() {
  std::lock_guard lock(mutex_);
  if (busy_) throw FtpException("FTP component busy");
  busy_ = true;
  abortRequested_ = false;
  char sink[64];
  while (::read(wake_[0], sink, sizeof sink) > 0) {
  }
}

void TFtpClient::EndRequest() {
  std::lock_guard lock(mutex_);
  if (abortRequested_) CloseAll(); // an abort that came as the request ended still closes
  busy_ = false;
  abortRequested_ = false;
  // The state follows whether the control connection survived the request.
  state_ = control_ >= 0 ? TFtpState::ftpReady : TFtpState::ftpNotConnected;
}

void TFtpClient::RequireConnected() const {
  if (Busy()) throw FtpException("FTP component busy");
  if (control_ < 0) throw FtpException("FTP component not connected");
}

void TFtpClient::RequireLocalFileName() const {
  if (LocalFileName.empty()) throw FtpException("LocalFileName empty");
}

// Callers check their preconditions first, so a bad call raises FtpException without making the
// client busy.
bool TFtpClient::RunRequest(const std::function<void()>& Body) {
  BeginRequest();
  return RunBody(Body);
}

// True only when the body finished without TFailure or TStop and no abort came meanwhile. Any
// other exception, such as one from an event handler, is rethrown after cleanup.
bool TFtpClient::RunBody(const std::function<void()>& Body) {
  errorMessage_.clear();
  bool ok = false;
  try {
    SetDeadline();
    lastPump_ = Clock::now();
    // Replies the server sent between requests are shown now, and a connection it closed meanwhile
    // is found closed before the body uses it.
    if (control_ >= 0) DrainUnsolicited();
    Body();
    // An abort that arrived during the last step still fails the request.
    if (abortRequested_) throw TStop{false};
    ok = true;
  } catch (const TFailure& failure) {
    if (failure.CloseControl)
      CloseAll();
    else
      CloseData();
    statusCode_ = failure.Code;
    errorMessage_ = MaskSecret(failure.Message, PassWord);
  } catch (const TStop& stop) {
    Display("! Abort requested");
    CloseAll();
    statusCode_ = 426;
    errorMessage_ = stop.TimedOut ? "426 Timeout" : "426 Operation aborted.";
  } catch (...) {
    // An event handler threw: the exchange is out of step, start afresh.
    CloseAll();
    EndRequest();
    throw;
  }
  EndRequest();
  return ok;
}

bool TFtpClient::SimpleCommand(const std::string& Cmd, std::initializer_list<int> Accepted) {
  RequireConnected();
  return RunRequest([&] { Command(Cmd, Accepted); });
}

void TFtpClient::Abort() {
  std::lock_guard lock(mutex_);
  // During a request the abort is only flagged; the byte on the wake pipe ends the current poll in
  // WaitFor, which then throws TStop. Without a request the connection is closed at once.
  if (busy_) {
    abortRequested_ = true;
    state_ = TFtpState::ftpAbort;
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  } else {
    CloseAll();
    state_ = TFtpState::ftpNotConnected;
  }
}

// Joins the StartAsyncDir worker if there is one and returns the last asynchronous result.
bool TFtpClient::WaitForRequest() {
  if (worker_.joinable()) worker_.join();
  return asyncResult_;
}

bool TFtpClient::ControlOpen() {
  // A running request owns the connection, so it counts as open without a check.
  if (Busy()) return true;
  if (control_ < 0) return false;
  // Reading what is waiting reveals a connection the server has closed: DrainUnsolicited then
  // closes it and control_ becomes -1.
  DrainUnsolicited();
  return control_ >= 0;
}

// ---------------------------------------------------------------------------
// Waiting

void TFtpClient::SetDeadline() {
  // Timeout is in seconds; zero or less means no deadline.
  forever_ = Timeout <= 0;
  if (!forever_) deadline_ = Clock::now() + std::chrono::seconds(Timeout);
}

void TFtpClient::PumpIfDue(bool Force) {
  // No pumping without a handler, in multithreaded mode or on the StartAsyncDir worker; otherwise
  // at most once per 50 ms unless Force is set.
  if (!OnPumpMessages || MultiThreaded || inWorker_) return;
  auto now = Clock::now();
  if (!Force && now - lastPump_ < kPumpInterval) return;
  lastPump_ = now;
  OnPumpMessages(*this);
}

// Waits until Fd1, or Fd2 when not negative, reports one of its events and returns 1 or 2; error
// and hang-up conditions count too, so the following read or write reports them. Throws TStop on
// abort or once the deadline passes, TFailure if poll fails.
int TFtpClient::WaitFor(int Fd1, short Events1, int Fd2, short Events2) {
  for (;;) {
    if (abortRequested_) throw TStop{false};
    int ms = -1;
    if (!forever_) {
      auto now = Clock::now();
      if (now >= deadline_) throw TStop{true};
      // Rounded up, so 0.2 ms left gives a 1 ms wait rather than 0, which would spin until the
      // deadline.
      ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count());
    }
    bool pumping = OnPumpMessages && !MultiThreaded && !inWorker_;
    // While pumping, poll returns at least every 50 ms so PumpIfDue can run.
    if (pumping) ms = ms < 0 ? 50 : std::min(ms, 50);
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {Fd1, Events1, 0}, {Fd2, Events2, 0}};
    int r = ::poll(fds, Fd2 >= 0 ? 3 : 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw TFailure{500, SocketErrorText(errno), true};
    }
    // A wake byte means Abort was called during the request; the pipe is emptied and the check at
    // the top of the loop throws TStop.
    if (fds[0].revents) {
      char sink[64];
      while (::read(wake_[0], sink, sizeof sink) > 0) {
      }
      continue;
    }
    if (fds[1].revents) return 1;
    if (Fd2 >= 0 && fds[2].revents) return 2;
    // Nothing became ready before the poll timed out: a chance to pump messages before waiting
    // again.
    PumpIfDue(false);
  }
}

void TFtpClient::Display(const std::string& Msg) {
  // Every displayed line passes MaskSecret, so the password does not reach OnDisplay even when a
  // server echoes it.
  if (OnDisplay) OnDisplay(*this, MaskSecret(Msg, PassWord));
}

// ---------------------------------------------------------------------------
// Control connection

void TFtpClient::OpenControl() {
  state_ = TFtpState::ftpDnsLookup;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address resolves at once here; only a name needs the lookup thread below.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  std::shared_ptr<TLookup> lookup;
  int rc = ::getaddrinfo(HostName.c_str(), Port.c_str(), &hints, &numeric);
  const addrinfo* list = numeric;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> numericOwner(numeric, &::freeaddrinfo);
  // EAI_NONAME from the numeric attempt means HostName is not a literal address.
  if (rc == EAI_NONAME) {
    lookup = std::make_shared<TLookup>();
    if (::pipe2(lookup->Pipe, O_NONBLOCK | O_CLOEXEC) != 0) throw TFailure{500, SocketErrorText(errno), true};
    // The thread holds its own reference to lookup and copies of host and port, so a wait ended by
    // time-out or abort can return while the lookup finishes alone.
    std::thread([lookup, host = HostName, port = Port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      lookup->Rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &lookup->Result);
      lookup->Done.store(true, std::memory_order_release);
      [[maybe_unused]] auto n = ::write(lookup->Pipe[1], "x", 1);
    }).detach();
    while (!lookup->Done.load(std::memory_order_acquire)) WaitFor(lookup->Pipe[0], POLLIN);
    rc = lookup->Rc;
    list = lookup->Result;
  }
  // The gai_strerror text, in the same reply form as socket errors.
  if (rc != 0)
    throw TFailure{500, "500 " + std::string(::gai_strerror(rc)) + " (Winsock error #" + std::to_string(rc) + ")",
                   true};

  // Each address is tried in turn; when all fail, the error of the last attempt is reported.
  int lastError = ECONNREFUSED;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    TFdGuard fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
      lastError = errno;
      continue;
    }
    // Non-blocking connect: EINPROGRESS means wait until writable, then SO_ERROR tells whether the
    // connection was made.
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      WaitFor(fd.Get(), POLLOUT);
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        lastError = error;
        continue;
      }
    }
    control_ = fd.Release();
    // Nothing buffered from an earlier connection may be taken for this server's banner.
    inbuf_.clear();
    state_ = TFtpState::ftpConnected;
    return;
  }
  throw TFailure{500, SocketErrorText(lastError), true};
}

// Sends all Size bytes, through TLS when Fd has a session and plainly otherwise; WaitFor covers
// every stall, so abort and time-out still apply. With Moving, each accepted chunk restarts the
// deadline.
void TFtpClient::SendAll(int Fd, const char* Data, std::size_t Size, bool Moving) {
  SSL* ssl = SslOf(Fd);
  while (ssl && Size > 0) {
    ERR_clear_error();
    const int n = SSL_write(ssl, Data, static_cast<int>(std::min<std::size_t>(Size, INT_MAX)));
    if (n > 0) {
      Data += n;
      Size -= static_cast<std::size_t>(n);
      if (Moving) SetDeadline();
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    // TLS may need to read before it can write; either wish is answered by waiting for that
    // direction and trying again.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      WaitFor(Fd, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
      continue;
    }
    throw TFailure{500, "500 TLS: " + TlsErrorText(error == SSL_ERROR_SYSCALL ? std::strerror(errno) : "send failed"),
                   true};
  }
  while (Size > 0) {
    ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(Fd, POLLOUT);
        continue;
      }
      throw TFailure{500, SocketErrorText(errno), true};
    }
    Data += n;
    Size -= static_cast<std::size_t>(n);
    if (Moving) SetDeadline(); // a slow reader is not a silent one
  }
}

void TFtpClient::SendCommand(std::string Cmd) {
  // The control connection was closed by the drain or by an earlier failure.
  if (control_ < 0) throw TFailure{500, "500 Connection closed", true};
  // Paths come in the core's form; the server names files as a host does.
  // Credentials are sent exactly as given.
  static const char* const credentials[] = {"USER ", "PASS ", "ACCT "};
  // The test covers five characters, verb and space, in any case; "user x" is sent as given, while
  // every other command passes through CoreToHostName.
  if (std::none_of(std::begin(credentials), std::end(credentials),
                   [&](const char* Verb) { return ::strncasecmp(Cmd.c_str(), Verb, 5) == 0; }))
    Cmd = platform::CoreToHostName(Cmd);
  // The handler sees the password masked; an unchanged mask sends the real command.
  std::string shown = MaskFtpCommand(Cmd);
  if (OnCommand) {
    std::string edited = shown;
    OnCommand(*this, edited);
    // The handler gets the masked form, so a "PASS ************" it leaves untouched sends the
    // real password; any change replaces Cmd.
    if (edited != shown) Cmd = edited;
  }
  // A line break inside an argument would smuggle a second command to the server.
  if (Cmd.find_first_of("\r\n") != std::string::npos) throw TFailure{501, "501 Command contains a line break", false};
  Display("> " + MaskFtpCommand(Cmd));
  state_ = TFtpState::ftpWaitingResponse;
  Cmd += "\r\n";
  SendAll(control_, Cmd.data(), Cmd.size());
}

// Takes one LF-ended line out of inbuf_, dropping a CR before the LF; a partial line stays
// buffered for the next read.
bool TFtpClient::ExtractLine(std::string& Line) {
  auto pos = inbuf_.find('\n');
  if (pos == std::string::npos) return false;
  Line.assign(inbuf_, 0, pos);
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  inbuf_.erase(0, pos + 1);
  return true;
}

std::string TFtpClient::ReadLine() {
  std::string line;
  for (;;) {
    if (ExtractLine(line)) return line;
    // The cap is checked before each read, so a line without a line feed fails once more than 64
    // KiB are waiting.
    if (inbuf_.size() > kMaxReplyLine) throw TFailure{500, "500 Reply line too long", true};
    char buffer[4096];
    const std::size_t n = Receive(control_, buffer, sizeof buffer);
    // Zero bytes from Receive means the server ended the connection or sent close_notify.
    if (n == 0) throw TFailure{500, "500 Connection closed by server", true};
    inbuf_.append(buffer, n);
  }
}

// Returns at least one byte, or 0 at the end of the stream. With TLS, SSL_read is tried before any
// wait because OpenSSL may already hold decrypted bytes that poll cannot see.
std::size_t TFtpClient::Receive(int Fd, char* Buffer, std::size_t Size) {
  SSL* ssl = SslOf(Fd);
  for (;;) {
    if (ssl == nullptr) {
      WaitFor(Fd, POLLIN);
      ssize_t n = ::recv(Fd, Buffer, Size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw TFailure{500, SocketErrorText(errno), true};
    }
    ERR_clear_error();
    const int n = SSL_read(ssl, Buffer, static_cast<int>(std::min<std::size_t>(Size, INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      WaitFor(Fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // A data connection cut without close_notify may be a truncated file.
    if (Fd == control_ && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    // On the data connection an end without close_notify reaches this point and fails the
    // transfer.
    throw TFailure{500, "500 TLS: " + TlsErrorText(error == SSL_ERROR_SYSCALL ? "connection closed" : "receive failed"),
                   true};
  }
}

// Reads one reply, single- or multi-line, showing each line; replyLines_ gets every line,
// lastResponse_ the last one masked, statusCode_ the first line's code. Example: "211-Features:"
// opens a reply that " MDTM" and "211-x" do not end, while "211 End" or a bare "211" does.
int TFtpClient::ReadReply() {
  std::string line = ReadLine();
  Display("< " + line);
  replyLines_.assign(1, line);
  int code = LeadingCode(line);
  if (code > 0 && line.size() >= 4 && line[3] == '-') {
    // Only "<same code><space>" ends it: lines in between may look like anything.
    std::string closing = line.substr(0, 3);
    for (;;) {
      line = ReadLine();
      Display("< " + line);
      replyLines_.push_back(line);
      if (line.compare(0, 3, closing) == 0 && (line.size() == 3 || line[3] == ' ')) break;
    }
  }
  lastResponse_ = MaskSecret(line, PassWord);
  statusCode_ = code;
  // Without a code the reply cannot be matched to a command, and what
  // follows could be taken for the answer to the next one.
  if (code < 100 || code > 599) throw TFailure{500, "500 Unexpected reply: " + lastResponse_, true};
  return code;
}

int TFtpClient::ReadFinalReply() {
  int code = ReadReply();
  while (code < 200) code = ReadReply(); // preliminary replies announce the final one
  return code;
}

void TFtpClient::Command(const std::string& Cmd, std::initializer_list<int> Accepted) {
  SendCommand(Cmd);
  int code = ReadFinalReply();
  // A refused code fails the request but keeps the connection, as the exchange is still in step.
  if (std::find(Accepted.begin(), Accepted.end(), code) == Accepted.end()) throw TFailure{code, lastResponse_, false};
}

// Reads whatever is waiting on the control connection without blocking and shows every complete
// line; an incomplete one stays in inbuf_. An end of stream or a read error closes everything.
void TFtpClient::DrainUnsolicited() {
  for (;;) {
    SSL* ssl = tls_ ? tls_->Control : nullptr;
    pollfd p{control_, POLLIN, 0};
    // SSL_pending counts bytes OpenSSL has already decrypted; they do not make the socket
    // readable, so they are read even when poll reports nothing.
    if ((ssl == nullptr || SSL_pending(ssl) == 0) && ::poll(&p, 1, 0) <= 0) break;
    char buffer[4096];
    ssize_t n = 0;
    if (ssl) {
      ERR_clear_error();
      n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        const int error = SSL_get_error(ssl, static_cast<int>(n));
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break; // a record still on its way
        // Any other TLS failure is handled as the end of the connection.
        n = 0;
      }
    } else {
      n = ::recv(control_, buffer, sizeof buffer, 0);
    }
    if (n > 0) {
      inbuf_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A plain read that would block means nothing more is waiting for now.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
    std::string line;
    while (ExtractLine(line)) Display("< " + line);
    Display("! Connection closed by server");
    CloseAll();
    // During a request EndRequest sets the state instead.
    if (!Busy()) state_ = TFtpState::ftpNotConnected;
    return;
  }
  std::string line;
  while (ExtractLine(line)) Display("< " + line);
}

void TFtpClient::CloseData() {
  // The data SSL, whose BIO holds the descriptor number, is freed before the descriptor is closed.
  if (tls_) tls_->FreeData();
  CloseFd(data_);
  CloseFd(listen_);
}

void TFtpClient::CloseAll() {
  CloseData();
  // Dropping tls_ frees the context and the stored session, so the next connection negotiates TLS
  // from scratch.
  tls_.reset();
  CloseFd(control_);
  inbuf_.clear();
}

// ---------------------------------------------------------------------------
// TLS

SSL* TFtpClient::SslOf(int Fd) const {
  // A descriptor without a session, or any descriptor while TLS is off, gets nullptr and the plain
  // code paths.
  if (!tls_ || Fd < 0) return nullptr;
  return Fd == control_ ? tls_->Control : Fd == data_ ? tls_->Data : nullptr;
}

// Drives SSL_connect to completion through WaitFor; Connection names the connection in the failure
// message, e.g. " of the data connection".
void TFtpClient::Handshake(int Fd, const std::string& Connection) {
  SSL* ssl = SslOf(Fd);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      WaitFor(Fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      continue;
    }
    throw TFailure{500,
                   "500 FTP server " + HostName + ": TLS handshake" + Connection + " failed (" +
                       TlsErrorText("connection closed") + ")",
                   true};
  }
}

void TFtpClient::StartControlTls() {
  // Sent before USER so that the credentials travel encrypted.
  SendCommand("AUTH TLS");
  const int code = ReadFinalReply();
  if (code != 234)
    throw TFailure{
        534, "534 FTP server " + HostName + " offers no TLS (it answered AUTH TLS with: " + lastResponse_ + ")", true};
  // The handshake must come next: anything already read after the 234 came
  // in clear, where anyone on the way could have written it (a forged reply
  // would shift every later one), so it is never used.
  if (!inbuf_.empty())
    throw TFailure{534,
                   "534 FTP server " + HostName +
                       ": data arrived in clear after the answer to AUTH TLS, before the TLS handshake; the "
                       "connection is closed",
                   true};
  tls_ = std::make_unique<TTls>();
  TTls& tls = *tls_;
  tls.Context = SSL_CTX_new(TLS_client_method());
  if (tls.Context == nullptr) throw TFailure{500, "500 TLS: " + TlsErrorText("no context"), true};
  // TLS 1.2 is the lowest version accepted; the system's default trust store backs the chain
  // check.
  SSL_CTX_set_min_proto_version(tls.Context, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(tls.Context);
  // The chain is checked below, so that a certificate the user accepted can pass.
  SSL_CTX_set_verify(tls.Context, SSL_VERIFY_NONE, nullptr);
  // NewSession finds this TTls through the context's app data.
  SSL_CTX_set_app_data(tls.Context, &tls);
  // Sessions are not kept in OpenSSL's internal cache; each one goes to NewSession, which keeps
  // the latest for the data connections.
  SSL_CTX_set_session_cache_mode(tls.Context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(tls.Context, &TTls::NewSession);
  tls.Control = NewSsl(tls.Context, control_);
  if (tls.Control == nullptr) throw TFailure{500, "500 TLS: " + TlsErrorText("no session"), true};
  X509_VERIFY_PARAM* param = SSL_get0_param(tls.Control);
  // A HostName that is a literal IP address is checked against the certificate's addresses; any
  // other is checked as a host name and also sent as SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, HostName.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, HostName.c_str(), 0);
    SSL_set_tlsext_host_name(tls.Control, HostName.c_str());
  }
  Handshake(control_, "");
  X509* cert = SSL_get1_peer_certificate(tls.Control);
  if (cert == nullptr) throw TFailure{534, "534 FTP server " + HostName + " showed no certificate", true};
  // Kept for StartDataTls and for the message shown when the certificate is refused.
  peerFingerprint_ = CertificateFingerprint(cert);
  X509_free(cert);
  const long verified = SSL_get_verify_result(tls.Control);
  // A chain and name that verify pass; failing that, the certificate passes only when its digits
  // equal those of TrustedFingerprint, compared through FingerprintDigits.
  if (verified == X509_V_OK) return;
  const std::string trusted = FingerprintDigits(TrustedFingerprint);
  if (!trusted.empty() && trusted == FingerprintDigits(peerFingerprint_)) return;
  // Marks this failure as a refused certificate; the message carries the fingerprint for the user
  // to compare.
  certificateRejected_ = true;
  throw TFailure{534,
                 "534 FTP server " + HostName + ": " +
                     (trusted.empty() ? std::string("the certificate is not trusted (") +
                                            X509_verify_cert_error_string(verified) + ")"
                                      : std::string("the certificate has changed since it was accepted")) +
                     "; SHA-256 fingerprint " + peerFingerprint_,
                 true};
}

void TFtpClient::StartDataTls() {
  // Precondition: control TLS is up, so tls_ exists and peerFingerprint_ is set.
  TTls& tls = *tls_;
  tls.Data = NewSsl(tls.Context, data_);
  if (tls.Data == nullptr) throw TFailure{500, "500 TLS: " + TlsErrorText("no session"), true};
  // Resumes the most recent session; without one a full handshake is made.
  if (tls.Session) SSL_set_session(tls.Data, tls.Session);
  Handshake(data_, " of the data connection");
  // The data must come from the server the control connection checked.
  X509* cert = SSL_get1_peer_certificate(tls.Data);
  const std::string fingerprint = cert ? CertificateFingerprint(cert) : std::string();
  if (cert) X509_free(cert);
  // Compared with the control connection's fingerprint, so a data connection showing another
  // certificate fails the transfer.
  if (fingerprint != peerFingerprint_)
    throw TFailure{534, "534 FTP server " + HostName + ": the data connection showed another certificate", true};
}

// Sends close_notify and reads until the server's: a socket closed with
// unread data (a TLS 1.3 server sends session tickets unasked) is reset, and
// the server may lose the end of an upload. True when the server's
// close_notify came (or there is no TLS on the data connection).
bool TFtpClient::EndDataTls() {
  if (!tls_ || tls_->Data == nullptr) return true;
  SSL* ssl = tls_->Data;
  ERR_clear_error();
  // SSL_shutdown returns 1 once both close_notify alerts have passed, 0 once ours is sent and the
  // server's is still due, and a negative value when it must wait.
  int rc = SSL_shutdown(ssl);
  bool halfClosed = false;
  while (rc == 0 || rc < 0) {
    // A server that reads to the end of the connection rather than to
    // close_notify sees it too.
    if (rc == 0 && !halfClosed) {
      ::shutdown(data_, SHUT_WR);
      halfClosed = true;
    }
    const int error = SSL_get_error(ssl, rc);
    if (rc < 0 && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    if (rc < 0) {
      WaitFor(data_, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
      ERR_clear_error();
      rc = SSL_shutdown(ssl);
      continue;
    }
    char sink[4096];
    ERR_clear_error();
    // Reading until SSL_ERROR_ZERO_RETURN discards whatever the server still sends, such as
    // session tickets, and then receives its close_notify.
    const int n = SSL_read(ssl, sink, sizeof sink);
    if (n > 0) continue;
    const int readError = SSL_get_error(ssl, n);
    if (readError == SSL_ERROR_WANT_READ || readError == SSL_ERROR_WANT_WRITE) {
      WaitFor(data_, readError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      continue;
    }
    // The server's close_notify, or its end of the connection without one.
    return readError == SSL_ERROR_ZERO_RETURN;
  }
  return true; // both close_notify exchanged
}

// ---------------------------------------------------------------------------
// Data connections

int TFtpClient::OpenDataConnection(int& ListenFd) {
  // Passive mode returns the connected data socket; active mode returns -1 and leaves a listening
  // socket in ListenFd for AcceptData. Failures after the control exchange leave the control
  // connection open.
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(control_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    throw TFailure{500, SocketErrorText(errno), true};

  if (Passive) {
    Command("PASV", {200, 227});
    const std::string& reply = lastResponse_;
    auto open = reply.find('(');
    // The numbers start at the first digit after '(' or, without one, after the code;
    // "(h1,h2,h3,h4,19,137)" gives port 19*256+137 = 5001.
    auto from = reply.find_first_of("0123456789", open == std::string::npos ? 4 : open);
    unsigned h[4], p[2];
    if (from == std::string::npos ||
        std::sscanf(reply.c_str() + from, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6 ||
        p[0] > 255 || p[1] > 255)
      throw TFailure{500, "500 Unable to read the PASV reply: " + reply, false};
    // The data connection always goes to the host we are talking to; an
    // address in the reply is neither trusted nor needed.
    std::string named =
        std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." + std::to_string(h[3]);
    // The notice only compares IPv4 texts; for an IPv6 control connection the port is applied to
    // the peer's address without one.
    if (peer.ss_family == AF_INET && named != AddressText(peer))
      Display("! PASV reply names address " + named + ", connecting to " + AddressText(peer) + " instead");
    SetPort(peer, static_cast<int>(p[0] * 256 + p[1]));

    TFdGuard fd(::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) throw TFailure{500, SocketErrorText(errno), false};
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&peer), AddressLength(peer)) != 0) {
      if (errno != EINPROGRESS) throw TFailure{500, SocketErrorText(errno), false};
      WaitFor(fd.Get(), POLLOUT);
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) throw TFailure{500, SocketErrorText(error), false};
    }
    return fd.Release();
  }

  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  // PORT carries an IPv4 address, so active mode needs an IPv4 control connection; its local
  // address is the one announced.
  if (::getsockname(control_, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET)
    throw TFailure{500, "500 Active mode needs an IPv4 control connection", false};
  TFdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) throw TFailure{500, SocketErrorText(errno), false};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  // Port 0 lets the system pick a free port, read back by getsockname; the backlog of 1 fits the
  // single connection expected.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
    throw TFailure{500, SocketErrorText(errno), false};
  ListenFd = fd.Release();
  // PORT splits the port into two bytes: 5001 becomes 19,137.
  unsigned port = ntohs(bound.sin_port);
  std::uint32_t a = ntohl(local.sin_addr.s_addr);
  char cmd[64];
  if (a == INADDR_LOOPBACK)
    std::snprintf(cmd, sizeof cmd, "PORT 127,0,0,1,%u,%u", port >> 8, port & 255);
  else
    std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                  port >> 8, port & 255);
  Command(cmd, {200, 227});
  return -1;
}

// Waits for the server's connection on ListenFd while also watching the control connection;
// connections from any host but the control peer are closed and the wait goes on.
int TFtpClient::AcceptData(int ListenFd) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(control_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    throw TFailure{500, SocketErrorText(errno), true};
  for (;;) {
    // The server may give up (425) instead of connecting.
    if (WaitFor(ListenFd, POLLIN, control_, POLLIN) == 2) {
      // The server answered before connecting: a preliminary reply lets the wait continue, a final
      // one fails the transfer.
      int code = ReadReply();
      if (code < 200) continue; // another preliminary reply; the connection may still come
      throw TFailure{code, lastResponse_, false};
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(ListenFd, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The pending connection may have gone away before it was taken; the wait goes on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      throw TFailure{500, SocketErrorText(errno), true};
    }
    // The listening port is open to anyone; only the server may deliver data.
    if (!SameHost(from, peer)) {
      Display("! Data connection from " + AddressText(from) + " refused");
      ::close(fd);
      continue;
    }
    return fd;
  }
}

// For uploads the local file is opened before any command, so a missing file fails without
// touching the server; for downloads the temporary file is created only once the server has
// started sending, so a refused RETR leaves none. transferCount_ stays -1 unless the transfer
// completes.
void TFtpClient::RunTransfer(TTransfer Kind, const std::string& Cmd) {
  std::unique_ptr<TFtpLocalFile> local;
  transferCount_ = -1;
  if (Kind == TTransfer::Store) {
    local = OpenFtpLocalFile(LocalFileName, false);
    if (!local) throw TFailure{426, "426 Unable to open local file", false};
  }
  data_ = OpenDataConnection(listen_);

  bool sent = false;
  try {
    sent = true;
    SendCommand(Cmd);
    int code = ReadReply();
    while (code < 200 && code != 125 && code != 150) code = ReadReply(); // 110, 120: the transfer is yet to start
    if (code != 125 && code != 150) throw TFailure{code, lastResponse_, false};
    // Active mode: the server connects once it has announced the transfer.
    if (data_ < 0) {
      data_ = AcceptData(listen_);
      CloseFd(listen_);
    }
    // The data connection is secured whenever the control connection is, matching the PROT P sent
    // in Connect.
    if (tls_) StartDataTls();
    if (Kind != TTransfer::Store) {
      local = OpenFtpLocalFile(LocalFileName, true);
      if (!local) throw TFailure{426, "426 Unable to open local file", true};
    }

    auto started = Clock::now();
    std::int64_t count = 0;
    // Runs after each chunk: restarts the deadline, pumps messages, checks for Abort and offers
    // OnProgress the byte count so far; a handler that sets abort fails the request with 426 and
    // closes the connection.
    auto progress = [&] {
      SetDeadline(); // silence is what the time-out limits, not the whole transfer
      PumpIfDue(false);
      if (abortRequested_) throw TStop{false};
      bool abort = false;
      if (OnProgress) OnProgress(*this, count, abort);
      if (abort) {
        Display("! Abort requested");
        throw TFailure{426, "426 Transmit cancelled by application", true};
      }
      if (abortRequested_) throw TStop{false};
    };
    std::vector<char> buffer(kDataChunk);
    if (Kind == TTransfer::Store) {
      for (;;) {
        long n = local->Read(buffer.data(), buffer.size());
        if (n < 0) {
          Display("! Error reading file");
          throw TFailure{426, "426 Error reading file", true};
        }
        if (n == 0) break;
        SendAll(data_, buffer.data(), static_cast<std::size_t>(n), true);
        count += n;
        progress();
      }
    } else {
      for (;;) {
        std::size_t n = 0;
        try {
          n = Receive(data_, buffer.data(), buffer.size());
        } catch (const TFailure&) {
          Display("! Data: Receive error");
          throw;
        }
        if (n == 0) break;
        if (!local->Write(buffer.data(), static_cast<std::size_t>(n))) {
          Display("! Error writing local file");
          throw TFailure{426, "426 Error writing local file", true};
        }
        count += n;
        progress();
      }
    }
    // The close_notify exchange has to come before the socket closes; its outcome matters only to
    // uploads below.
    const bool closedCleanly = EndDataTls();
    CloseData();
    transferCount_ = count;
    // Example: 5000 bytes in 250 ms give 20000 bytes/s; ms is held to at least 1 so the rate never
    // divides by 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    char summary[128];
    std::snprintf(summary, sizeof summary, "! %lld bytes received/sent in %.3f seconds (%lld Bytes/sec)",
                  static_cast<long long>(count), static_cast<double>(ms) / 1000.0,
                  static_cast<long long>(count * 1000 / std::max<long long>(ms, 1)));
    Display(summary);

    // The server's completion reply follows the closing of the data connection.
    code = ReadFinalReply();
    if (code != 226 && code != 250) throw TFailure{code, lastResponse_, false};
    // A server that takes the end of the connection for the end of the file
    // calls a cut upload complete: only its close_notify shows that it read
    // everything.
    if (Kind == TTransfer::Store && !closedCleanly)
      throw TFailure{426, "426 The data connection of the upload ended without the server's TLS close_notify", false};
    // Only a transfer the server calls complete replaces the local file.
    if (!local->Close()) {
      Display(Kind == TTransfer::Store ? "! Error reading file" : "! Error writing local file");
      throw TFailure{426, Kind == TTransfer::Store ? "426 Error reading file" : "426 Error writing local file", false};
    }
  } catch (const TFailure&) {
    if (sent) Display(Kind == TTransfer::Store ? "! STOR Failed" : "! RETR/LIST/NLST Failed");
    throw;
  }
}

// ---------------------------------------------------------------------------
// Operations

bool TFtpClient::Connect() {
  // Preconditions raise FtpException without starting a request; the fingerprint and rejection
  // flag are cleared so they describe only this attempt.
  if (Busy()) throw FtpException("FTP component busy");
  if (control_ >= 0) throw FtpException("FTP component already connected");
  if (UserName.empty()) throw FtpException("UserName emtpy");
  if (PassWord.empty()) throw FtpException("Password emtpy");
  peerFingerprint_.clear();
  certificateRejected_ = false;
  return RunRequest([this] {
    try {
      OpenControl();
      state_ = TFtpState::ftpWaitingBanner;
      int code = ReadFinalReply(); // "120 ready in a minute" may come first
      if (code != 220) throw TFailure{code, lastResponse_, true};
      if (UseTls) StartControlTls();
      // 331 asks for a password; 230 logs in without one.
      Command("USER " + UserName, {331, 230});
      if (statusCode_ == 331) Command("PASS " + PassWord, {230});
      if (UseTls) {
        // After login, PBSZ 0 and PROT P ask the server to protect every data connection, which
        // RunTransfer then secures with StartDataTls.
        Command("PBSZ 0", {200});
        Command("PROT P", {200});
      }
    } catch (TFailure& failure) {
      failure.CloseControl = true; // never leave a half logged-in connection behind
      throw;
    }
  });
}

bool TFtpClient::Quit() {
  RequireConnected();
  // The connection is closed whether or not the server answered 221.
  bool ok = RunRequest([this] { Command("QUIT", {221}); });
  CloseAll();
  state_ = TFtpState::ftpNotConnected;
  return ok;
}

bool TFtpClient::Cwd() {
  RequireConnected();
  if (HostDirName.empty()) throw FtpException("HostDirName emtpy");
  return RunRequest([this] { Command("CWD " + HostDirName, {250, 257}); });
}

bool TFtpClient::TypeSet() { return SimpleCommand(Binary ? "TYPE I" : "TYPE A", {200}); }
bool TFtpClient::Mkd() { return SimpleCommand("MKD " + HostFileName, {257}); }
bool TFtpClient::Rmd() { return SimpleCommand("RMD " + HostFileName, {250, 257}); }
bool TFtpClient::Dele() { return SimpleCommand("DELE " + HostFileName, {250, 257}); }
bool TFtpClient::Syst() { return SimpleCommand("SYST", {215}); }
bool TFtpClient::Cdup() { return SimpleCommand("CDUP", {200, 250}); }

bool TFtpClient::Rename() {
  RequireConnected();
  return RunRequest([this] {
    Command("RNFR " + HostFileName, {350});
    // The new name comes from LocalFileName.
    Command("RNTO " + LocalFileName, {250, 257});
  });
}

bool TFtpClient::Size() {
  RequireConnected();
  return RunRequest([this] {
    Command("SIZE " + HostFileName, {213});
    // The size follows the four characters "213 "; a reply without digits there gives 0.
    sizeResult_ = std::strtoll(lastResponse_.c_str() + std::min<std::size_t>(4, lastResponse_.size()), nullptr, 10);
  });
}

bool TFtpClient::Feat() { return SimpleCommand("FEAT", {211}); }

bool TFtpClient::Mdtm() {
  RequireConnected();
  return RunRequest([this] {
    // Stays -1 when the reply holds no time ParseFtpTimeValue accepts.
    modifyTimeResult_ = -1;
    Command("MDTM " + HostFileName, {213});
    std::int64_t seconds = 0;
    if (lastResponse_.size() > 4 && ParseFtpTimeValue(lastResponse_.substr(4), seconds)) modifyTimeResult_ = seconds;
  });
}

bool TFtpClient::Pwd() {
  RequireConnected();
  return RunRequest([this] {
    Command("PWD", {257});
    // 257 "<dir>" with embedded quotes doubled.
    dirResult_.clear();
    auto pos = lastResponse_.find('"');
    if (pos == std::string::npos) return;
    // Example: 257 "/a ""b""" is created gives /a "b"; a doubled quote is one quote, a single one
    // ends the name, and without one the rest of the line is taken.
    for (++pos; pos < lastResponse_.size(); ++pos) {
      if (lastResponse_[pos] == '"') {
        if (pos + 1 < lastResponse_.size() && lastResponse_[pos + 1] == '"') {
          ++pos;
        } else {
          break;
        }
      }
      dirResult_ += lastResponse_[pos];
    }
  });
}

bool TFtpClient::Quote() {
  RequireConnected();
  return RunRequest([this] {
    // LocalFileName is sent as a raw command, still passing OnCommand, the line-break check and
    // CoreToHostName.
    SendCommand(LocalFileName);
    int code = ReadFinalReply();
    // Only a final reply of 500 or above fails; any lower code counts as success.
    if (code >= 500) throw TFailure{code, lastResponse_, false};
  });
}

bool TFtpClient::Get() {
  RequireConnected();
  RequireLocalFileName();
  return RunRequest([this] { RunTransfer(TTransfer::Retrieve, "RETR " + HostFileName); });
}

bool TFtpClient::Put() {
  RequireConnected();
  RequireLocalFileName();
  return RunRequest([this] { RunTransfer(TTransfer::Store, "STOR " + HostFileName); });
}

bool TFtpClient::Dir() {
  RequireConnected();
  RequireLocalFileName();
  return RunRequest([this] { RunTransfer(TTransfer::List, "LIST"); });
}

// Starts a LIST on a worker thread and returns true at once. BeginRequest runs here on the
// caller's thread, so Busy is already true on return; the worker calls RunBody directly, skips
// message pumping through inWorker_, turns any exception into errorMessage_ and false, and reports
// through OnRequestDone on its own thread.
bool TFtpClient::StartAsyncDir() {
  RequireConnected();
  RequireLocalFileName();
  // A std::thread still joinable cannot be assigned to, so the earlier worker is joined first.
  if (worker_.joinable()) worker_.join();
  asyncResult_ = false;
  // Busy from here on, so that the caller cannot slip in another request.
  BeginRequest();
  worker_ = std::thread([this] {
    inWorker_ = true;
    bool ok = false;
    try {
      ok = RunBody([this] { RunTransfer(TTransfer::List, "LIST"); });
    } catch (const std::exception& e) {
      errorMessage_ = MaskSecret(std::string("500 ") + e.what(), PassWord);
    } catch (...) {
      errorMessage_ = "500 Unknown failure";
    }
    asyncResult_ = ok;
    inWorker_ = false;
    if (OnRequestDone) OnRequestDone(*this, ok);
  });
  return true;
}

} // namespace tarnwall
