/*
 * Provides the object-storage gateway the S3 tests run against, set up once per test process and
 * shared by every test. S3Gateway either reads the endpoint from an env file in the folder named
 * by TARNWALL_S3_GATEWAY_DIR, or starts the gateway script in a new temporary folder. The outcome
 * is cached in a global googletest environment, whose TearDown stops a gateway this process
 * started. NewBucket gives each test its own bucket on that endpoint.
 */
#include "devices/s3/S3Gateway.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tarnwall::test {

namespace {

const std::string Script = std::string(TARNWALL_SOURCE_DIR) + "/tests/devices/s3/s3-gateway.sh";

// Splits each line at its first '=', so values may contain '='. Lines without '=' are skipped, a
// later key overwrites an earlier one, and a missing file gives an empty map.
std::map<std::string, std::string> ReadEnvFile(const std::string& Path) {
  std::map<std::string, std::string> values;
  std::ifstream in(Path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Runs the script; its exit status (stderr goes to Log).
int RunScript(const std::string& Command, const std::string& Dir, const std::string& Log) {
  // Stdout is discarded and stderr is appended to Log. The function returns -1 when the shell does
  // not exit normally.
  const std::string line = "bash '" + Script + "' " + Command + " '" + Dir + "' >/dev/null 2>>'" + Log + "'";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TGatewayEnvironment : public ::testing::Environment {
public:
  // Stops only a gateway this process started, under the same lock S3Gateway takes.
  void TearDown() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (started) RunScript("stop", dir, dir + ".log");
    started = false;
  }

  std::mutex mutex;
  bool tried = false;
  bool started = false;
  bool failed = false; // should have started: every test that needs it fails
  std::string dir;
  std::string whyNot;
  s3::TS3Endpoint endpoint;
};

// Registering during static initialization hands ownership to googletest, which calls TearDown
// after all tests have run.
TGatewayEnvironment* const Environment =
    static_cast<TGatewayEnvironment*>(::testing::AddGlobalTestEnvironment(new TGatewayEnvironment));

bool LoadEndpoint(TGatewayEnvironment& E) {
  const auto env = ReadEnvFile(E.dir + "/env");
  // Only S3_ENDPOINT is checked; the other three keys must then be present, since at() throws when
  // a key is absent.
  if (!env.count("S3_ENDPOINT")) return false;
  E.endpoint.Url = env.at("S3_ENDPOINT");
  E.endpoint.AccessKey = env.at("S3_ACCESS_KEY");
  E.endpoint.SecretKey = env.at("S3_SECRET_KEY");
  E.endpoint.Region = env.at("S3_REGION");
  E.endpoint.RetryBaseMilliseconds = 50;
  return true;
}

} // namespace

const s3::TS3Endpoint* S3Gateway(std::string& WhyNot) {
  TGatewayEnvironment& e = *Environment;
  std::lock_guard<std::mutex> lock(e.mutex);
  // Only the first call decides; later calls return the cached endpoint or reason.
  if (!e.tried) {
    e.tried = true;
    if (const char* shared = std::getenv("TARNWALL_S3_GATEWAY_DIR"); shared && *shared) {
      e.dir = shared;
      if (!LoadEndpoint(e)) {
        std::ifstream unavailable(e.dir + "/unavailable");
        std::getline(unavailable, e.whyNot);
        // A shared folder with no env and no reason in its unavailable file counts as a failure,
        // so tests that need the gateway fail instead of skipping.
        e.failed = e.whyNot.empty();
        if (e.failed) e.whyNot = "no object-storage gateway runs in " + e.dir;
      }
    } else {
      char pattern[] = "/tmp/tarnwall-s3gw.XXXXXX";
      if (!mkdtemp(pattern)) {
        e.whyNot = "cannot make a folder for the gateway";
      } else {
        e.dir = std::string(pattern) + "/gw";
        const int rc = RunScript("start", e.dir, std::string(pattern) + "/gw.log");
        // Exit status 3 is recorded as a reason only, without a failure, so tests that need the
        // gateway go without it rather than fail.
        if (rc == 3) {
          e.whyNot = "object-storage gateway cannot run here (its packages are missing; see " + std::string(pattern) +
                     "/gw.log)";
        } else if (rc != 0 || !LoadEndpoint(e)) {
          e.whyNot = "object-storage gateway did not start; see " + std::string(pattern) + "/gw.log";
          e.failed = true;
        } else {
          e.started = true;
        }
      }
    }
  }
  if (!e.whyNot.empty()) {
    // The failure is added again on every call, so each test that needs a gateway which should
    // have started fails on its own.
    if (e.failed) ADD_FAILURE() << e.whyNot;
    WhyNot = e.whyNot;
    return nullptr;
  }
  return &e.endpoint;
}

std::string NewBucket(s3::TS3Client& Client) {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Joins the process id, a counter and the test name, lowercased with other characters turned
  // into '-'. For example, pid 42, counter 0 and test PutHead give "t42-0-puthead".
  std::string name = "t" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
  for (char c : std::string(info ? info->name() : "test")) {
    // Stops adding characters once the name reaches 60.
    if (name.size() >= 60) break;
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                        : '-';
  }
  while (name.back() == '-') name.pop_back();
  Client.CreateBucket(name);
  return name;
}

} // namespace tarnwall::test
