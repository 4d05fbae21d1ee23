// FTP servers for the client tests, both on 127.0.0.1 and both always ended by
// their destructors: a real pyftpdlib server in a child process, and a scripted
// server on a thread for what a real server does not do on demand.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempDir.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tarnwall::test {

// A self-signed certificate made by the openssl program in Dir, for Name (an
// IP address or a host name, as subject and alternative name); Fingerprint is
// what openssl reports as its SHA-256 fingerprint ("AB:CD:...").
struct TestCertificate {
  std::string CertFile;
  std::string KeyFile;
  std::string Fingerprint;
};
TestCertificate MakeTestCertificate(const std::string& Dir, const std::string& Name = "127.0.0.1");

// A pyftpdlib server serving Root to one user. The constructor returns once
// the port accepts connections; the child dies with the test program. The
// user "anonymous" logs in with any password.
class PyFtpServer {
public:
  PyFtpServer(const std::string& Root, const std::string& User, const std::string& Password);
  // With Tls, the server speaks explicit TLS with that certificate and
  // requires it for the log-in and for every data connection.
  PyFtpServer(const std::string& Root, const std::string& User, const std::string& Password,
              const TestCertificate* Tls);
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;
  int Port() const { return port_; }
  // Every log-in attempt the server checked so far, in order: the user name
  // and password the client sent.
  std::vector<std::pair<std::string, std::string>> Logins() const;

private:
  void Stop();
  TempDir logDir_;
  std::string logins_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Serves one control connection by a script. Every wait inside is bounded
// (a few seconds) and ends at once when the server is destroyed; a script
// step that cannot be done ends the script quietly, recorded in Problems().
class ScriptedFtpServer {
public:
  class Session;
  using Script = std::function<void(Session&)>;

  explicit ScriptedFtpServer(Script Body);
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  int Port() const { return port_; }
  // Command lines the client sent, in order.
  std::vector<std::string> Received() const;
  std::string Problems() const;
  // Waits (bounded) until the script has ended.
  void Join();

  class Session {
  public:
    // Raw bytes on the control connection (no line end added).
    void Send(const std::string& Raw);
    // The next command line from the client.
    std::string Expect();
    // Waits Ms milliseconds, or until the server is being destroyed.
    void Pause(int Ms);
    // Passive: a data listener on 127.0.0.1; returns its port.
    int ListenData();
    void AcceptData();
    // Active: connects to 127.0.0.1:Port from the local address From.
    void ConnectData(int Port, const std::string& From = "127.0.0.1");
    void SendData(const std::string& Bytes);
    // Everything the client sends on the data connection until it closes it
    // (under TLS: until its close_notify).
    std::string ReceiveData();
    // Under TLS, close_notify first unless Notify is false (a cut connection).
    void CloseData(bool Notify = true);
    // A whole listing reply: 150, Bytes on the data connection accepted
    // (passive), 226.
    void SendListing(const std::string& Bytes);
    // TLS with Cert on the control connection from here on (after the
    // script's 234); StartDataTls on the data connection accepted last.
    void StartTls(const TestCertificate& Cert);
    void StartDataTls();
    // Logs in: banner, USER, PASS.
    void Login();

  private:
    friend class ScriptedFtpServer;
    explicit Session(ScriptedFtpServer& Server) : server_(Server) {}
    void WaitFd(int Fd, short Events);
    ScriptedFtpServer& server_;
    int control_ = -1;
    int dataListen_ = -1;
    int data_ = -1;
    std::string inbuf_;
    ssl_ctx_st* tls_ = nullptr;
    ssl_st* controlTls_ = nullptr;
    ssl_st* dataTls_ = nullptr;
  };

private:
  void Run();
  Script body_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::string problems_;
};

// A script for a small server over fixed listings (by the directory of the
// last CWD; Listings maps "/dir/" to the listing's text) that accepts every
// other command it knows (SIZE tells the size of a file stored by that STOR
// argument), with Special called first for every command (true
// when it answered it). Passive mode only.
using ScriptedFtpHook = std::function<bool(ScriptedFtpServer::Session&, const std::string& Cmd)>;
ScriptedFtpServer::Script Serve(std::map<std::string, std::string> Listings, ScriptedFtpHook Special = {});

// The commands Server received that begin with Verb and a blank.
std::vector<std::string> Commands(const ScriptedFtpServer& Server, const std::string& Verb);

// True when something accepts connections on 127.0.0.1:Port.
bool LoopbackPortAccepts(int Port);

// The port numbers of a "PORT h1,h2,h3,h4,p1,p2" command.
int PortOfPortCommand(const std::string& Command);

} // namespace tarnwall::test
