// The program in child processes: its command line, -check from start to end
// with its exit status and what it leaves behind, and two instances on one
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "files/ScannerTestSupport.h"
#include "model/MirrorItemList.h"
#include "platform/SingleInstance.h"
#include "support/ChildExit.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"
#include "system/AppLogger.h"

namespace tarnwall {
namespace {

using namespace std::chrono_literals;

// Runs the built program in a forked child with its own home and config folders, standard input
// from /dev/null and its output in files. The destructor kills and reaps any child that Wait has
// not seen end, so a failed assertion leaves no process behind.
class TChild {
public:
  // RunAs: a user ID to run as (0: as this process).
  TChild(std::vector<std::string> Args, const std::string& Home, const std::string& Config, const std::string& Err,
         const std::string& Out = "/dev/null", uid_t RunAs = 0) {
    // In the child nothing below returns: execv replaces the process, or _exit(127) ends it, so
    // the test's own code never goes on in the child.
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group is set before the user because, once setuid has dropped root, setgid is no
      // longer allowed. Exit status 126 marks a failed switch.
      if (RunAs != 0 && (::setgid(RunAs) != 0 || ::setuid(RunAs) != 0)) ::_exit(126);
      ::setenv("TARNWALL_HOME", Home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
      // These files are opened before dup2 so that descriptors 0, 1 and 2 end up on /dev/null, the
      // output file and the error file, which the tests read back.
      const int err = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // argv needs non-const char pointers; they point into program and into the Args copies,
      // which stay alive until execv.
      static std::string program = TARNWALL_BINARY_DIR "/tarnwall";
      std::vector<char*> argv{program.data()};
      for (std::string& a : Args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~TChild() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 (the child is killed) when it has not ended in time.
  int Wait(std::chrono::milliseconds Timeout) {
    // ended_ is set only on a real exit status. After a timeout the destructor still kills and
    // reaps the child.
    const int status = test::WaitForExit(pid_, Timeout);
    ended_ = status >= 0;
    return status;
  }
  void Signal(int Number) { ::kill(pid_, Number); }
  pid_t Pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Each test gets its own home folder (through ScopedHome), a temp folder for sources,
// destinations, config and output files, and an item list that is written to the store before a
// child starts.
class ProgramTest : public ::testing::Test {
protected:
  TChild Start(std::vector<std::string> Args, const std::string& ErrName = "stderr") {
    // Standard output always goes to dir_/stdout. Standard error goes to a file named per child,
    // so several children's messages stay apart.
    return TChild(std::move(Args), home_.Path(), dir_ / "config", dir_ / ErrName, dir_ / "stdout");
  }

  // A mirror of src-Name into dst-Name, not due by its schedule.
  void AddItem(const std::string& Name, const std::function<void(TMirrorItem&)>& Change = {}) {
    TMirrorItem& item = *items_.Add();
    item.Name = Name;
    dir_.WriteFile("src-" + Name + "/sub/file.txt", Name);
    // Paths are stored in drive form through WinPath, with a trailing backslash for folders.
    item.SetDestinationPath(test::WinPath(dir_ / ("dst-" + Name)) + "\\");
    TRuleCollection rules;
    TRule* rule = rules.Add();
    rule->SourceDirectory = test::WinPath(dir_ / ("src-" + Name)) + "\\";
    // The rule's source folder holds sub/file.txt; the tests read its copy back under dst-Name.
    rule->RuleItems().Add();
    item.SetRules(rules);
    item.RebuildCommonPrefixes();
    item.DirectoryReplication = tdtIntelligent;
    item.NextExecution = 80000; // far ahead
    // Change runs last, so it can override any setting above.
    if (Change) Change(item);
  }
  void StoreItems() {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // The whole list is written each time, so items added in earlier loop passes stay stored.
    items_.WriteToStore(store, false, "");
  }
  void StoreConfiguration(const std::function<void(TConfiguration&)>& Change) {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    TConfiguration config;
    Change(config);
    WriteConfiguration(store, &config);
  }
  std::unique_ptr<TMirrorItemList> StoredItems() {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    auto stored = std::make_unique<TMirrorItemList>();
    stored->ReadFromStore(store, false);
    return stored;
  }
  // The search resumes one past each match, so overlapping matches count: Count("aaa", "aa") is 2.
  static int Count(const std::string& Text, const std::string& What) {
    int n = 0;
    for (std::size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + 1)) ++n;
    return n;
  }
  // Connects to the abstract Unix socket of a running instance. sun_path starts with the zero byte
  // left by addr{}, the name follows, and the length counts only the family, that byte and the
  // name, with no terminator. A connect that succeeds means an instance is listening.
  bool Listening() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = platform::InstanceSocketName(home_.Path());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                              static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())) == 0;
    ::close(fd);
    return ok;
  }
  // Polls the condition every 20 ms until it holds, or gives false once the timeout has passed.
  bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Reads a child's standard error file, where the program writes its per-item result lines.
  std::string Err(const std::string& Name = "stderr") { return dir_.ReadFile(Name); }

  test::ScopedHome home_;
  test::TempDir dir_;
  TMirrorItemList items_;
};

TEST_F(ProgramTest, CheckForceRunsEveryItemThenSavesAndExitsWithTheWorstResult) {
  struct Case {
    const char* Name;
    std::function<void(TMirrorItem&)> Change;
    int Status;
  } cases[] = {
      {"Fine", {}, 0},
      {"Warned",
       [](TMirrorItem& Item) {
         Item.Options().BeforeProg = "/no/such/program"; // a copy error: the run goes on with warnings
       },
       1},
      {"Broken", [](TMirrorItem& Item) { Item.SetDestinationPath("Q:\\nowhere\\"); }, 2},
  };
  // Items build up: each pass adds one item and stores all of them, and -FORCE runs them all. The
  // status is the worst result over every stored item, which is why the cases go from best to
  // worst.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AddItem(c.Name, c.Change);
    StoreItems();
    TChild child = Start({"-check", "-FORCE"});
    EXPECT_EQ(child.Wait(60s), c.Status) << Err();

    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // The configuration is saved on exit even though the test stored none before.
    EXPECT_TRUE(store.ValueExists("Configuration"));
    TMirrorItemList stored;
    stored.ReadFromStore(store, false);
    TMirrorItem* item = stored.FindByName(c.Name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->LastExecutionState, c.Status == 0 ? stCompleted : c.Status == 1 ? stWarning : stError);
    EXPECT_FALSE(item->Options().Forced) << "the forced run was recorded";

    TAppLogger log;
    log.LoadFromFile(home_.Path() + "/QZ-Log.Log");
    std::ostringstream text;
    log.DumpToStream(text);
    // A completed or warned run logs "Name," and a broken one logs that its execution was
    // terminated.
    EXPECT_NE(text.str().find(c.Status == 2 ? "Execution of " + std::string(c.Name) + " was terminated"
                                            : std::string(c.Name) + ","),
              std::string::npos)
        << text.str();
  }
  // Earlier items ran again in the later passes (-force) and stayed fine.
  EXPECT_EQ(dir_.ReadFile("dst-Fine/sub/file.txt"), "Fine");
}

TEST_F(ProgramTest, VersionHelpAndWrongArgumentsStartNothing) {
  struct {
    std::vector<std::string> Args;
    int Status;
    const char* Out; // on standard output
    const char* Err; // on standard error
  } cases[] = {
      {{"--version"}, 0, "tarnwall " TARNWALL_VERSION "\n", ""},
      {{"--help"}, 0, "Usage: tarnwall", ""},
      {{"-chekc"}, 2, "", "tarnwall: unknown option '-chekc'\n\nUsage: tarnwall"},
      {{"-check", "now"}, 2, "", "tarnwall: unexpected argument 'now'"},
      {{"--headless", "--"}, 2, "", "tarnwall: unknown option '--'"},
  };
  // Out and Err are prefixes, and rfind at 0 checks only the start of each stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    TChild child = Start(c.Args);
    EXPECT_EQ(child.Wait(10s), c.Status);
    const std::string out = dir_.ReadFile("stdout");
    EXPECT_EQ(out.rfind(c.Out, 0), 0u) << out;
    const std::string err = Err();
    EXPECT_EQ(err.rfind(c.Err, 0), 0u) << err;
    // Each refusal is followed by the usage, which lists -runitem.
    if (c.Status == 2) {
      EXPECT_NE(err.find("-runitem PREFIX..."), std::string::npos) << "the usage follows";
    }
  }
  // The home folder stays empty, so no instance, log or store was started.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path())) << "no instance ran";
}

// Six items, one run at a time: each waits for a free place and the check
// waits for all of them; the worst run (the last) sets the status.
TEST_F(ProgramTest, CheckRunsQueuedItemsBeforeItCloses) {
  StoreConfiguration([](TConfiguration& Config) { Config.MaxConcurrentThreads = 1; });
  AddItem("One");
  AddItem("Two", [](TMirrorItem& Item) { Item.Options().BeforeProg = "/no/such/program"; });
  for (const char* name : {"Three", "Four", "Five"}) AddItem(name);
  AddItem("Six", [](TMirrorItem& Item) { Item.SetDestinationPath("Q:\\nowhere\\"); });
  StoreItems();
  TChild child = Start({"-check", "-force"});
  EXPECT_EQ(child.Wait(120s), 2) << Err();
  // With one run at a time the runs follow one another, so the result lines come in item order.
  EXPECT_EQ(Err(), "One: completed\nTwo: completed with warnings\nThree: completed\nFour: completed\n"
                   "Five: completed\nSix: ended in error\n");
  const auto stored = StoredItems();
  EXPECT_EQ(stored->FindByName("Two")->LastExecutionState, stWarning);
  EXPECT_EQ(stored->FindByName("Five")->LastExecutionState, stCompleted);
  EXPECT_EQ(stored->FindByName("Six")->LastExecutionState, stError);
}

// Nothing due: the check closes after its first look at the items, on a
// fresh folder too (nothing stored yet), and saves what a close saves.
TEST_F(ProgramTest, CheckWithNothingDueClosesAtOnce) {
  struct {
    const char* Name;
    bool Item;
    std::vector<std::string> Args;
  } cases[] = {
      {"fresh", false, {"-check"}}, {"fresh forced", false, {"-check", "-force"}}, {"not due", true, {"-check"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The home folder is fresh on each pass, so the first two cases find nothing stored at all.
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    if (c.Item) {
      AddItem("Later");
      StoreItems();
    }
    const auto start = std::chrono::steady_clock::now();
    TChild child = Start(c.Args);
    EXPECT_EQ(child.Wait(30s), 0) << Err();
    const auto took = std::chrono::steady_clock::now() - start;
    // The old end waited for the housekeeping tick after three manager
    // ticks (five seconds); the bound leaves room for a busy machine.
    EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    EXPECT_TRUE(store.ValueExists("Configuration"));
    // Nothing ran, so no result line was written.
    EXPECT_EQ(Err(), "");
  }
}

// A hand-written item has no NextExecution: it is due at once, and a forced
// check runs it once, not a forced run and then a due one.
TEST_F(ProgramTest, ItemWithoutStoredScheduleRunsOnceOnForcedCheck) {
  AddItem("New", [](TMirrorItem& Item) {
    Item.NextExecution = 0;
    Item.Options().OnDays = 0x7F; // due today, whatever day the test runs
  });
  StoreItems();
  TChild child = Start({"-check", "-force"});
  EXPECT_EQ(child.Wait(60s), 0) << Err();
  // Exactly one result line: a count of 2 would mean a forced run followed by a due run.
  EXPECT_EQ(Count(Err(), "New: completed"), 1) << Err();
}

TEST_F(ProgramTest, SecondStartWakesTheFirstWithItsItemsAndEnds) {
  AddItem("Docs");
  AddItem("Mail");
  StoreItems();
  // --headless starts an instance that stays up, and the test waits until its socket accepts a
  // connection before the second start.
  TChild first = Start({"--headless"}, "first");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Err("first");

  // The prefix Do matches only Docs. The second start hands its arguments to the first and exits
  // 0, and the first runs Docs.
  TChild second = Start({"-runitem", "Do"}, "second");
  EXPECT_EQ(second.Wait(20s), 0) << Err("second");
  EXPECT_TRUE(WaitFor([&] { return Err("first").find("Docs: completed\n") != std::string::npos; }, 30s))
      << "the first instance ran the named item";
  EXPECT_EQ(dir_.ReadFile("dst-Docs/sub/file.txt"), "Docs");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dst-Mail"));

  // SIGTERM is a normal close: the status is 0, and the items and the log are saved.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0) << Err("first");
  TUsefull store;
  store.RecordHiveOnDestroy = false;
  TMirrorItemList stored;
  stored.ReadFromStore(store, false);
  EXPECT_GT(stored.FindByName("Docs")->LastExecuted, 0.0) << "saved at the close";
  EXPECT_TRUE(std::filesystem::exists(home_.Path() + "/QZ-Log.Log"));
}

TEST_F(ProgramTest, RunIsSavedAtOnceSoAKillLaterLosesNothing) {
  AddItem("Docs");
  StoreItems();
  TChild first = Start({"--headless"}, "first");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Err("first");
  TChild second = Start({"-runitem", "Docs"}, "second");
  EXPECT_EQ(second.Wait(20s), 0) << Err("second");
  const std::string logFile = home_.Path() + "/QZ-Log.Log";
  // The log file is reloaded on each call, so it shows only what the program has already written
  // to disk.
  const auto logged = [&] {
    if (!std::filesystem::exists(logFile)) return false;
    TAppLogger log;
    log.LoadFromFile(logFile);
    std::ostringstream text;
    log.DumpToStream(text);
    return text.str().find("Docs, completed") != std::string::npos;
  };
  // Saved while the program still runs: the items' run state and the log.
  EXPECT_TRUE(WaitFor([&] { return StoredItems()->FindByName("Docs")->LastExecuted > 0.0 && logged(); }, 30s))
      << Err("first");
  // SIGKILL gives the program no chance to save, so only what was saved right after the run
  // remains.
  first.Signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal number.
  EXPECT_EQ(first.Wait(10s), 128 + SIGKILL);
  EXPECT_GT(StoredItems()->FindByName("Docs")->LastExecuted, 0.0);
  EXPECT_TRUE(logged());
}

TEST_F(ProgramTest, AnOrdinaryUserIsToldOnceThatThePriorityStaysNormal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  const uid_t nobody = 65534;
  // Both folders are opened to everyone so that the child, running as nobody, can write its home,
  // store and output files there.
  for (const std::string& d : {home_.Path(), dir_.Path()}) std::filesystem::permissions(d, std::filesystem::perms::all);
  // There are two starts, and the normal-priority notice must be logged once across both, never as
  // an error.
  for (int start = 0; start < 2; ++start) {
    TChild child({"-check"}, home_.Path(), dir_ / "config", dir_ / "stderr", dir_ / "stdout", nobody);
    ASSERT_EQ(child.Wait(60s), 0) << Err();
  }
  TAppLogger log;
  log.LoadFromFile(home_.Path() + "/QZ-Log.Log");
  std::ostringstream text;
  log.DumpToStream(text);
  EXPECT_EQ(Count(text.str(), "Unable to change thread priority"), 0) << text.str();
  EXPECT_EQ(Count(text.str(), "runs at normal priority"), 1) << text.str();
}

TEST_F(ProgramTest, KilledInstanceDoesNotBlockTheNextStart) {
  AddItem("Docs");
  StoreItems();
  {
    // Started with no arguments, the instance listens and is then killed without any chance to
    // clean up.
    TChild first = Start({}, "first");
    ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Err("first");
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(10s), 128 + SIGKILL);
  }
  // The next start must not treat the dead instance as one to hand over to, so it runs Docs
  // itself.
  TChild next = Start({"-check", "-runitem", "Docs"});
  EXPECT_EQ(next.Wait(60s), 0) << Err();
  EXPECT_EQ(dir_.ReadFile("dst-Docs/sub/file.txt"), "Docs");
}

TEST_F(ProgramTest, RestoreCommandsRunBesideARunningInstance) {
  AddItem("Docs");
  StoreItems();
  // The destination gets content unlike the source, so restore and verify see a backup that
  // differs from it.
  dir_.WriteFile("dst-Docs/sub/file.txt", "from the backup"); // a backup made by hand
  TChild first = Start({"--headless"}, "first");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Err("first");

  // Each command runs in its own process beside the headless instance and reports through its own
  // exit status.
  TChild list = Start({"--list-backups", "Docs"}, "list");
  EXPECT_EQ(list.Wait(20s), 0) << Err("list");
  TChild restore = Start({"--restore", "Docs", "--to", dir_ / "back"}, "restore");
  EXPECT_EQ(restore.Wait(20s), 0) << Err("restore");
  EXPECT_EQ(dir_.ReadFile("back/sub/file.txt"), "from the backup");
  TChild verify = Start({"--verify", "Docs"}, "verify");
  // Verify exits 1 when source and backup differ, and 2 for an unknown item, with a message.
  EXPECT_EQ(verify.Wait(20s), 1) << "the source differs from the backup";
  TChild unknown = Start({"--verify", "Nope"}, "unknown");
  EXPECT_EQ(unknown.Wait(20s), 2);
  EXPECT_EQ(Err("unknown"), "tarnwall: there is no item named Nope\n");

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0) << Err("first");
}

// Every file below Root (and the files Extra) that holds Secret, by name.
std::string FilesHolding(const std::string& Root, const std::vector<std::string>& Extra, const std::string& Secret) {
  // The extra files are searched even when they lie outside Root.
  std::vector<std::string> files = Extra;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::string found;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    // The whole file is read as bytes, so the secret is found in binary files too.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(Secret) != std::string::npos) found += f + "\n";
  }
  return found;
}

TEST_F(ProgramTest, EncryptedItemRunsRestoresAndLeavesThePasswordNowhere) {
  const std::string password = "pr0gram-level s3cret";
  const std::string secret = dir_.WriteFile("secret", password + "\n");
  // Owner read only, as for a password file.
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
  AddItem("Docs", [&](TMirrorItem& Item) {
    Item.Options().CopyType = moctZIP;
    Item.EncryptArchive = true;
    Item.PasswordFile = test::WinPath(secret);
  });
  StoreItems();

  TChild run = Start({"-check", "-FORCE"}, "run");
  // The command line, read while the program runs (or at once if it has ended).
  std::ifstream cmdline("/proc/" + std::to_string(run.Pid()) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(run.Wait(60s), 0) << Err("run");
  // The program's own command line, as /proc shows it, must not hold the password.
  EXPECT_EQ(args.find(password), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "dst-Docs/Docs.zip")) << Err("run");

  // --password-file gives the restore its password from that file.
  TChild restore = Start({"--restore", "Docs", "--to", dir_ / "back", "--password-file", secret}, "restore");
  EXPECT_EQ(restore.Wait(30s), 0) << Err("restore");
  EXPECT_EQ(dir_.ReadFile("back/sub/file.txt"), "Docs");
  TChild verify = Start({"--verify", "Docs"}, "verify"); // the item's own password file
  EXPECT_EQ(verify.Wait(30s), 0) << Err("verify");

  const std::string wrong = dir_.WriteFile("wrong", "not the one");
  std::filesystem::permissions(wrong, std::filesystem::perms::owner_read);
  // With the wrong password the restore exits 2 and creates no target folder.
  TChild refused = Start({"--restore", "Docs", "--to", dir_ / "refused-to", "--password-file", wrong}, "refused");
  EXPECT_EQ(refused.Wait(30s), 2);
  EXPECT_EQ(Err("refused"),
            "tarnwall: Wrong password for the encrypted archive " + (dir_ / "dst-Docs/Docs.zip") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused-to"));

  {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // The store is written to a file, so the saved settings can be searched for the password too.
    store.SaveKeyToFile(store.SoftwareKey(), dir_ / "settings.qzs", false);
  }
  // No file in the home folder, the saved settings or any child's output may hold the password.
  EXPECT_EQ(FilesHolding(home_.Path(),
                         {dir_ / "settings.qzs", dir_ / "run", dir_ / "restore", dir_ / "verify", dir_ / "stdout"},
                         password),
            "");
  EXPECT_TRUE(std::filesystem::exists(home_.Path() + "/QZ-Log.Log"));
}

TEST_F(ProgramTest, EncryptedItemTakesItsPasswordFromTheKeyring) {
  // A private session bus with its own keyring, so the test's secret lives only in that session.
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.Up());
  bus.StartKeyring();
  // The password is stored under the schema and item attributes that the program is to look up for
  // the item Docs.
  int status = std::system("printf 'from the keyring' | secret-tool store --label=test "
                           "xdg:schema org.tarnwall.ArchivePassword item Docs");
  ASSERT_EQ(status, 0);
  AddItem("Docs", [](TMirrorItem& Item) {
    Item.Options().CopyType = moctZIP;
    // There is no PasswordFile, so the password can only come from the keyring.
    Item.EncryptArchive = true;
  });
  StoreItems();
  TChild run = Start({"-check", "-FORCE"}, "run");
  EXPECT_EQ(run.Wait(60s), 0) << Err("run");
  const std::string archive = dir_ / "dst-Docs/Docs.zip";
  // 7z tests the archive with the keyring password and succeeds only if that password opens it.
  status = std::system(("7z t -p'from the keyring' '" + archive + "' </dev/null >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0);
  TChild verify = Start({"--verify", "Docs"}, "verify");
  EXPECT_EQ(verify.Wait(30s), 0) << Err("verify");
}

} // namespace
} // namespace tarnwall
