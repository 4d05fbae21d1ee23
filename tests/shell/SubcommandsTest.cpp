// The sub-commands in child processes: items of each kind made and read back,
// wrong options refused with nothing saved, runs with and without a resident
// instance, status during a run, Ctrl-C, the log, and bash completion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/Usefull.h"
#include "devices/s3/S3Client.h"
#include "devices/s3/S3Gateway.h"
#include "model/MirrorItemList.h"
#include "support/ChildExit.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"

// Passed to posix_spawn, so each child gets the test process's environment as it is at spawn time,
// including variables set with setenv just before a Run.
extern char** environ;

namespace tarnwall {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The program started with Arguments, its output going to files.
class TProgram {
public:
  // The argument vector is the binary path followed by Arguments, ending in nullptr. Each char*
  // points into words, which lives until posix_spawn returns, so the pointers stay valid for the
  // call.
  TProgram(const std::vector<std::string>& Arguments, const std::string& OutFile, const std::string& ErrFile) {
    static const std::string program = TARNWALL_BINARY_DIR "/tarnwall";
    std::vector<std::string> words{program};
    words.insert(words.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads from /dev/null, so a child never waits on the terminal. Output and
    // errors go to files truncated on open, so each child's text holds only its own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When the spawn fails, pid_ is set to -1, which the destructor treats as nothing to kill.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child still running when the object leaves scope, for example after a failed assertion, is
  // killed and reaped so it does not outlive the test.
  ~TProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status; -1 when it has not ended in time.
  int Wait(std::chrono::milliseconds Timeout = 30s) {
    const int status = test::WaitForExit(pid_, Timeout);
    // ended_ is set only when WaitForExit reaped the child (any status of 0 or more). After a
    // timeout (-1), the destructor still kills and reaps it.
    ended_ = status >= 0;
    return status;
  }
  void Signal(int Number) const { ::kill(pid_, Number); }

private:
  pid_t pid_ = -1;
  // Set once the child is reaped, so the destructor does not signal a pid that may since belong to
  // another process.
  bool ended_ = false;
};

// The content of the one file named Name below Root (wherever the backup's
// layout put it), or "" when there is none.
std::string FoundFile(const std::string& Root, const std::string& Name) {
  std::error_code error;
  // An iterator error, such as a missing Root, ends the walk without an exception, so the result
  // is "".
  for (auto it = std::filesystem::recursive_directory_iterator(Root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->path().filename() == Name && it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  return "";
}

// What one finished child left: its status as Wait returns it (-1 on timeout) and the full text of
// its output and error files.
struct TOutcome {
  int Status;
  std::string Out, Err;
};

class SubcommandsTest : public ::testing::Test {
protected:
  TOutcome Run(const std::vector<std::string>& Arguments) {
    // Every Run writes to the same out and err files in dir_, so only one Run can be active at a
    // time. Their text is copied into the result before the next Run truncates them.
    TProgram program(Arguments, dir_ / "out", dir_ / "err");
    const int status = program.Wait();
    return {status, dir_.ReadFile("out"), dir_.ReadFile("err")};
  }
  // A source folder with one file; its host path.
  std::string Source(const std::string& Name) {
    // The file sits one folder down. For example, Source("Docs") writes src-Docs/sub/Docs.txt
    // containing "Docs" and returns the src-Docs path; tests later search for that name and
    // content.
    dir_.WriteFile("src-" + Name + "/sub/" + Name + ".txt", Name);
    return dir_ / ("src-" + Name);
  }
  // Adds a mirror of Name into dst-Name; Extra options follow.
  void Add(const std::string& Name, std::vector<std::string> Extra = {}) {
    // The destination dst-Name is named but not created here, so its existence later shows whether
    // a run wrote there.
    std::vector<std::string> args{"items", "add", Name, "--source", Source(Name), "--dest", dir_ / ("dst-" + Name)};
    args.insert(args.end(), Extra.begin(), Extra.end());
    const TOutcome added = Run(args);
    ASSERT_EQ(added.Status, 0) << added.Err;
  }
  json Json(const std::vector<std::string>& Arguments) {
    const TOutcome outcome = Run(Arguments);
    // A failed command is reported with its error text, but parsing still goes ahead on whatever
    // was printed.
    EXPECT_EQ(outcome.Status, 0) << outcome.Err;
    return json::parse(outcome.Out);
  }
  // The items' stored stream, as the resident instance reads it.
  std::string StoredItems() {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // Gives "" when no Items value exists yet. Otherwise it gives the raw bytes, so tests can
    // search them for secrets or compare two snapshots byte for byte.
    if (!store.ValueExists("Items")) return "";
    TBytes bytes;
    store.ReadValueToStream("Items", bytes);
    return std::string(bytes.begin(), bytes.end());
  }
  std::unique_ptr<TMirrorItemList> StoredList() {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // Decodes the same store into an item list, so tests can check fields in their stored form,
    // such as drive-form paths and the FTP password.
    auto list = std::make_unique<TMirrorItemList>();
    list->ReadFromStore(store, false);
    return list;
  }
  static bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    // Condition is checked before each 50 ms sleep, and true at any check returns true. With the
    // 20 s default and a condition that never holds, about 400 checks run before false.
    while (!Condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  json StatusOf(const std::string& Name) {
    // Asks the program for status each call and returns the entry with that name, or a null json
    // when none is listed, so is_object() tells whether the item appeared.
    const json status = Json({"status", "--json"});
    for (const json& item : status["items"])
      if (item["name"] == Name) return item;
    return nullptr;
  }

  // home_.Path() is where the sftp test writes known_hosts for its child runs.
  test::ScopedHome home_;
  test::TempDir dir_;
};

TEST_F(SubcommandsTest, ItemsOfEachKindAreStoredInDriveFormAndReadBackInHostForm) {
  Add("Docs", {"--exclude", "*.tmp", "--days", "mon,fri", "--every", "6", "--keep", "3", "--delete"});
  // The trailing newline is not part of the password; the stored value checked at the end is
  // s3cret-word without it.
  dir_.WriteFile("password", "s3cret-word\n");
  const TOutcome ftp = Run({"items", "add", "Site", "--source", Source("Site"), "--dest",
                            "ftp://ann@127.0.0.1:2121/backups/site", "--password-file", dir_ / "password", "--zip"});
  ASSERT_EQ(ftp.Status, 0) << ftp.Err;

  const json docs = Json({"items", "show", "Docs", "--json"});
  EXPECT_EQ(docs["copy_type"], "mirror");
  EXPECT_EQ(docs["destination_kind"], "local");
  EXPECT_EQ(docs["destination"], dir_ / "dst-Docs");
  EXPECT_EQ(docs["sources"][0]["folder"], dir_ / "src-Docs");
  EXPECT_EQ(docs["sources"][0]["exclude"], json::array({"*.tmp"}));
  EXPECT_EQ(docs["days"], json::array({"mon", "fri"}));
  EXPECT_EQ(docs["every_hours"], 6);
  EXPECT_EQ(docs["keep"], 3);
  EXPECT_EQ(docs["delete_missing"], true);
  EXPECT_EQ(docs["enabled"], true);
  EXPECT_EQ(docs["last_run"], nullptr);

  const json site = Json({"items", "show", "Site", "--json"});
  EXPECT_EQ(site["copy_type"], "zip");
  EXPECT_EQ(site["destination_kind"], "FTP");
  // The FTP destination comes back with a trailing slash added to the address given at add time.
  EXPECT_EQ(site["destination"], "ftp://ann@127.0.0.1:2121/backups/site/");
  EXPECT_EQ(site["ftp"]["user"], "ann");
  EXPECT_EQ(site["ftp"]["port"], 2121);
  EXPECT_EQ(site["ftp"]["password_set"], true);

  // The list, the table and the text name both; the password is in none.
  const json all = Json({"items", "--json"});
  ASSERT_EQ(all.size(), 2u);
  // Items list in the order they were added, so Site is second.
  EXPECT_EQ(all[1]["name"], "Site");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"items"}, {"items", "show", "Site"}, {"items", "--json"}}) {
    const TOutcome shown = Run(args);
    EXPECT_EQ(shown.Out.find("s3cret"), std::string::npos);
    EXPECT_NE(shown.Out.find("Site"), std::string::npos);
  }
  // The text form spells --days mon,fri --every 6 as "Mon, Fri every 6 h".
  EXPECT_NE(Run({"items", "show", "Docs"}).Out.find("Mon, Fri every 6 h"), std::string::npos);

  // Stored as the windows store them: drive form, the password for the run.
  auto stored = StoredList();
  const TMirrorItem* storedDocs = stored->FindByName("Docs");
  ASSERT_NE(storedDocs, nullptr);
  EXPECT_EQ(storedDocs->DestinationPath().rfind("C:\\", 0), 0u) << storedDocs->DestinationPath();
  EXPECT_EQ(storedDocs->Rules().Items(0)->SourceDirectory.rfind("C:\\", 0), 0u);
  const TMirrorItem* storedSite = stored->FindByName("Site");
  ASSERT_NE(storedSite, nullptr);
  EXPECT_TRUE(storedSite->IsFTPItem);
  EXPECT_EQ(storedSite->FTPOptions().Password, "s3cret-word");
  EXPECT_EQ(storedSite->FTPOptions().ServerAddr, "127.0.0.1");
}

TEST_F(SubcommandsTest, AnSftpItemMadeFromTheCommandLineRunsAndRestores) {
  // The test starts its own server, so it is skipped where no sshd is found.
  if (!test::SshdInstalled()) GTEST_SKIP() << "sshd is not installed";
  test::SshdServer server;
  // Written before any command runs, so the item's runs find the server's key line in known_hosts
  // under home_.
  std::ofstream(home_.Path() + "/known_hosts") << server.KnownHostsLine() << "\n";
  const std::string address =
      "sftp://" + test::SshdServer::User() + "@127.0.0.1:" + std::to_string(server.Port()) + server.Root() + "/site";
  const TOutcome added = Run({"items", "add", "Site", "--source", Source("Site"), "--dest", address, "--identity",
                              server.IdentityFile(), "--keep", "2"});
  ASSERT_EQ(added.Status, 0) << added.Err;
  const json shown = Json({"items", "show", "Site", "--json"});
  EXPECT_EQ(shown["destination"], address) << shown.dump();
  EXPECT_EQ(shown["sftp"]["identity"], server.IdentityFile());

  // A key file that is not there, or a password in the address, is refused and nothing is saved.
  EXPECT_EQ(Run({"items", "edit", "Site", "--identity", dir_ / "missing-key"}).Status, 2);
  EXPECT_EQ(Run({"items", "add", "Other", "--source", Source("Other"), "--dest", "sftp://ann:pw@127.0.0.1/x"}).Status,
            2);
  EXPECT_EQ(Json({"items", "show", "Site", "--json"})["sftp"]["identity"], server.IdentityFile());

  const TOutcome ran = Run({"run", "Site"});
  // On failure, the error log is added to the message to show why the run failed.
  ASSERT_EQ(ran.Status, 0) << ran.Err << Run({"log", "--errors"}).Out;
  EXPECT_EQ(FoundFile(server.Root() + "/site", "Site.txt"), "Site");
  // The found file proves the content came back from the server into the target folder.
  const TOutcome restored = Run({"--restore", "Site", "--to", dir_ / "back"});
  ASSERT_EQ(restored.Status, 0) << restored.Out << restored.Err;
  EXPECT_EQ(FoundFile(dir_ / "back", "Site.txt"), "Site");
}

TEST_F(SubcommandsTest, AnEncryptedZipItemMadeFromTheCommandLineRunsAndRestoresWithItsPasswordFile) {
  dir_.WriteFile("password", "cl-secret-7\n");
  // Readable by the owner only. open-password also has group read, and the first refusal below
  // shows that such a file is rejected.
  std::filesystem::permissions(dir_ / "password", std::filesystem::perms::owner_read);
  dir_.WriteFile("open-password", "cl-secret-7\n");
  std::filesystem::permissions(dir_ / "open-password",
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  const std::string source = Source("Vault");
  struct Refusal {
    std::vector<std::string> extra;
    std::string option;
  };
  // Each case names the option the error text must mention: a group-readable password file,
  // encryption without --zip, --zip --encrypt with no password file, and a password file without
  // --encrypt.
  const Refusal refusals[] = {
      {{"--zip", "--encrypt", "--password-file", dir_ / "open-password"}, "--password-file"},
      {{"--encrypt", "--password-file", dir_ / "password"}, "--password-file"},
      {{"--zip", "--encrypt"}, "--encrypt"},
      {{"--zip", "--password-file", dir_ / "password"}, "--password-file"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{"items", "add", "Vault", "--source", source, "--dest", dir_ / "vault"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const TOutcome refused = Run(args);
    EXPECT_EQ(refused.Status, 2) << r.option;
    EXPECT_NE(refused.Err.find(r.option), std::string::npos) << refused.Err;
  }
  // Status 2 from show proves that none of the refused adds saved an item.
  EXPECT_EQ(Run({"items", "show", "Vault"}).Status, 2);

  const TOutcome added = Run({"items", "add", "Vault", "--source", source, "--dest", dir_ / "vault/", "--zip",
                              "--encrypt", "--password-file", dir_ / "password"});
  ASSERT_EQ(added.Status, 0) << added.Err;
  EXPECT_EQ(Json({"items", "show", "Vault", "--json"})["encrypted"], true);
  // The password must not appear anywhere in the stored bytes.
  EXPECT_EQ(StoredItems().find("cl-secret-7"), std::string::npos);
  const TOutcome ran = Run({"run", "Vault"});
  ASSERT_EQ(ran.Status, 0) << ran.Err << Run({"log", "--errors"}).Out;
  // The same password file is needed again to restore; files land under back/sub as they were in
  // the source.
  const TOutcome restored = Run({"--restore", "Vault", "--to", dir_ / "back", "--password-file", dir_ / "password"});
  ASSERT_EQ(restored.Status, 0) << restored.Out << restored.Err;
  EXPECT_EQ(dir_.ReadFile("back/sub/Vault.txt"), "Vault");
}

TEST_F(SubcommandsTest, AnObjectStorageItemMadeFromTheCommandLineRunsAndRestoresWithKeysFromTheEnvironment) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  const std::string url = "s3://" + bucket + "/site";
  // No endpoint, or an endpoint that is no URL: refused, nothing saved.
  EXPECT_EQ(Run({"items", "add", "Cloud", "--source", Source("Cloud"), "--dest", url}).Status, 2);
  const TOutcome badEndpoint =
      Run({"items", "add", "Cloud", "--source", Source("Cloud"), "--dest", url, "--endpoint", "ftp://x"});
  EXPECT_EQ(badEndpoint.Status, 2);
  EXPECT_NE(badEndpoint.Err.find("--endpoint"), std::string::npos) << badEndpoint.Err;
  EXPECT_EQ(Run({"items", "show", "Cloud"}).Status, 2);

  const TOutcome added =
      Run({"items", "add", "Cloud", "--source", Source("Cloud"), "--dest", url, "--endpoint", endpoint.Url});
  ASSERT_EQ(added.Status, 0) << added.Err;
  const json shown = Json({"items", "show", "Cloud", "--json"});
  EXPECT_EQ(shown["destination_kind"], "S3");
  EXPECT_EQ(shown["s3"]["keys"], "environment");
  EXPECT_EQ(shown["s3"]["endpoint"], endpoint.Url);

  ::setenv("AWS_ACCESS_KEY_ID", endpoint.AccessKey.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", endpoint.SecretKey.c_str(), 1);
  const TOutcome ran = Run({"run", "Cloud"});
  const TOutcome restored = Run({"--restore", "Cloud", "--to", dir_ / "back"});
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // Results are checked only after unsetenv, so a failed assertion cannot leave the keys in the
  // test process's environment.
  ASSERT_EQ(ran.Status, 0) << ran.Err << Run({"log", "--errors"}).Out;
  // The secret must not have been copied into the stored items by the run.
  EXPECT_EQ(StoredItems().find(endpoint.SecretKey), std::string::npos);
  ASSERT_EQ(restored.Status, 0) << restored.Out << restored.Err;
  EXPECT_EQ(FoundFile(dir_ / "back", "Cloud.txt"), "Cloud");
}

TEST_F(SubcommandsTest, ChangesRenameDisableAndRemoveAreStored) {
  Add("Docs");
  // Edit, disable and rename come in that order, so the disabled state must carry over to the new
  // name Papers.
  EXPECT_EQ(Run({"items", "edit", "Docs", "--zip", "--keep", "2"}).Status, 0);
  EXPECT_EQ(Run({"items", "disable", "Docs"}).Status, 0);
  EXPECT_EQ(Run({"items", "rename", "Docs", "Papers"}).Status, 0);
  json papers = Json({"items", "show", "Papers", "--json"});
  EXPECT_EQ(papers["copy_type"], "zip");
  EXPECT_EQ(papers["keep"], 2);
  EXPECT_EQ(papers["enabled"], false) << "the switch follows the item's new name";
  // A disabled item has no next run.
  EXPECT_EQ(papers["next_run"], nullptr);
  EXPECT_EQ(Run({"items", "enable", "Papers"}).Status, 0);
  EXPECT_EQ(Json({"items", "show", "Papers", "--json"})["enabled"], true);
  EXPECT_EQ(Run({"items", "remove", "Papers"}).Status, 0);
  // After remove, the item list is an empty JSON array.
  EXPECT_EQ(Json({"items", "--json"}).size(), 0u);
  EXPECT_EQ(Run({"items", "show", "Papers"}).Status, 2);
}

TEST_F(SubcommandsTest, AWrongOptionOrValueEndsWithTwoNamesTheOptionAndSavesNothing) {
  Add("Docs", {"--delete"});
  // Snapshot of the stored bytes, compared at the end to show that no refused command changed
  // anything.
  const std::string before = StoredItems();
  dir_.WriteFile("password", "pw\n");
  const std::string src = Source("New");
  struct TCase {
    std::vector<std::string> Extra; // after "items add New --source SRC"
    std::string Named;
  };
  // Each case must end with status 2, and its error text must contain the named option. For
  // example, --every 0 names --every and --keep many names --keep.
  const std::vector<TCase> cases{
      {{"--dest", dir_ / "d", "--keep", "many"}, "--keep"},
      {{"--dest", dir_ / "d", "--days", "mon,someday"}, "--days"},
      {{"--dest", dir_ / "d", "--every", "0"}, "--every"},
      {{"--dest", dir_ / "d", "--bogus"}, "--bogus"},
      {{"--dest", dir_ / "d", "--password-file", dir_ / "password"}, "--password-file"},
      {{"--dest", "gopher://host/x"}, "--dest"},
      {{"--dest", "ftp://ann:pw@host/x"}, "--dest"},
      {{"--dest", "ftp://ann@host/x", "--password-file", dir_ / "missing"}, "--password-file"},
      {{"--dest", dir_ / "d", "--source", dir_ / "no-such-folder"}, "--source"},
      {{"--dest", dir_ / "d", "--before", dir_ / "no-such-program"}, "--before"},
      // Another item deletes in that folder: the editor's Validate code.
      {{"--dest", dir_ / "dst-Docs", "--delete"}, "--delete"},
      {{"--dest", dir_ / "dst-New", "--zip", "--mirror"}, "--zip"},
  };
  // Every case reuses the name New, so an accidental save would make later cases fail on a taken
  // name rather than on their own option.
  for (const TCase& c : cases) {
    std::vector<std::string> args{"items", "add", "New", "--source", src};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const TOutcome refused = Run(args);
    EXPECT_EQ(refused.Status, 2) << c.Named;
    EXPECT_NE(refused.Err.find(c.Named), std::string::npos) << refused.Err;
  }
  // Names: taken (in any case), and an item that does not exist.
  EXPECT_EQ(Run({"items", "add", "docs", "--source", src, "--dest", dir_ / "x"}).Status, 2);
  EXPECT_EQ(Run({"items", "edit", "Nothing", "--keep", "2"}).Status, 2);
  // A keep count of 0 is refused on edit as well as on add.
  EXPECT_EQ(Run({"items", "edit", "Docs", "--keep", "0"}).Status, 2);
  EXPECT_EQ(StoredItems(), before);
  // d is the destination of the first cases; a refused add must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d")) << "a refused item leaves no folder behind";
}

TEST_F(SubcommandsTest, HelpOfEachSubcommandNamesItsOptions) {
  const TOutcome add = Run({"items", "add", "--help"});
  EXPECT_EQ(add.Status, 0);
  for (const char* option : {"--source", "--dest", "--password-file", "--on-change", "ftp://"})
    EXPECT_NE(add.Out.find(option), std::string::npos) << option;
  const TOutcome log = Run({"log", "--help"});
  EXPECT_EQ(log.Status, 0);
  EXPECT_NE(log.Out.find("--errors"), std::string::npos);
}

TEST_F(SubcommandsTest, RunWithoutAResidentRunsTheNamedItemsAndEndsWithTheWorstResult) {
  Add("A");
  Add("B");
  Add("Other");
  // Only A and B are named; Other is left alone.
  EXPECT_EQ(Run({"run", "A", "B"}).Status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "dst-A"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "dst-B"));
  EXPECT_EQ(Json({"items", "show", "B", "--json"})["last_run"]["result"], "completed");
  EXPECT_EQ(Json({"items", "show", "Other", "--json"})["last_run"], nullptr) << "only what was named runs";
  // A has exactly one backup, numbered 1, holding the single source file.
  const json backups = Json({"--list-backups", "A", "--json"});
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["number"], 1);
  EXPECT_EQ(backups[0]["files"], 1);
  EXPECT_TRUE(backups[0]["date"].is_string());

  // Removing B's source makes the next run fail for B only.
  std::filesystem::remove_all(dir_ / "src-B");
  const TOutcome failed = Run({"run", "A", "B"});
  // Status 2 even though A completed: the worst item's result decides the status.
  EXPECT_EQ(failed.Status, 2);
  EXPECT_NE(failed.Err.find("B ended in error"), std::string::npos) << failed.Err;
  EXPECT_TRUE(failed.Out.empty()) << "quiet when not on a terminal: " << failed.Out;
  EXPECT_EQ(Json({"items", "show", "A", "--json"})["last_run"]["result"], "completed");

  // The log: only B's failed run with --errors, A's runs with --item.
  const std::string errors = Run({"log", "--errors"}).Out;
  EXPECT_NE(errors.find("B was terminated"), std::string::npos) << errors;
  // An entry for A would start after a newline; none may appear in the errors-only log.
  EXPECT_EQ(errors.find("\nA"), std::string::npos);
  EXPECT_NE(errors.find("does not exist"), std::string::npos) << errors;
  const json runsOfA = Json({"log", "--item", "A", "--json"});
  // A has two entries, one from each run command above, and the first entry's text starts with the
  // item name.
  ASSERT_EQ(runsOfA.size(), 2u);
  EXPECT_EQ(runsOfA[0]["text"].get<std::string>().rfind("A", 0), 0u);
  // --since takes a YYYY-MM-DD date. A date far in the future gives no entries, and a word like
  // yesterday is refused with status 2.
  EXPECT_EQ(Json({"log", "--since", "2999-01-01", "--json"}).size(), 0u);
  EXPECT_EQ(Run({"log", "--since", "yesterday"}).Status, 2);
}

TEST_F(SubcommandsTest, ResidentInstanceTakesChangesAndRunsAndKeepsThemWhenItCloses) {
  Add("A");
  // Left running until the SIGTERM below; it writes to its own files, so Run's out and err files
  // stay free for the commands.
  TProgram resident({"--headless"}, dir_ / "resident.out", dir_ / "resident.err");
  // Handed over once it listens; until then the commands wait for it.
  Add("B");
  EXPECT_EQ(Run({"items", "edit", "A", "--keep", "4"}).Status, 0);
  // On failure, the message shows the err file left by this run command.
  EXPECT_EQ(Run({"run", "A", "B"}).Status, 0) << dir_.ReadFile("err");
  EXPECT_EQ(Json({"items", "show", "B", "--json"})["last_run"]["result"], "completed");
  EXPECT_EQ(Json({"items", "show", "A", "--json"})["keep"], 4);
  // A refused change is refused there too, naming the option.
  const TOutcome refused = Run({"items", "edit", "A", "--days", "someday"});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_NE(refused.Err.find("--days"), std::string::npos);

  // SIGTERM asks the resident to close; it must end with status 0.
  resident.Signal(SIGTERM);
  ASSERT_EQ(resident.Wait(), 0) << dir_.ReadFile("resident.err");
  // The instance saved what it held: the command's item and its change.
  auto stored = StoredList();
  ASSERT_NE(stored->FindByName("B"), nullptr);
  EXPECT_EQ(stored->FindByName("A")->KeepNOlderBackups, 4);
  EXPECT_GT(stored->FindByName("B")->LastExecuted, 0);
}

TEST_F(SubcommandsTest, StatusDuringARunShowsItAndCtrlCStopsIt) {
  // The program run before the backup keeps the item running meanwhile.
  Add("Slow", {"--before", "/bin/sleep 2"});
  // Started directly rather than through Run, so the test can query status and send a signal while
  // it runs. Its output goes to run.out and run.err.
  TProgram run({"run", "Slow"}, dir_ / "run.out", dir_ / "run.err");
  // Polls status until Slow reports running. A null result, meaning the item is not yet listed,
  // counts as not yet.
  ASSERT_TRUE(WaitFor([&] {
    const json slow = StatusOf("Slow");
    return slow.is_object() && slow["running"] == true;
  })) << dir_.ReadFile("run.err");
  const std::string text = Run({"status"}).Out;
  // The text table puts two spaces between the name and its state.
  EXPECT_NE(text.find("Slow  running"), std::string::npos) << text;

  // SIGINT is what Ctrl-C sends. The run must end with 2, log the termination, and record no last
  // run.
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 2) << "a stopped run is no completed one";
  EXPECT_NE(Run({"log", "--item", "Slow"}).Out.find("Execution of Slow was terminated"), std::string::npos);
  EXPECT_EQ(Json({"items", "show", "Slow", "--json"})["last_run"], nullptr);
}

TEST_F(SubcommandsTest, BashCompletesItemNamesAndOptions) {
  Add("Documents");
  Add("Music");
  const TOutcome script = Run({"completion", "bash"});
  ASSERT_EQ(script.Status, 0);
  dir_.WriteFile("completion.bash", script.Out);
  const std::string program = TARNWALL_BINARY_DIR "/tarnwall";
  // Writes a script that sources the completion, sets COMP_WORDS to the program path followed by
  // Words and COMP_CWORD to the index of the word being completed, calls _tarnwall, and prints
  // each reply on its own line.
  auto complete = [&](const std::string& Words, int Current) {
    dir_.WriteFile("try.sh", "source '" + dir_ / "completion.bash" + "'\nCOMP_WORDS=('" + program + "' " + Words +
                                 ")\nCOMP_CWORD=" + std::to_string(Current) +
                                 "\n_tarnwall\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const int status = std::system(("bash '" + dir_ / "try.sh" + "' > '" + dir_ / "completed" + "' 2>&1").c_str());
    EXPECT_EQ(status, 0);
    return dir_.ReadFile("completed");
  };
  // Index 2 is "Do" in "program run Do"; of the two items, only Documents starts with it.
  EXPECT_EQ(complete("run Do", 2), "Documents\n");
  EXPECT_EQ(complete("items show M", 3), "Music\n");
  EXPECT_EQ(complete("log --item D", 3), "Documents\n");
  // Completion works on the last day of a comma list, keeping mon, and expands tu to tue.
  EXPECT_EQ(complete("items add X --days mon,tu", 5), "mon,tue\n");
  EXPECT_NE(complete("items add X --pass", 4).find("--password-file"), std::string::npos);
}

} // namespace
} // namespace tarnwall
