// What a real object-storage server will not do, from a scripted one
// (tests/devices/s3/hostile-s3.py on 127.0.0.1): 503 storms, listings that
// never end, keys that must not be followed, bodies cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "devices/s3/S3Client.h"
#include "devices/s3/S3Destination.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

class THostileServer {
public:
  THostileServer() : log_(dir_ / "requests") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      const std::string script = std::string(TARNWALL_SOURCE_DIR) + "/tests/devices/s3/hostile-s3.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buffer[32];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~THostileServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  s3::TS3Endpoint Endpoint() const {
    s3::TS3Endpoint e;
    e.Url = "http://127.0.0.1:" + std::to_string(port_);
    e.AccessKey = "KEY";
    e.SecretKey = "secret";
    e.RetryBaseMilliseconds = 1;
    e.TimeoutSeconds = 5;
    return e;
  }
  std::string Requests() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Port() const { return port_; }

private:
  test::TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(S3HostileServer, SlowDownIsRetriedWithBackOffUntilTheTriesRunOut) {
  THostileServer server;
  ASSERT_GT(server.Port(), 0);
  s3::TS3Client client(server.Endpoint());
  client.PutObject("storm-3", "k", "data", {});
  EXPECT_EQ(client.Counters().Retries, 3);

  THostileServer storm;
  s3::TS3Client unlucky(storm.Endpoint());
  try {
    unlucky.PutObject("storm-100", "k", "data", {});
    ADD_FAILURE() << "no exception";
  } catch (const s3::ES3Exception& e) {
    EXPECT_EQ(e.HttpStatus, 503);
    EXPECT_EQ(e.Code, "SlowDown");
    EXPECT_NE(e.Message().find("Please reduce your request rate. (after 5 tries)"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(unlucky.Counters().Requests, 5);
}

TEST(S3HostileServer, AListingThatDoesNotAdvanceEndsWithAnError) {
  THostileServer server;
  s3::TS3Client client(server.Endpoint());
  for (const char* bucket : {"endless", "repeat"}) {
    int seen = 0;
    EXPECT_THROW(client.ListObjects(bucket, "p/", "", [&seen](const s3::TS3Object&) { ++seen; }), s3::ES3Exception)
        << bucket;
    EXPECT_LE(seen, 4) << bucket;
  }
}

TEST(S3HostileServer, KeysThatLeaveTheFolderAreNeverListedFollowedOrDeleted) {
  THostileServer server;
  test::TempDir home;
  TS3Destination device("/p", 5);
  device.SetConnection(server.Endpoint(), "hostile");
  std::vector<std::string> messages;
  device.SetOnMessage([&messages](TDestinationDevice&, const std::string& Msg) { messages.push_back(Msg); });
  device.Connect();
  std::vector<std::string> names;
  auto search = device.CreateSearch(ddAllEntries);
  for (search->FindFirst("/p"); !search->Eof(); search->FindNext()) names.push_back(search->GetName());
  EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
  EXPECT_GE(messages.size(), 3u);
  for (const std::string& m : messages) EXPECT_EQ(m.find('\x01'), std::string::npos) << m;

  device.DeleteTree("/p");
  const std::string requests = server.Requests();
  EXPECT_EQ(requests.find("elsewhere"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("DELETE /hostile/up"), std::string::npos) << requests;
}

TEST(S3HostileServer, ABodyCutShortIsResumedOrRefused) {
  THostileServer server;
  s3::TS3Client client(server.Endpoint());
  std::string body;
  client.GetObject("trunc", "obj", [&body](const char* Data, std::size_t Count) {
    body.append(Data, Count);
    return true;
  });
  ASSERT_EQ(body.size(), 1024u);
  for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << i;
  EXPECT_NE(server.Requests().find("GET /trunc/obj"), std::string::npos);

  body.clear();
  EXPECT_THROW(client.GetObject("trunc", "always",
                                [&body](const char* Data, std::size_t Count) {
                                  body.append(Data, Count);
                                  return true;
                                }),
               s3::ES3Exception);
  EXPECT_LT(body.size(), 1024u); // never more than was sent, never a byte twice
}

} // namespace
} // namespace tarnwall
