// The FTP client over explicit TLS: vsftpd and pyftpdlib on 127.0.0.1 with
// certificates the test makes, and a scripted server that offers no TLS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "devices/ftp/CustomFtpClient.h"
#include "devices/ftp/FtpClientServers.h"
#include "devices/ftp/VsftpdServer.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::PyFtpServer;
using test::ReadHostFile;
using test::ScriptedFtpServer;
using test::TempDir;
using test::TestCertificate;
using test::VsftpdServer;

const std::string kUser = "backup";
// The TLS test ends by checking that no displayed line contains this password, so it has to be a
// string that would not turn up in a log by chance.
const std::string kPassword = "Zq7-tls-secret";

// Substring test used on listings and error texts.
bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// Chooses which real server backs each instance of the parameterised tests.
enum class TlsServerKind { PyFtpdLib, Vsftpd };

// A server that requires TLS for the log-in and the data, with its own
// self-signed certificate.
class FtpTlsServers : public ::testing::TestWithParam<TlsServerKind> {
protected:
  // The certificate is made first because both servers are given its address. pyftpdlib logs in
  // kUser and serves root_ from "/". vsftpd takes only anonymous log-ins, chrooted so that its
  // writable area is /pub/. That is why user_ and base_ differ between the two kinds.
  void SetUp() override {
    cert_ = test::MakeTestCertificate(certs_.Path());
    if (GetParam() == TlsServerKind::PyFtpdLib) {
      py_ = std::make_unique<PyFtpServer>(root_.Path(), kUser, kPassword, &cert_);
      port_ = py_->Port();
      user_ = kUser;
      password_ = kPassword;
      // hostBase_ is the host folder behind the remote base_, so a remote base_ + name is read
      // back from disk as hostBase_ + name.
      hostBase_ = root_.Path() + "/";
      base_ = "/";
    } else {
      // GTEST_SKIP in SetUp keeps the body from running, so this instance is reported as skipped,
      // not failed, where vsftpd is missing.
      if (!test::VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
      vs_ = std::make_unique<VsftpdServer>(&cert_);
      port_ = vs_->Port();
      user_ = "anonymous";
      password_ = kPassword;
      hostBase_ = vs_->Pub() + "/";
      base_ = "/pub/";
    }
  }

  // Every client of a test appends to the one display_. The final checks therefore see the lines
  // of all clients, in the order they ran.
  void Configure(TFtpClient& Client, bool Tls, const std::string& Fingerprint = "") {
    Client.HostName = "127.0.0.1";
    Client.Port = std::to_string(port_);
    Client.UserName = user_;
    Client.PassWord = password_;
    Client.Timeout = 10;
    Client.UseTls = Tls;
    Client.TrustedFingerprint = Fingerprint;
    // The callback captures this, so the fixture must outlive each client. The clients are locals
    // of the test body, which holds that.
    Client.OnDisplay = [this](TFtpClient&, const std::string& Msg) { display_.push_back(Msg); };
  }

  // The folders are declared before cert_ and the servers, so they are destroyed after them, in
  // reverse order of declaration.
  TempDir certs_;
  TempDir root_;
  TestCertificate cert_;
  std::unique_ptr<PyFtpServer> py_;
  std::unique_ptr<VsftpdServer> vs_;
  int port_ = 0;
  std::string user_, password_, hostBase_, base_;
  std::vector<std::string> display_;
};

// The empty prefix and the name generator give test names such as
// FtpTlsServers.ClearTextLoginIsRefusedAndTlsCarriesLoginAndData/vsftpd.
INSTANTIATE_TEST_SUITE_P(, FtpTlsServers, ::testing::Values(TlsServerKind::PyFtpdLib, TlsServerKind::Vsftpd),
                         [](const auto& Info) {
                           return Info.param == TlsServerKind::PyFtpdLib ? "pyftpdlib" : "vsftpd";
                         });

TEST_P(FtpTlsServers, ClearTextLoginIsRefusedAndTlsCarriesLoginAndData) {
  TCustomFtpClient plain;
  Configure(plain, false);
  EXPECT_FALSE(plain.Connect()); // the server takes no password in clear

  TempDir local;
  // 3 MiB plus 17 bytes, so the transfer spans many reads and ends on a short one; 5 is the seed.
  const std::string payload = test::RandomBytes(3 * 1024 * 1024 + 17, 5);
  local.WriteFile("up.bin", payload);
  // Letter case and colons of an accepted fingerprint do not matter.
  std::string typed = cert_.Fingerprint;
  // Colons are dropped and letters lowered, so "AB:CD" becomes "abcd"; the client must still
  // accept it.
  typed.erase(std::remove(typed.begin(), typed.end(), ':'), typed.end());
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });

  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TCustomFtpClient client;
    Configure(client, true, typed);
    client.Passive = passive;
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    // The reported fingerprint keeps the certificate's own form, not the form that was typed.
    EXPECT_EQ(client.PeerFingerprint(), cert_.Fingerprint);
    ASSERT_TRUE(client.TypeSet()) << client.ErrorMessage();
    const std::string name = passive ? "up-pasv.bin" : "up-port.bin";
    client.HostFileName = base_ + name;
    client.LocalFileName = local / "up.bin";
    ASSERT_TRUE(client.Put()) << client.ErrorMessage() << ::testing::PrintToString(display_);
    // The upload is checked on the server's disk directly, so this does not depend on Get.
    EXPECT_TRUE(ReadHostFile(hostBase_ + name) == payload);

    client.LocalFileName = local / ("down-" + name);
    // Get reuses the HostFileName set for Put, so it fetches the file that was just uploaded.
    ASSERT_TRUE(client.Get()) << client.ErrorMessage();
    EXPECT_TRUE(ReadHostFile(local / ("down-" + name)) == payload);

    client.HostDirName = base_;
    // Dir lists the folder made current by Cwd, and the listing must name the file uploaded in
    // this round.
    ASSERT_TRUE(client.Cwd()) << client.ErrorMessage();
    client.LocalFileName = local / "listing.txt";
    ASSERT_TRUE(client.Dir()) << client.ErrorMessage();
    EXPECT_TRUE(Has(ReadHostFile(local / "listing.txt"), name));
    EXPECT_TRUE(client.Quit());
  }
  // These run over the lines of both rounds. Displayed commands start with "> ", so each of the
  // three TLS set-up commands must appear as a whole line.
  for (const char* command : {"> AUTH TLS", "> PBSZ 0", "> PROT P"})
    EXPECT_NE(std::find(display_.begin(), display_.end(), command), display_.end()) << command;
  // Not even the PASS line may show the password.
  for (const std::string& line : display_) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_P(FtpTlsServers, UnknownOrChangedCertificateIsRefusedBeforeTheLogin) {
  // A second certificate with its own fingerprint, used as the stale trusted one for the "changed"
  // case.
  const TestCertificate other = test::MakeTestCertificate(certs_.Path());
  struct Case {
    const char* Label;
    std::string Trusted;
    const char* Cause;
  };
  for (const Case& c : {Case{"unknown", "", "the certificate is not trusted (self-signed certificate)"},
                        Case{"changed", other.Fingerprint, "the certificate has changed since it was accepted"}}) {
    SCOPED_TRACE(c.Label);
    TCustomFtpClient client;
    Configure(client, true, c.Trusted);
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(client.CertificateRejected());
    // The fingerprint is captured even though the connection is refused, and the error text names
    // it, so the user can be shown what to accept.
    EXPECT_EQ(client.PeerFingerprint(), cert_.Fingerprint);
    EXPECT_EQ(client.ErrorMessage(),
              "534 FTP server 127.0.0.1: " + std::string(c.Cause) + "; SHA-256 fingerprint " + cert_.Fingerprint);
    EXPECT_FALSE(client.Connected());
  }
  for (const auto& line : display_) {
    // rfind with position 0 is a prefix test: no client got as far as sending USER or PASS.
    EXPECT_EQ(line.rfind("> USER", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("> PASS", 0), std::string::npos) << line;
  }
  // Only the pyftpdlib helper reports log-ins; for vsftpd the displayed lines are the only check.
  if (py_) {
    EXPECT_TRUE(py_->Logins().empty());
  }

  // Once the user accepts what the server showed, it logs in.
  TCustomFtpClient client;
  Configure(client, true);
  // The same client that failed must be able to connect again once its TrustedFingerprint is set.
  EXPECT_FALSE(client.Connect());
  client.TrustedFingerprint = client.PeerFingerprint();
  ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
  EXPECT_FALSE(client.CertificateRejected());
}

// The system's CA store (SSL_CERT_FILE points OpenSSL at a file of its own)
// vouches for a certificate only when it names the host connected to.
TEST(FtpTlsCaStore, TrustsACertificateOfTheStoreOnlyForItsHost) {
  // The guard unsets SSL_CERT_FILE on every exit from the test, ASSERT failures included, so later
  // tests see the normal store again.
  struct TEnvGuard {
    ~TEnvGuard() { ::unsetenv("SSL_CERT_FILE"); }
  } guard;
  TempDir certs, root;
  for (const std::string name : {"127.0.0.1", "other.example"}) {
    SCOPED_TRACE(name);
    const TestCertificate cert = test::MakeTestCertificate(certs.Path(), name);
    ::setenv("SSL_CERT_FILE", cert.CertFile.c_str(), 1);
    PyFtpServer server(root.Path(), kUser, kPassword, &cert);
    TCustomFtpClient client;
    client.HostName = "127.0.0.1";
    client.Port = std::to_string(server.Port());
    client.UserName = kUser;
    client.PassWord = kPassword;
    client.Timeout = 10;
    client.UseTls = true;
    // No TrustedFingerprint is set, so only the CA store can let this connection through.
    const bool ok = client.Connect();
    if (name == "127.0.0.1") {
      EXPECT_TRUE(ok) << client.ErrorMessage();
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(client.CertificateRejected());
      // Either wording is accepted.
      EXPECT_TRUE(Has(client.ErrorMessage(), "(hostname mismatch)") ||
                  Has(client.ErrorMessage(), "(IP address mismatch)"))
          << client.ErrorMessage();
    }
  }
}

// A client of a scripted server that asks for TLS and trusts the certificate
// Cert, if any.
void ConfigureScripted(TFtpClient& Client, const ScriptedFtpServer& Server, const TestCertificate* Cert = nullptr) {
  Client.HostName = "127.0.0.1";
  Client.Port = std::to_string(Server.Port());
  // The password is sent only if TLS is up; these tests check that it never is.
  Client.UserName = "u";
  Client.PassWord = "pw-under-tls";
  Client.Timeout = 5;
  Client.UseTls = true;
  // Passive, because the upload script answers only PASV, with a 227.
  Client.Passive = true;
  // Without Cert, TrustedFingerprint is left as it is.
  if (Cert) Client.TrustedFingerprint = Cert->Fingerprint;
}

TEST(FtpTlsScripted, ServerWithoutTlsGetsNeitherUserNorPassword) {
  // The script answers AUTH TLS with 500, then waits for one more command; the client must hang up
  // instead of sending one.
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Send("220 hello\r\n");
    s.Expect();
    s.Send("500 AUTH not understood\r\n");
    s.Expect(); // anything further would be a fall back to clear text
  });
  TCustomFtpClient client;
  ConfigureScripted(client, server);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(client.ErrorMessage(),
            "534 FTP server 127.0.0.1 offers no TLS (it answered AUTH TLS with: 500 AUTH not understood)");
  EXPECT_FALSE(client.CertificateRejected());
  EXPECT_FALSE(client.Connected());
  server.Join();
  // Only AUTH TLS reached the server: USER and PASS never went out in clear.
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"AUTH TLS"}));
}

// A reply sent in clear behind the 234, as a man in the middle would forge
// it, must not answer the USER sent under TLS: the connection ends before the
// handshake and nothing more is sent.
TEST(FtpTlsScripted, BytesInClearAfterAuthTlsEndTheConnection) {
  TempDir certs;
  const TestCertificate cert = test::MakeTestCertificate(certs.Path());
  ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
    s.Send("220 hello\r\n");
    s.Expect();
    // The 234 and the forged 230 go out in one send, so the forged line is already waiting when
    // the client reads the 234.
    s.Send("234 AUTH TLS ok\r\n230 forged log-in\r\n");
    // The server still starts TLS; the client must give up before the handshake, so the next
    // Expect receives no USER.
    s.StartTls(cert);
    s.Expect();
    s.Send("331 password please\r\n");
    s.Expect();
  });
  TCustomFtpClient client;
  ConfigureScripted(client, server, &cert);
  EXPECT_FALSE(client.Connect());
  EXPECT_TRUE(Has(client.ErrorMessage(), "in clear after the answer to AUTH TLS")) << client.ErrorMessage();
  EXPECT_FALSE(client.Connected());
  server.Join();
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"AUTH TLS"}));
}

// An upload whose TLS data connection the server ends without close_notify
// (as a cut connection that the server took for the end of the file) fails,
// though the server answers 226; with close_notify it succeeds.
TEST(FtpTlsScripted, AnUploadCountsOnlyWithTheServersCloseNotify) {
  TempDir certs;
  const TestCertificate cert = test::MakeTestCertificate(certs.Path());
  TempDir local;
  local.WriteFile("up.bin", test::RandomBytes(100000, 7));
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
    // Written by the script and read after Join, which waits for the script to finish.
    std::size_t received = 0;
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
      s.Send("220 hello\r\n");
      s.Expect();
      s.Send("234 go ahead\r\n");
      s.StartTls(cert);
      // One reply per command, in the order USER, PASS, PBSZ, PROT; each Expect reads the command
      // before its reply goes out.
      for (const char* reply : {"331 password please\r\n", "230 in\r\n", "200 PBSZ=0\r\n", "200 PROT P\r\n"}) {
        s.Expect();
        s.Send(reply);
      }
      s.Expect(); // PASV
      const int port = s.ListenData();
      // The port is split into a high and a low byte, e.g. 50000 becomes 195,80 (195*256 + 80).
      s.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
             ")\r\n");
      s.Expect(); // STOR
      s.Send("150 go\r\n");
      // The data connection is taken after the 150, and TLS is started on it before any data is
      // read.
      s.AcceptData();
      s.StartDataTls();
      received = s.ReceiveData().size();
      // Only this step differs between the rounds: the 226 that follows goes out either way, so
      // only the missing close_notify can make Put fail.
      s.CloseData(notify);
      s.Send("226 stored\r\n");
      s.Expect();
    });
    TCustomFtpClient client;
    ConfigureScripted(client, server, &cert);
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    client.HostFileName = "/up.bin";
    client.LocalFileName = local / "up.bin";
    EXPECT_EQ(client.Put(), notify) << client.ErrorMessage();
    if (!notify) {
      EXPECT_EQ(client.ErrorMessage(),
                "426 The data connection of the upload ended without the server's TLS close_notify");
    }
    // All 100000 bytes went out in both rounds; the failure concerns only how the data connection
    // ended.
    EXPECT_EQ(client.TransferCount(), 100000);
    // Abort ends the control connection, so the script's last Expect returns and Join can finish.
    client.Abort();
    server.Join();
    EXPECT_EQ(received, 100000u) << server.Problems();
  }
}

} // namespace
} // namespace tarnwall
