// A blocking FTP client (RFC 959): one control connection, a data connection
// per transfer, passive (PASV) or active (PORT).
//
// Every operation runs on the calling thread and returns when the request is
// done, failed, was aborted or timed out; it never blocks longer than Timeout
// seconds without data moving (name resolution, connect, replies, accepting and
// reading data connections all obey it). A failed operation returns false and
// leaves the reason in ErrorMessage() (the server's reply, "426 Timeout",
// "426 Operation aborted." ...); broken arguments raise FtpException before
// anything is sent.
//
// Threads: a client belongs to the thread that uses it. Only Abort(), Busy()
// and State() may be called from another thread (or from an event handler)
// while an operation runs; Abort() then makes the running operation fail at
// once. The properties must not change while an operation runs.
//
// Explicit TLS (UseTls): after the banner the client asks for AUTH TLS and
// checks the server's certificate before it sends the user name (anything the
// server sent in clear after its 234 ends the connection); after the
// log-in PBSZ 0 and PROT P make every data connection TLS too, each resuming
// the control connection's session (servers may insist on it). A server
// without TLS or a certificate that is trusted neither by the system's CA
// store (for HostName) nor by TrustedFingerprint fails Connect; there is no
// fall back to clear text.
//
// Names in commands (HostDirName, HostFileName, the new name of Rename, what
// Quote sends) are in the core's form: the characters it carries as
// private-use code points (platform/HostNames.h) reach the server as
// themselves. USER, PASS and ACCT are sent exactly as given.
//
// Passwords never appear in display lines, error messages or exceptions: the
// PASS command is shown as "PASS ************", and the configured PassWord is
// masked the same way wherever a server's reply repeats it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"

struct ssl_st;

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(FtpException, Exception);

enum class TFtpState {
  ftpNotConnected,
  ftpReady,
  ftpInternalReady,
  ftpDnsLookup,
  ftpConnected,
  ftpAbort,
  ftpInternalAbort,
  ftpWaitingBanner,
  ftpWaitingResponse
};

class TFtpClient;

using TFtpDisplayEvent = std::function<void(TFtpClient& Sender, const std::string& Msg)>;
// Count: bytes moved so far on the data connection. Setting Abort aborts the
// transfer (and closes the connections).
using TFtpProgressEvent = std::function<void(TFtpClient& Sender, std::int64_t Count, bool& Abort)>;
// Called with each command just before it is sent; may change it. The PASS
// command is handed over masked; changing it replaces the real command.
using TFtpCommandEvent = std::function<void(TFtpClient& Sender, std::string& Cmd)>;
// The application's message pump, called about every 50 ms while an
// operation waits, unless MultiThreaded is set. It may call Abort().
using TFtpPumpMessagesEvent = std::function<void(TFtpClient& Sender)>;
// End of an asynchronous request (see TCustomFtpClient::DirWithCommand),
// called on the worker thread that ran it.
using TFtpRequestDoneEvent = std::function<void(TFtpClient& Sender, bool Success)>;

// The local side of RETR/STOR/LIST. Paths are host paths for now.
class TFtpLocalFile {
public:
  virtual ~TFtpLocalFile() = default;
  // Bytes read (0 at the end), or -1 on error.
  virtual long Read(char* Buffer, std::size_t Size) = 0;
  virtual bool Write(const char* Buffer, std::size_t Size) = 0;
  // Flushes and closes; false when that failed. For a file opened for
  // writing, a successful Close is what puts the data in place.
  virtual bool Close() = 0;
};

// The one place where the client touches local files: opens FileName for
// reading, or, for writing, creates a temporary file beside it (a hidden name
// ending in ".part") that replaces FileName only when Close succeeds; until
// then FileName is left as it was, and a file destroyed without a successful
// Close removes its temporary file. A temporary file of the same target that a
// killed earlier process left behind is removed first. Null when it cannot.
std::unique_ptr<TFtpLocalFile> OpenFtpLocalFile(const std::string& FileName, bool ForWriting);

class TFtpClient {
public:
  TFtpClient();
  virtual ~TFtpClient(); // aborts a running asynchronous request and closes the connections
  TFtpClient(const TFtpClient&) = delete;
  TFtpClient& operator=(const TFtpClient&) = delete;

  // Connection and request properties.
  std::string HostName;
  std::string Port = "ftp"; // number or service name
  std::string UserName;
  std::string PassWord;
  std::string HostDirName;    // Cwd
  std::string HostFileName;   // Get, Put, Mkd, Rmd, Dele, Size; old name of Rename
  std::string LocalFileName;  // Get target, Put source, Dir target; new name of Rename; text of Quote
  bool Binary = true;         // TypeSet sends "TYPE I" when set, "TYPE A" otherwise
  bool Passive = false;       // PASV instead of PORT
  int Timeout = 15;           // seconds of silence; 0 or less waits forever
  bool MultiThreaded = false; // when set, OnPumpMessages is not called
  bool UseTls = false;
  // SHA-256 fingerprint of a server certificate the user accepted
  // ("AB:CD:..."; letter case and colons do not matter).
  std::string TrustedFingerprint;

  TFtpDisplayEvent OnDisplay;
  TFtpProgressEvent OnProgress;
  TFtpCommandEvent OnCommand;
  TFtpPumpMessagesEvent OnPumpMessages;
  TFtpRequestDoneEvent OnRequestDone;

  // Results of the last request.
  const std::string& ErrorMessage() const { return errorMessage_; }
  const std::string& LastResponse() const { return lastResponse_; }
  int StatusCode() const { return statusCode_; }
  std::int64_t SizeResult() const { return sizeResult_; }     // from the 213 reply of Size
  const std::string& DirResult() const { return dirResult_; } // from the 257 reply of Pwd
  // Every line of the last reply, the first and the closing one included.
  const std::vector<std::string>& ReplyLines() const { return replyLines_; }
  // From the 213 reply of Mdtm: seconds since 1970 (UTC), -1 when unreadable.
  std::int64_t ModifyTimeResult() const { return modifyTimeResult_; }
  // Bytes the last Get, Put or Dir moved over a data connection that ended
  // (cleanly or not); -1 when none ended.
  std::int64_t TransferCount() const { return transferCount_; }

  // SHA-256 fingerprint ("AB:CD:...") of the certificate the server showed at
  // the last TLS Connect; empty when none was seen.
  const std::string& PeerFingerprint() const { return peerFingerprint_; }
  // The last Connect failed because the certificate is trusted neither by the
  // CA store nor by TrustedFingerprint (PeerFingerprint() is the one to offer).
  bool CertificateRejected() const { return certificateRejected_; }

  // ftpReady / ftpNotConnected when idle (by the control connection), a step
  // state while a request runs.
  TFtpState State() const { return state_.load(); }
  bool Busy() const;

  // Each true on success.
  bool Connect(); // banner 220; USER 331 or 230; PASS 230 (only after 331)
  bool Quit();    // QUIT 221; the control connection is closed afterwards in any case
  // Closes the data and control connections. While a request runs (on this or
  // another thread) it makes that request fail with "426 Operation aborted.";
  // when idle it closes at once and the client is idle when it returns.
  void Abort();
  bool Cwd();     // CWD HostDirName: 250 or 257
  bool TypeSet(); // TYPE I|A: 200
  bool Mkd();     // 257
  bool Rmd();     // 250 or 257
  bool Dele();    // 250 or 257
  bool Rename();  // RNFR 350, RNTO 250 or 257
  bool Get();     // RETR HostFileName into LocalFileName
  // STOR HostFileName from LocalFileName; under TLS it fails unless the
  // server ended the data connection with close_notify.
  bool Put();
  bool Dir();   // LIST into LocalFileName
  bool Quote(); // LocalFileName as one command: any reply below 500
  bool Size();  // SIZE HostFileName: 213
  bool Syst();  // 215
  bool Pwd();   // 257
  bool Cdup();  // 200 or 250
  bool Feat();  // FEAT: 211; the features are the lines of ReplyLines() between the first and the last
  bool Mdtm();  // MDTM HostFileName: 213 "YYYYMMDDHHMMSS[.sss]" (UTC) into ModifyTimeResult()

  // Waits for an asynchronous request to end; its result (true when none ran).
  bool WaitForRequest();

protected:
  // True while the control connection is open. When idle it first reads what
  // the server sent unasked, so that a connection the server closed counts as
  // closed.
  bool ControlOpen();
  // Runs Dir on a worker thread; argument errors are raised here.
  bool StartAsyncDir();

private:
  enum class TTransfer { Retrieve, Store, List };
  struct TFailure; // an internal failure carrying the error text
  struct TStop;    // time-out or abort while waiting
  struct TTls;     // the TLS context and the sessions of both connections

  void BeginRequest(); // busy check; throws FtpException
  void EndRequest();
  bool RunRequest(const std::function<void()>& Body); // BeginRequest + RunBody
  bool RunBody(const std::function<void()>& Body);    // ends the request
  void RequireConnected() const;
  void RequireLocalFileName() const;
  bool SimpleCommand(const std::string& Cmd, std::initializer_list<int> Accepted);

  void SetDeadline();
  int WaitFor(int Fd1, short Events1, int Fd2 = -1, short Events2 = 0); // 1 or 2: which fd is ready
  void PumpIfDue(bool Force);
  void Display(const std::string& Msg);

  void OpenControl();
  void SendCommand(std::string Cmd);
  void SendAll(int Fd, const char* Data, std::size_t Size, bool Moving = false);
  // Bytes received on Fd (TLS when Fd has a session), 0 at its end.
  std::size_t Receive(int Fd, char* Buffer, std::size_t Size);
  // The TLS session on Fd (the control or the data connection), or null.
  ssl_st* SslOf(int Fd) const;
  void Handshake(int Fd, const std::string& Connection);
  void StartControlTls(); // AUTH TLS, handshake, certificate check
  void StartDataTls();    // handshake on data_ resuming the control session
  bool EndDataTls();      // close_notify on data_ after a complete transfer; false without the server's
  bool ExtractLine(std::string& Line);
  std::string ReadLine();
  // One reply; a line without a reply code (100 to 599) ends the control
  // connection, as the exchange is out of step.
  int ReadReply();
  // The reply that ends a command: preliminary (1xx) replies are shown and passed.
  int ReadFinalReply();
  void Command(const std::string& Cmd, std::initializer_list<int> Accepted);
  void DrainUnsolicited();
  int OpenDataConnection(int& ListenFd);
  int AcceptData(int ListenFd);
  void RunTransfer(TTransfer Kind, const std::string& Cmd);
  void CloseData();
  void CloseAll();

  int control_ = -1;
  int data_ = -1;
  int listen_ = -1;
  int wake_[2] = {-1, -1}; // self-pipe: Abort() from elsewhere wakes the wait
  std::string inbuf_;

  mutable std::mutex mutex_; // guards busy_ and closing sockets from Abort()
  bool busy_ = false;
  std::atomic<bool> abortRequested_{false};
  std::atomic<TFtpState> state_{TFtpState::ftpNotConnected};

  bool forever_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point lastPump_;

  std::string errorMessage_;
  std::string lastResponse_;
  int statusCode_ = 0;
  std::int64_t sizeResult_ = 0;
  std::string dirResult_;
  std::vector<std::string> replyLines_;
  std::int64_t modifyTimeResult_ = -1;
  std::int64_t transferCount_ = -1;
  std::string peerFingerprint_;
  bool certificateRejected_ = false;
  std::unique_ptr<TTls> tls_;

  std::thread worker_;
  std::atomic<bool> inWorker_{false}; // the application's pump belongs to the owner thread
  bool asyncResult_ = true;
};

// "PASS ************" for a PASS command (any letter case), the command
// unchanged otherwise.
std::string MaskFtpCommand(const std::string& Cmd);

// "YYYYMMDDHHMMSS" with an optional fraction (the time values of MDTM and of
// MLSD's "modify" fact, in UTC) as seconds since 1970; false when Text is not
// such a time.
bool ParseFtpTimeValue(const std::string& Text, std::int64_t& Seconds);
// Seconds since 1970 as "YYYYMMDDHHMMSS" (UTC), for MFMT.
std::string FtpTimeValue(std::int64_t Seconds);

} // namespace tarnwall
