// The FTP client against a real FTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "devices/ftp/CustomFtpClient.h"
#include "devices/ftp/FtpClientServers.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::PyFtpServer;
using test::ReadHostFile;
using test::TempDir;

// The tests look for this password in every display line and error message to prove it is never
// shown.
const std::string kUser = "backup";
const std::string kPassword = "Zq7-secret-pw";

using test::RandomBytes;

// The message of the FtpException that Call raises; empty when none.
std::string RaisedMessage(const std::function<void()>& Call) {
  // Only FtpException is caught, so others fail the test; a call that just returns false yields
  // "".
  try {
    Call();
  } catch (const FtpException& e) {
    return e.Message();
  }
  return "";
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

class FtpClientServerTest : public ::testing::Test {
protected:
  // Each test gets a fresh server over an empty root_. OnDisplay collects every line the client
  // shows: the tests expect "> " before sent commands, "< " before replies and "! " before notes.
  void SetUp() override {
    server_ = std::make_unique<PyFtpServer>(root_.Path(), kUser, kPassword);
    client_.HostName = "127.0.0.1";
    client_.Port = std::to_string(server_->Port());
    client_.UserName = kUser;
    client_.PassWord = kPassword;
    client_.Timeout = 10;
    client_.OnDisplay = [this](TFtpClient&, const std::string& Msg) { display_.push_back(Msg); };
  }

  void ConnectOrFail() {
    ASSERT_TRUE(client_.Connect()) << client_.ErrorMessage();
    // Drops the log-in lines so tests see only their own steps.
    display_.clear();
  }

  void ExpectNoPasswordShown() {
    for (const auto& line : display_) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(client_.ErrorMessage().find(kPassword), std::string::npos);
  }

  TempDir root_;  // the server's files
  TempDir local_; // the client's files
  std::unique_ptr<PyFtpServer> server_;
  TCustomFtpClient client_;
  std::vector<std::string> display_;
};

// The PASS line shows asterisks in place of the password, and the first shown line is the server's
// 220 banner.
TEST_F(FtpClientServerTest, LogsInWithoutShowingThePassword) {
  ASSERT_TRUE(client_.Connect()) << client_.ErrorMessage();
  EXPECT_TRUE(client_.Connected());
  EXPECT_EQ(client_.State(), TFtpState::ftpReady);
  EXPECT_EQ(client_.StatusCode(), 230);
  EXPECT_TRUE(Contains(display_, "> USER " + kUser));
  EXPECT_TRUE(Contains(display_, "> PASS ************"));
  ASSERT_FALSE(display_.empty());
  EXPECT_EQ(display_.front().substr(0, 6), "< 220 ");
  ExpectNoPasswordShown();

  EXPECT_TRUE(client_.Quit());
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(client_.State(), TFtpState::ftpNotConnected);
}

// A rejected password gives the 530 reply as both error and last response. The retry with the
// right password shows the failed attempt left nothing that blocks a new Connect.
TEST_F(FtpClientServerTest, WrongPasswordFailsAndLeavesNoConnection) {
  client_.PassWord = "not-the-password";
  EXPECT_FALSE(client_.Connect());
  EXPECT_EQ(client_.StatusCode(), 530);
  EXPECT_EQ(client_.ErrorMessage().substr(0, 4), "530 ");
  EXPECT_EQ(client_.ErrorMessage(), client_.LastResponse());
  EXPECT_FALSE(client_.Connected());
  EXPECT_TRUE(Contains(display_, "> PASS ************"));
  for (const auto& line : display_) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;

  // A failed log-in may be retried with the right password.
  client_.PassWord = kPassword;
  EXPECT_TRUE(client_.Connect()) << client_.ErrorMessage();
}

TEST_F(FtpClientServerTest, DirectoryAndFileOperations) {
  ConnectOrFail();
  root_.WriteFile("old.txt", "contents");

  client_.HostFileName = "made";
  EXPECT_TRUE(client_.Mkd()) << client_.ErrorMessage();
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "made"));
  EXPECT_FALSE(client_.Mkd()); // exists already
  EXPECT_EQ(client_.StatusCode(), 550);
  EXPECT_TRUE(client_.Connected()); // a refused command keeps the session

  client_.HostDirName = "/made";
  EXPECT_TRUE(client_.Cwd()) << client_.ErrorMessage();
  EXPECT_TRUE(client_.Pwd());
  EXPECT_EQ(client_.DirResult(), "/made");
  EXPECT_TRUE(client_.Cdup()) << client_.ErrorMessage();

  client_.HostDirName = "/no/such/dir";
  EXPECT_FALSE(client_.Cwd());
  EXPECT_EQ(client_.ErrorMessage().substr(0, 4), "550 ");
  EXPECT_EQ(client_.LastResponse(), client_.ErrorMessage());

  client_.HostFileName = "/old.txt";
  client_.LocalFileName = "/made/new.txt";
  EXPECT_TRUE(client_.Rename()) << client_.ErrorMessage();
  EXPECT_EQ(ReadHostFile(root_ / "made/new.txt"), "contents");
  // The source is gone after the first rename, so RNFR is refused with 550.
  EXPECT_FALSE(client_.Rename()); // the old name is gone: RNFR refused
  EXPECT_EQ(client_.StatusCode(), 550);

  client_.HostFileName = "/made/new.txt";
  client_.Binary = true; // this server answers SIZE only in binary mode
  ASSERT_TRUE(client_.TypeSet());
  EXPECT_TRUE(client_.Size()) << client_.ErrorMessage();
  // 8 is the length of "contents".
  EXPECT_EQ(client_.SizeResult(), 8);
  EXPECT_TRUE(client_.Dele()) << client_.ErrorMessage();
  EXPECT_FALSE(std::filesystem::exists(root_ / "made/new.txt"));
  EXPECT_FALSE(client_.Dele());

  client_.HostFileName = "/made";
  EXPECT_TRUE(client_.Rmd()) << client_.ErrorMessage();
  EXPECT_FALSE(std::filesystem::exists(root_ / "made"));

  for (bool binary : {true, false}) {
    client_.Binary = binary;
    EXPECT_TRUE(client_.TypeSet()) << client_.ErrorMessage();
    EXPECT_TRUE(Contains(display_, binary ? "> TYPE I" : "> TYPE A"));
  }
  EXPECT_TRUE(client_.Syst());
  EXPECT_EQ(client_.StatusCode(), 215);

  // Quote sends LocalFileName as a raw command: NOOP succeeds, an unknown verb gets a 5xx reply
  // and false.
  client_.LocalFileName = "NOOP";
  EXPECT_TRUE(client_.Quote());
  client_.LocalFileName = "XYZZY";
  EXPECT_FALSE(client_.Quote());
  EXPECT_GE(client_.StatusCode(), 500);
}

TEST_F(FtpClientServerTest, TransfersLargeFilesByteExactInBothModes) {
  // 3 MiB plus 17 bytes leaves a partial last block for any power-of-two buffer size.
  const std::string payload = RandomBytes(3 * 1024 * 1024 + 17);
  const std::string source = local_.WriteFile("source.bin", payload);
  ConnectOrFail();
  client_.Binary = true;
  ASSERT_TRUE(client_.TypeSet());

  // Each mode is proved by its display line: PASV for passive, PORT 127,0,0,1,... for active.
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    client_.Passive = passive;
    std::vector<std::int64_t> counts;
    client_.OnProgress = [&](TFtpClient&, std::int64_t Count, bool&) { counts.push_back(Count); };
    display_.clear();

    client_.LocalFileName = source;
    client_.HostFileName = passive ? "/up-passive.bin" : "/up-active.bin";
    ASSERT_TRUE(client_.Put()) << client_.ErrorMessage();
    EXPECT_EQ(ReadHostFile(root_ / client_.HostFileName.substr(1)), payload);
    EXPECT_TRUE(std::any_of(display_.begin(), display_.end(), [&](const std::string& l) {
      return passive ? l == "> PASV" : l.rfind("> PORT 127,0,0,1,", 0) == 0;
    }));
    ASSERT_FALSE(counts.empty());
    // Progress counts are cumulative, never falling, and end at the full size.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), static_cast<std::int64_t>(payload.size()));

    counts.clear();
    client_.LocalFileName = local_ / (passive ? "down-passive.bin" : "down-active.bin");
    ASSERT_TRUE(client_.Get()) << client_.ErrorMessage();
    EXPECT_EQ(ReadHostFile(client_.LocalFileName), payload);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), static_cast<std::int64_t>(payload.size()));
    EXPECT_TRUE(std::any_of(display_.begin(), display_.end(), [&](const std::string& l) {
      // The completion note reports the byte count, the seconds and the rate.
      return l.rfind("! " + std::to_string(payload.size()) + " bytes received/sent in ", 0) == 0 &&
             l.find(" seconds (") != std::string::npos && l.ends_with(" Bytes/sec)");
    }));
  }
}

// In both modes a missing remote file returns the server's 550 reply as the error, creates no
// local file and keeps the session.
TEST_F(FtpClientServerTest, MissingRemoteFileFailsWithTheServerReply) {
  ConnectOrFail();
  for (bool passive : {true, false}) {
    client_.Passive = passive;
    client_.HostFileName = "/absent.bin";
    client_.LocalFileName = local_ / "absent.bin";
    EXPECT_FALSE(client_.Get());
    EXPECT_EQ(client_.ErrorMessage().substr(0, 4), "550 ");
    EXPECT_TRUE(Contains(display_, "! RETR/LIST/NLST Failed"));
    EXPECT_FALSE(std::filesystem::exists(client_.LocalFileName)); // no empty file left behind
    EXPECT_TRUE(client_.Connected());
  }
}

// DirWithCommand sends the given command in place of LIST and does not pass it through the test's
// OnCommand handler, which sees only CWD before and SYST after.
TEST_F(FtpClientServerTest, DirWithCommandReplacesOnlyList) {
  root_.WriteFile("alpha.txt", "a");
  root_.WriteFile(".hidden", "h");
  ConnectOrFail();
  std::vector<std::string> seenByOwnHandler;
  client_.OnCommand = [&](TFtpClient&, std::string& Cmd) { seenByOwnHandler.push_back(Cmd); };

  for (bool passive : {true, false}) {
    client_.Passive = passive;
    display_.clear();
    seenByOwnHandler.clear();
    client_.HostDirName = "/";
    ASSERT_TRUE(client_.Cwd());
    client_.LocalFileName = local_ / "listing.txt";
    ASSERT_TRUE(client_.DirWithCommand("LIST -a", false)) << client_.ErrorMessage();
    EXPECT_EQ(client_.CustomListCommand, "LIST -a");
    std::string listing = ReadHostFile(client_.LocalFileName);
    EXPECT_NE(listing.find("alpha.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find(".hidden"), std::string::npos) << listing;
    EXPECT_TRUE(Contains(display_, "> LIST -a"));
    EXPECT_FALSE(Contains(display_, "> LIST"));
    EXPECT_TRUE(std::any_of(display_.begin(), display_.end(), [&](const std::string& l) {
      return l == "> PASV" || l.rfind("> PORT 127,0,0,1,", 0) == 0;
    }));
    // The handler installed before is back and was not used for the listing.
    EXPECT_EQ(seenByOwnHandler, std::vector<std::string>{"CWD /"});
    ASSERT_TRUE(client_.Syst());
    EXPECT_EQ(seenByOwnHandler.back(), "SYST");
  }

  // Plain Dir sends LIST.
  display_.clear();
  client_.LocalFileName = local_ / "plain.txt";
  ASSERT_TRUE(client_.Dir()) << client_.ErrorMessage();
  EXPECT_TRUE(Contains(display_, "> LIST"));
  EXPECT_NE(ReadHostFile(client_.LocalFileName).find("alpha.txt"), std::string::npos);
}

// With true the listing runs in the background and WaitForRequest blocks until it ends; done is
// atomic because OnRequestDone may run on another thread (1 success, 2 failure).
TEST_F(FtpClientServerTest, AsynchronousListingReportsItsEnd) {
  root_.WriteFile("beta.txt", "b");
  ConnectOrFail();
  client_.Passive = true;
  std::atomic<int> done{0};
  client_.OnRequestDone = [&](TFtpClient&, bool Success) { done = Success ? 1 : 2; };
  client_.LocalFileName = local_ / "async.txt";
  EXPECT_TRUE(client_.DirWithCommand("LIST -a", true));
  EXPECT_TRUE(client_.WaitForRequest()) << client_.ErrorMessage();
  EXPECT_EQ(done.load(), 1);
  EXPECT_FALSE(client_.Busy());
  EXPECT_NE(ReadHostFile(client_.LocalFileName).find("beta.txt"), std::string::npos);
  EXPECT_TRUE(Contains(display_, "> LIST -a"));
  EXPECT_TRUE(client_.Syst()) << client_.ErrorMessage(); // usable again on this thread
}

// Abort is set once 512 KiB have arrived, well short of the 4 MiB file; the client reports 426 and
// drops the connection, so each later iteration reconnects first.
TEST_F(FtpClientServerTest, ProgressHandlerAbortsATransferAndTheClientReconnects) {
  root_.WriteFile("big.bin", RandomBytes(4 * 1024 * 1024));
  ConnectOrFail();
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    if (!client_.Connected()) {
      ASSERT_TRUE(client_.Connect()) << client_.ErrorMessage();
    }
    client_.Passive = passive;
    std::int64_t last = 0;
    client_.OnProgress = [&](TFtpClient&, std::int64_t Count, bool& Abort) {
      last = Count;
      Abort = Count >= 512 * 1024;
    };
    client_.HostFileName = "/big.bin";
    client_.LocalFileName = local_ / "big.bin";
    display_.clear();
    EXPECT_FALSE(client_.Get());
    EXPECT_EQ(client_.ErrorMessage(), "426 Transmit cancelled by application");
    EXPECT_EQ(client_.StatusCode(), 426);
    EXPECT_GE(last, 512 * 1024);
    EXPECT_LT(last, 4 * 1024 * 1024);
    EXPECT_TRUE(Contains(display_, "! Abort requested"));
    EXPECT_FALSE(client_.Connected());
    EXPECT_EQ(client_.State(), TFtpState::ftpNotConnected);
  }
  // Cleared so the final reconnect and SYST run without the aborting handler.
  client_.OnProgress = nullptr;
  ASSERT_TRUE(client_.Connect()) << client_.ErrorMessage();
  EXPECT_TRUE(client_.Syst());
}

// An unreadable source fails before anything is sent and keeps the session; an unwritable target
// fails after the transfer began and drops it.
TEST_F(FtpClientServerTest, LocalFileProblems) {
  root_.WriteFile("remote.txt", "r");
  ConnectOrFail();
  client_.Passive = true;

  client_.HostFileName = "/x.txt";
  client_.LocalFileName = local_ / "missing-source.txt";
  EXPECT_FALSE(client_.Put());
  EXPECT_EQ(client_.ErrorMessage(), "426 Unable to open local file");
  EXPECT_TRUE(display_.empty()) << "nothing is sent for a source that cannot be read";
  EXPECT_TRUE(client_.Connected());

  client_.HostFileName = "/remote.txt";
  client_.LocalFileName = local_ / "no/such/folder/target.txt";
  EXPECT_FALSE(client_.Get());
  EXPECT_EQ(client_.ErrorMessage(), "426 Unable to open local file");
  EXPECT_FALSE(client_.Connected()); // a transfer was under way: the session is dropped
}

// Each case uses a fresh unconnected client whose display must stay empty, so the exception comes
// before anything is sent. Messages are compared verbatim.
TEST_F(FtpClientServerTest, ArgumentChecksRaiseBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(TCustomFtpClient&)> prepare;
    std::function<bool(TCustomFtpClient&)> call;
    const char* message;
  } cases[] = {
      {"no user", [](auto& c) { c.UserName.clear(); }, [](auto& c) { return c.Connect(); }, "UserName emtpy"},
      {"no password", [](auto& c) { c.PassWord.clear(); }, [](auto& c) { return c.Connect(); }, "Password emtpy"},
      {"get unconnected", [](auto& c) { c.LocalFileName = "/tmp/x"; }, [](auto& c) { return c.Get(); },
       "FTP component not connected"},
      {"cwd unconnected", [](auto& c) { c.HostDirName = "/"; }, [](auto& c) { return c.Cwd(); },
       "FTP component not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCustomFtpClient fresh;
    fresh.HostName = client_.HostName;
    fresh.Port = client_.Port;
    fresh.UserName = kUser;
    fresh.PassWord = kPassword;
    std::vector<std::string> lines;
    fresh.OnDisplay = [&](TFtpClient&, const std::string& Msg) { lines.push_back(Msg); };
    c.prepare(fresh);
    EXPECT_EQ(RaisedMessage([&] { c.call(fresh); }), c.message);
    EXPECT_TRUE(lines.empty());
  }

  // On the connected client_ each call must raise with nothing displayed; the final SYST shows the
  // session survived.
  ConnectOrFail();
  struct ConnectedCase {
    std::function<bool(TCustomFtpClient&)> call;
    const char* message;
  } connectedCases[] = {
      {[](auto& c) { return c.Connect(); }, "FTP component already connected"},
      {[](auto& c) {
         c.HostDirName.clear();
         return c.Cwd();
       },
       "HostDirName emtpy"},
      {[](auto& c) {
         c.LocalFileName.clear();
         return c.Get();
       },
       "LocalFileName empty"},
      {[](auto& c) {
         c.LocalFileName.clear();
         return c.Put();
       },
       "LocalFileName empty"},
      {[](auto& c) {
         c.LocalFileName.clear();
         return c.DirWithCommand("LIST -a", false);
       },
       "LocalFileName empty"},
  };
  for (const auto& c : connectedCases) {
    EXPECT_EQ(RaisedMessage([&] { c.call(client_); }), c.message);
  }
  EXPECT_TRUE(display_.empty());
  EXPECT_FALSE(client_.OnCommand) << "a refused DirWithCommand leaves no handler behind";
  EXPECT_TRUE(client_.Syst()); // the session is intact
}

} // namespace
} // namespace tarnwall
