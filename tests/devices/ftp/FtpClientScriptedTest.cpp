// The FTP client against scripted servers: behaviour a real server shows only
// by accident (silence, odd replies, foreign addresses).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "devices/ftp/CustomFtpClient.h"
#include "devices/ftp/FtpClientServers.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::PortOfPortCommand;
using test::ReadHostFile;
using test::ScriptedFtpServer;
using test::TempDir;

bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

// A client for a scripted server, with its display lines recorded.
struct ScriptedClient {
  // Points the client at the server's loopback port with fixed credentials; OnDisplay collects
  // every line the client shows, so tests can check what reached the user. A time-out of 0 means
  // no time-out.
  explicit ScriptedClient(const ScriptedFtpServer& Server, int TimeoutSeconds = 5) {
    client.HostName = "127.0.0.1";
    client.Port = std::to_string(Server.Port());
    client.UserName = "u";
    client.PassWord = "pw-never-shown";
    client.Timeout = TimeoutSeconds;
    client.OnDisplay = [this](TFtpClient&, const std::string& Msg) { display.push_back(Msg); };
  }
  TCustomFtpClient client;
  std::vector<std::string> display;
};

TEST(FtpClientScripted, UserAnsweredWith230NeedsNoPassword) {
  // Scripts run server-side one step at a time: Send writes raw text and Expect waits for the
  // client's next command line.
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Send("220 hello\r\n");
    s.Expect();
    // A 230 answer to USER completes login, so the client must skip PASS, as the received commands
    // show.
    s.Send("230 no password needed\r\n");
    s.Expect();
    s.Send("221 bye\r\n");
  });
  ScriptedClient c(server);
  c.client.HostName = "localhost"; // a name, looked up (it may list ::1 first, where nothing listens)
  ASSERT_TRUE(c.client.Connect()) << c.client.ErrorMessage();
  EXPECT_TRUE(c.client.Connected());
  EXPECT_TRUE(c.client.Quit());
  server.Join();
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER u", "QUIT"}));
  EXPECT_EQ(server.Problems(), "");
}

TEST(FtpClientScripted, MultiLineAndSplitReplies) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    // Inner lines of a multi-line reply may look like anything but its end.
    s.Send("220-Welcome\r\n  indented text\r\n220x not the end\r\n123 another code\r\n");
    // The final banner line arrives in three pieces, with its CR and LF in separate writes, so the
    // client must buffer until a whole line has ended.
    s.Pause(30);
    s.Send("22");
    s.Pause(30);
    s.Send("0 ready\r");
    s.Pause(30);
    s.Send("\n");
    s.Expect();
    s.Send("331-Password\r\n331 required\r\n");
    s.Expect();
    s.Send("230 in\n"); // a bare line feed ends a line too
    s.Expect();         // PASV
    // The port goes out as high and low bytes, as PASV replies give it; for example, 50000 is sent
    // as 195,80.
    int port = s.ListenData();
    s.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
           ")\r\n");
    s.Expect(); // LIST
    s.AcceptData();
    s.CloseData();                         // an empty listing
    s.Send("150 listing\r\n226 done\r\n"); // both replies in one read
    s.Expect();
    s.Send("500 what?\r\n");
  });
  TempDir local;
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect()) << c.client.ErrorMessage();
  // The last line of the login exchange, with its bare line feed stripped.
  EXPECT_EQ(c.client.LastResponse(), "230 in");
  // Every inner line of a multi-line reply is displayed with the < prefix, including lines that
  // look like other codes.
  for (const char* line : {"< 220-Welcome", "<   indented text", "< 220x not the end", "< 123 another code",
                           "< 220 ready", "< 331-Password", "< 331 required"})
    EXPECT_TRUE(Contains(c.display, line)) << line;

  c.client.Passive = true;
  c.client.LocalFileName = local / "listing";
  EXPECT_TRUE(c.client.Dir()) << c.client.ErrorMessage();
  EXPECT_EQ(c.client.LastResponse(), "226 done");
  EXPECT_EQ(ReadHostFile(c.client.LocalFileName), "");
  // Quote sends LocalFileName as the raw command line, as the received BOGUS shows.
  c.client.LocalFileName = "BOGUS";
  EXPECT_FALSE(c.client.Quote());
  EXPECT_EQ(c.client.StatusCode(), 500);
  // A 5xx reply makes Quote fail, with StatusCode and ErrorMessage taken from that reply.
  EXPECT_EQ(c.client.ErrorMessage(), "500 what?");
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER u", "PASS pw-never-shown", "PASV", "LIST", "BOGUS"}));
}

TEST(FtpClientScripted, SilenceTimesOut) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Send("220 hello\r\n");
    s.Expect();
    // Silence after USER; only the one-second time-out can end the wait.
    s.Pause(10000);
  });
  ScriptedClient c(server, 1);
  EXPECT_FALSE(c.client.Connect());
  // The time-out is reported as code 426, the connection is dropped and the client is no longer
  // busy; the display shows it went through the abort path.
  EXPECT_EQ(c.client.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(c.client.StatusCode(), 426);
  EXPECT_FALSE(c.client.Connected());
  EXPECT_FALSE(c.client.Busy());
  EXPECT_TRUE(Contains(c.display, "! Abort requested"));
}

// Serves RETR of the given chunks in passive mode, announcing NamedHost in
// the PASV reply and pausing between the chunks.
ScriptedFtpServer::Script PassiveRetr(std::string NamedHost, std::vector<std::string> Chunks, int PauseMs) {
  // Captures by value, so the script keeps its own copies after PassiveRetr returns.
  return [=](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Expect(); // PASV
    int port = s.ListenData();
    s.Send("227 Entering Passive Mode (" + NamedHost + "," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ")\r\n");
    s.Expect(); // RETR
    s.Send("150 here it comes\r\n");
    s.AcceptData();
    for (const auto& chunk : Chunks) {
      s.SendData(chunk);
      s.Pause(PauseMs);
    }
    s.CloseData();
    s.Send("226 done\r\n");
    s.Expect();
  };
}

TEST(FtpClientScripted, DataThatKeepsMovingDoesNotTimeOut) {
  std::vector<std::string> chunks = {"one ", "two ", "three ", "four ", "five"};
  // Five pauses of 400 ms add up to two seconds, twice the one-second time-out, yet each chunk
  // arrives within it, so the steady flow must keep the transfer alive.
  ScriptedFtpServer server(PassiveRetr("127,0,0,1", chunks, 400)); // longer in all than the time-out
  TempDir local;
  ScriptedClient c(server, 1);
  ASSERT_TRUE(c.client.Connect()) << c.client.ErrorMessage();
  c.client.Passive = true;
  c.client.HostFileName = "slow.txt";
  c.client.LocalFileName = local / "slow.txt";
  ASSERT_TRUE(c.client.Get()) << c.client.ErrorMessage();
  EXPECT_EQ(ReadHostFile(c.client.LocalFileName), "one two three four five");
  // No line starts with ! PASV: the named address matched the control peer, so there was nothing
  // to warn about.
  for (const auto& line : c.display) EXPECT_NE(line.rfind("! PASV", 0), 0u) << line;
}

TEST(FtpClientScripted, PassiveDataGoesToTheControlPeerNotTheNamedAddress) {
  // The PASV reply names an address other than the server's; the client must connect to the
  // control connection's peer instead and say so.
  ScriptedFtpServer server(PassiveRetr("10,9,8,7", {"payload"}, 0));
  TempDir local;
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  c.client.Passive = true;
  c.client.HostFileName = "f";
  c.client.LocalFileName = local / "f";
  ASSERT_TRUE(c.client.Get()) << c.client.ErrorMessage();
  EXPECT_EQ(ReadHostFile(c.client.LocalFileName), "payload");
  EXPECT_TRUE(Contains(c.display, "! PASV reply names address 10.9.8.7, connecting to 127.0.0.1 instead"));
}

TEST(FtpClientScripted, ActiveModeTakesDataOnlyFromTheServer) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    // Reads the data port from the client's PORT command.
    int port = PortOfPortCommand(s.Expect());
    s.Send("200 PORT ok\r\n");
    s.Expect(); // RETR
    s.Send("150 opening\r\n");
    s.ConnectData(port, "127.0.0.2"); // another host on the loopback net
    s.SendData("forged");
    s.CloseData();
    s.ConnectData(port, "127.0.0.1");
    s.SendData("genuine");
    s.CloseData();
    s.Send("226 done\r\n");
    s.Expect();
  });
  TempDir local;
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  c.client.HostFileName = "f";
  c.client.LocalFileName = local / "f";
  ASSERT_TRUE(c.client.Get()) << c.client.ErrorMessage();
  EXPECT_EQ(ReadHostFile(c.client.LocalFileName), "genuine");
  EXPECT_TRUE(Contains(c.display, "! Data connection from 127.0.0.2 refused"));
  ASSERT_GE(server.Received().size(), 3u);
  // The third command, after USER and PASS, is PORT naming the loopback address of the control
  // connection.
  EXPECT_EQ(server.Received()[2].rfind("PORT 127,0,0,1,", 0), 0u);
  EXPECT_EQ(server.Problems(), "");
}

TEST(FtpClientScripted, ActiveModeServerThatNeverConnectsTimesOut) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Expect(); // PORT
    s.Send("200 PORT ok\r\n");
    s.Expect(); // LIST
    s.Send("150 opening\r\n");
    // 150 arrives but the server never connects to the port, so the one-second time-out fires
    // while waiting for the data connection.
    s.Pause(10000);
  });
  TempDir local;
  ScriptedClient c(server, 1);
  ASSERT_TRUE(c.client.Connect());
  c.client.LocalFileName = local / "listing";
  EXPECT_FALSE(c.client.Dir());
  EXPECT_EQ(c.client.ErrorMessage(), "426 Timeout");
  EXPECT_FALSE(c.client.Connected());
}

TEST(FtpClientScripted, AbortFromTheMessagePumpOrAnotherThread) {
  // Runs the same endless wait twice: once aborted from the OnPumpMessages callback and once from
  // a separate thread.
  for (bool fromPump : {true, false}) {
    SCOPED_TRACE(fromPump ? "pump" : "thread");
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) { s.Pause(10000); }); // not even a banner
    ScriptedClient c(server, 0); // no time-out: only the abort ends the wait
    std::string busyMessage;
    int pumps = 0;
    std::thread other;
    if (fromPump) {
      // On the first pump, a nested Syst is refused with a busy exception because Connect is still
      // running; the third pump aborts.
      c.client.OnPumpMessages = [&](TFtpClient& Sender) {
        if (++pumps == 1) {
          try {
            Sender.Syst();
          } catch (const FtpException& e) {
            busyMessage = e.Message();
          }
        }
        if (pumps == 3) Sender.Abort();
      };
    } else {
      other = std::thread([&] {
        // Waits up to five seconds (500 × 10 ms) for Connect to be under way, then a little longer
        // so the abort lands inside the wait.
        for (int i = 0; i < 500 && !c.client.Busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.client.Abort();
      });
    }
    EXPECT_FALSE(c.client.Connect());
    if (other.joinable()) other.join();
    // Both paths end with the same 426 abort message.
    EXPECT_EQ(c.client.ErrorMessage(), "426 Operation aborted.");
    EXPECT_FALSE(c.client.Connected());
    if (fromPump) {
      EXPECT_EQ(busyMessage, "FTP component busy");
    }
  }
}

TEST(FtpClientScripted, MultiThreadedClientDoesNotPumpTheApplicationLoop) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Pause(300);
    s.Login();
    s.Expect();
  });
  ScriptedClient c(server);
  int pumps = 0;
  c.client.OnPumpMessages = [&](TFtpClient&) { ++pumps; };
  // With MultiThreaded set, OnPumpMessages is never called, even across the 300 ms wait for the
  // banner.
  c.client.MultiThreaded = true;
  ASSERT_TRUE(c.client.Connect()) << c.client.ErrorMessage();
  EXPECT_EQ(pumps, 0);
}

TEST(FtpClientScripted, ServerClosingAnIdleSessionIsSeenAsDisconnected) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Send("421 idle too long\r\n");
  }); // the script ends: the connection closes
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  server.Join();
  // Polls Connected for up to two seconds (100 × 20 ms), since the close is noticed only some time
  // after it happens.
  bool connected = true;
  for (int i = 0; i < 100 && connected; ++i) {
    connected = c.client.Connected();
    if (connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(connected);
  EXPECT_TRUE(Contains(c.display, "< 421 idle too long"));
  EXPECT_EQ(c.client.State(), TFtpState::ftpNotConnected);
}

TEST(FtpClientScripted, PasswordCommandIsMaskedForHandlersAndDisplay) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Expect();
    s.Send("200 ok\r\n");
  });
  ScriptedClient c(server);
  std::vector<std::string> commands;
  // Handlers see each command as the client reports it.
  c.client.OnCommand = [&](TFtpClient&, std::string& Cmd) { commands.push_back(Cmd); };
  ASSERT_TRUE(c.client.Connect());
  c.client.LocalFileName = "pass typed-by-hand";
  EXPECT_TRUE(c.client.Quote());
  // USER is shown as is, but both the login PASS and the hand-typed lowercase pass become twelve
  // stars, although the real texts are 14 and 13 characters long.
  EXPECT_EQ(commands, (std::vector<std::string>{"USER u", "PASS ************", "PASS ************"}));
  EXPECT_TRUE(Contains(c.display, "> PASS ************"));
  for (const auto& line : c.display) {
    EXPECT_EQ(line.find("pw-never-shown"), std::string::npos) << line;
    EXPECT_EQ(line.find("typed-by-hand"), std::string::npos) << line;
  }
  server.Join();
  // The server still receives the real password and the hand-typed text unmasked.
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER u", "PASS pw-never-shown", "pass typed-by-hand"}));
}

// Sends a passive-mode data port announcement for the next transfer.
int AnnouncePassivePort(ScriptedFtpServer::Session& s) {
  s.Expect(); // PASV
  int port = s.ListenData();
  s.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
         ")\r\n");
  return port;
}

TEST(FtpClientScripted, PreliminaryRepliesAreFollowedByTheFinalOne) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    AnnouncePassivePort(s);
    s.Expect(); // LIST
    s.Send("150 opening\r\n");
    s.AcceptData();
    s.SendData("listing\r\n");
    s.CloseData();
    // 125 after the data is another preliminary reply; Dir must keep waiting for the 226 that
    // follows 200 ms later.
    s.Send("125 again\r\n");
    s.Pause(200); // the final reply comes late
    s.Send("226 done\r\n");
    s.Expect(); // NOOP
    s.Send("200 noop\r\n");
    s.Expect(); // DELE
    // 150 and 250 arrive in one write; Dele must take the final 250 as its result.
    s.Send("150 working\r\n250 deleted\r\n");
  });
  TempDir local;
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  c.client.Passive = true;
  c.client.LocalFileName = local / "listing";
  EXPECT_TRUE(c.client.Dir()) << c.client.ErrorMessage();
  EXPECT_EQ(c.client.LastResponse(), "226 done");
  EXPECT_EQ(ReadHostFile(local / "listing"), "listing\r\n");
  c.client.LocalFileName = "NOOP";
  EXPECT_TRUE(c.client.Quote());
  EXPECT_EQ(c.client.LastResponse(), "200 noop"); // its own reply, not a stale one
  c.client.HostFileName = "f";
  EXPECT_TRUE(c.client.Dele()) << c.client.ErrorMessage();
  EXPECT_EQ(c.client.LastResponse(), "250 deleted");
}

// A reply without a code the client can place leaves the exchange out of
// step: the control connection is ended rather than a later reply taken for
// the answer to the next command.
TEST(FtpClientScripted, AReplyThatCannotBePlacedEndsTheControlConnection) {
  // Two replies that cannot be placed: text with no code, and the code 600.
  for (const std::string reply : {"hello there", "600 beyond the codes"}) {
    SCOPED_TRACE(reply);
    ScriptedFtpServer server([reply](ScriptedFtpServer::Session& s) {
      s.Login();
      s.Expect();
      s.Send(reply + "\r\n");
      s.Pause(100);
      // If the client stayed connected, this late 250 could be taken for an answer; it must not
      // be.
      s.Send("250 late\r\n");
      s.Pause(300);
    });
    ScriptedClient c(server);
    ASSERT_TRUE(c.client.Connect());
    c.client.HostFileName = "f";
    EXPECT_FALSE(c.client.Dele());
    EXPECT_EQ(c.client.ErrorMessage(), "500 Unexpected reply: " + reply);
    EXPECT_FALSE(c.client.Connected());
    EXPECT_EQ(c.client.State(), TFtpState::ftpNotConnected);
  }
}

// Downloads go to a temporary file beside the target, which replaces the
// target only when the transfer is complete.
TEST(FtpClientScripted, AFailedDownloadKeepsTheExistingFile) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    // The first download ends with 451 after its data has arrived, the second with 226; both send
    // the same new content.
    for (const char* end : {"451 transfer aborted\r\n", "226 done\r\n"}) {
      AnnouncePassivePort(s);
      s.Expect(); // RETR
      s.Send("150 here it comes\r\n");
      s.AcceptData();
      s.SendData("new content");
      s.CloseData();
      s.Send(end);
    }
    s.Expect();
  });
  TempDir local;
  local.WriteFile("f.txt", "good copy");
  // Left by a download that was killed before this process started; another
  // target's leftover is not this download's to remove.
  local.WriteFile(".f.txt.0BADF00D.part", "half");
  local.WriteFile(".g.txt.0BADF00D.part", "half");
  for (const char* leftover : {".f.txt.0BADF00D.part", ".g.txt.0BADF00D.part"}) {
    // Both leftovers get a timestamp of 1000000000 seconds, long in the past; only the one named
    // for f.txt is removed.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (local / leftover).c_str(), past, 0), 0);
  }
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  c.client.Passive = true;
  c.client.HostFileName = "f.txt";
  c.client.LocalFileName = local / "f.txt";
  EXPECT_FALSE(c.client.Get());
  EXPECT_EQ(c.client.ErrorMessage(), "451 transfer aborted");
  // After the 451 failure, the target still holds its old content, no temporary file for f.txt
  // remains, and g.txt's leftover is untouched.
  EXPECT_EQ(local.ReadFile("f.txt"), "good copy");
  EXPECT_EQ(test::HostListing(local.Path()), (std::vector<std::string>{".g.txt.0BADF00D.part", "f.txt"}));
  ASSERT_TRUE(c.client.Get()) << c.client.ErrorMessage();
  // Only a complete transfer replaces the target, and it leaves no temporary file behind.
  EXPECT_EQ(local.ReadFile("f.txt"), "new content");
  EXPECT_EQ(test::HostListing(local.Path()), (std::vector<std::string>{".g.txt.0BADF00D.part", "f.txt"}));
}

TEST(FtpClientScripted, APasswordEchoedByTheServerIsMasked) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Send("220 hello\r\n");
    s.Expect();
    s.Send("331 password please\r\n");
    s.Expect();
    // The server echoes the password in its reply, so the client must mask it there too.
    s.Send("530-Login incorrect for u\r\n530 with password pw-never-shown\r\n");
  });
  ScriptedClient c(server);
  EXPECT_FALSE(c.client.Connect());
  EXPECT_EQ(c.client.ErrorMessage(), "530 with password ************");
  EXPECT_EQ(c.client.LastResponse(), "530 with password ************");
  EXPECT_TRUE(Contains(c.display, "< 530 with password ************"));
  for (const auto& line : c.display) EXPECT_EQ(line.find("pw-never-shown"), std::string::npos) << line;
}

TEST(FtpClientScripted, LineBreaksInArgumentsAreRefused) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Expect();
    s.Send("250 ok\r\n");
  });
  ScriptedClient c(server);
  ASSERT_TRUE(c.client.Connect());
  // A CR LF in the name would end the command line early and start a second command. Dele refuses
  // it locally with 501 and sends nothing, as the server's received commands show.
  c.client.HostFileName = "x\r\nDELE important";
  EXPECT_FALSE(c.client.Dele());
  EXPECT_EQ(c.client.StatusCode(), 501);
  c.client.HostFileName = "x";
  EXPECT_TRUE(c.client.Dele());
  server.Join();
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER u", "PASS pw-never-shown", "DELE x"}));
}

} // namespace
} // namespace tarnwall
