// Kill sweep of ZIP runs: the run goes on in a child process that is killed
// at spread moments: with SIGKILL when the archive writer reaches its Nth
// member or after a spread delay, and just before its Nth mutating call of
// the file layer (the renames and deletions that put the archive in place).
// After each kill the current archive is the old or the new one and passes
// `unzip -t`; a run to completion then leaves the new archive and nothing
// temporary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "copy/ZipTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"
#include "support/RandomBytes.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;
using TFiles = std::map<std::string, std::string>;

constexpr int kCrashExit = 86;

// Kills its own process when the archive writer opens its Nth member: the
// members before it are in the writer's temporary file, the rest are not.
class KilledAtMember : public TZipCopy {
public:
  using TZipCopy::TZipCopy;
  static inline int KillAt = 0;

protected:
  void CopySingleFile(const std::string& Source, const std::string& Dest) override {
    TZipCopy::CopySingleFile(Source, Dest);
    if (++members_ == KillAt) ::kill(::getpid(), SIGKILL);
  }

private:
  int members_ = 0;
};

// The files of a flat folder by name.
TFiles FilesOf(const std::string& Folder) {
  TFiles files;
  for (const auto& e : fs::directory_iterator(Folder)) files[e.path().filename().string()] = ReadHostFile(e.path());
  return files;
}

constexpr const char* kPassword = "kill-sweep secret";

// An encrypted archive is tested with 7z and the password (unzip has no AES).
bool UnzipAccepts(const std::string& Archive, bool Encrypted) {
  int status = 0;
  RunShell(Encrypted ? "7z t -p'" + std::string(kPassword) + "' '" + Archive + "' </dev/null >/dev/null 2>&1"
                     : "unzip -tqq '" + Archive + "' >/dev/null 2>&1",
           status);
  return status == 0;
}

// One sweep: archives kept, the work archive built on another drive, a run
// that has nothing to archive (the new archive is a copy of the current one),
// an encrypted archive.
struct TSweep {
  int Keep;
  bool TempDrive;
  bool Unchanged;
  bool Encrypted = false;
};
std::ostream& operator<<(std::ostream& Os, const TSweep& S) {
  return Os << S.Keep << " kept" << (S.TempDrive ? ", built on another drive" : "")
            << (S.Unchanged ? ", nothing changed" : "") << (S.Encrypted ? ", encrypted" : "");
}

class ZipKillSweep : public CopyRunTest, public ::testing::WithParamInterface<TSweep> {
protected:
  // Version V of the source: most files the same, some rewritten, one
  // added and one gone per version.
  void WriteSource(int V) {
    fs::remove_all(src_);
    for (int i = 0; i < 12; ++i) {
      const unsigned seed = static_cast<unsigned>(i % 3 == 0 ? 1000 * V + i : i);
      dir_.WriteFile("src/f" + std::to_string(i) + ".bin", RandomBytes(24000 + 1000 * i, seed));
    }
    dir_.WriteFile("src/v" + std::to_string(V) + ".txt", "version " + std::to_string(V));
    for (const auto& e : fs::directory_iterator(src_))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(10 - V));
  }

  void Restore(const TFiles& State) {
    fs::remove_all(dst_);
    fs::create_directories(dst_);
    for (const auto& [name, content] : State) std::ofstream(dst_ + "/" + name, std::ios::binary) << content;
  }

  // Runs the item in a child process. Mode Member: killed at the KillAt-th
  // member; Mutation: ends before its Nth mutating call of the file layer
  // (0: never; Mutations gets the count of a whole run); Delay: killed after
  // Nth microseconds. Returns how the child ended.
  enum class Kill { Member, Mutation, Delay };
  int RunInChild(TMirrorItem& Item, Kill How, int N, int* Mutations = nullptr) {
    std::string report;
    const int status = InChildProcess(
        [&] {
          platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
          platform::ScopedFileSystem use(faults);
          if (How == Kill::Mutation) faults.CrashAtMutation(N, kCrashExit);
          KilledAtMember::KillAt = How == Kill::Member ? N : 0;
          Run<KilledAtMember>(Item);
          return std::to_string(faults.Mutations());
        },
        report,
        [&](pid_t Child) {
          if (How != Kill::Delay) return;
          std::this_thread::sleep_for(std::chrono::microseconds(N));
          ::kill(Child, SIGKILL);
        });
    if (Mutations && !report.empty()) *Mutations = std::stoi(report);
    return status;
  }

  std::string src_ = dir_ / "src";
  std::string dst_ = dir_ / "dst";
};

TEST_P(ZipKillSweep, ArchiveIsOldOrNewAndTheNextRunLeavesNothingTemporary) {
  const TSweep sweep = GetParam();
  const int keep = sweep.Keep;
  TempDir temp;
  TMirrorItem& item = *items_.Add();
  item.Name = "Docs";
  item.SetDestinationPath(WinPath(dst_) + "\\");
  AddRule(item, src_);
  item.Options().CopyType = moctZIP;
  item.UseFullPathNames = false;
  item.DeleteDeletedFiles = true;
  item.KeepNOlderBackups = keep;
  if (sweep.Encrypted) {
    const std::string secret = dir_.WriteFile("secret", kPassword);
    fs::permissions(secret, fs::perms::owner_read);
    item.EncryptArchive = true;
    item.PasswordFile = WinPath(secret);
  }
  if (sweep.TempDrive) {
    std::ofstream(home_.Path() + "/drives.conf") << "drive T: fixed " << temp.Path() << "\n";
    item.Options().TempFolderVal = 1;
    item.Options().TempFolder = "T:\\";
  }
  for (int v = 1; v <= keep; ++v) {
    WriteSource(v);
    ASSERT_EQ(Run<TZipCopy>(item)->MsgType(), TLogMessageType::lmtTick);
  }
  WriteSource(sweep.Unchanged ? keep : keep + 1);
  const TFiles before = FilesOf(dst_);
  const std::string old1 = before.at("Docs.zip");
  const std::string old2 = keep > 1 ? before.at("Docs-2.zip") : "";

  // The whole run, undisturbed: the new archive, the mutations and the time it takes.
  int mutations = 0;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunInChild(item, Kill::Mutation, 0, &mutations), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  const TFiles after = FilesOf(dst_);
  ASSERT_EQ(after.size(), static_cast<size_t>(keep));
  const std::string new1 = after.at("Docs.zip");
  // Each encryption has its salt: a new archive is told by its members, not its bytes.
  const auto listing = [](const std::string& Archive) {
    return PyZip(Archive, "for i in z.infolist(): print(i.filename, i.file_size, i.date_time, i.flag_bits & 1)");
  };
  const std::string newListing = sweep.Encrypted ? listing(dst_ + "/Docs.zip") : "";
  const auto isNew = [&](const std::string& Bytes) {
    return sweep.Encrypted ? Bytes != old1 && listing(dst_ + "/Docs.zip") == newListing : Bytes == new1;
  };
  if (sweep.Encrypted)
    EXPECT_TRUE(UnzipAccepts(dst_ + "/Docs.zip", true));
  else
    ASSERT_EQ(CheckedMembers(dst_ + "/Docs.zip").size(), 13u);
  ASSERT_GE(mutations, 1);

  std::vector<std::pair<Kill, int>> kills;
  if (!sweep.Unchanged)
    for (int k = 1; k <= 6; ++k) kills.push_back({Kill::Member, k}); // 5 rewritten files and the new one
  for (int n = 1; n <= mutations; ++n) kills.push_back({Kill::Mutation, n});
  for (int i = 1; i <= 8; ++i) kills.push_back({Kill::Delay, static_cast<int>(took.count() * i / 9)});

  for (const auto& [how, n] : kills) {
    const std::string point = std::string(how == Kill::Member     ? "member "
                                          : how == Kill::Mutation ? "mutation "
                                                                  : "delay ") +
                              std::to_string(n);
    SCOPED_TRACE(point);
    Restore(before);
    const int status = RunInChild(item, how, n);
    if (how == Kill::Member) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else if (how == Kill::Mutation) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashExit);
    }

    const TFiles now = FilesOf(dst_);
    ASSERT_TRUE(now.contains("Docs.zip"));
    const std::string& current = now.at("Docs.zip");
    EXPECT_TRUE(current == old1 || isNew(current));
    EXPECT_TRUE(UnzipAccepts(dst_ + "/Docs.zip", sweep.Encrypted));
    if (keep > 1 && now.contains("Docs-2.zip")) {
      EXPECT_TRUE(now.at("Docs-2.zip") == old1 || (current == old1 && now.at("Docs-2.zip") == old2));
    } else if (keep > 1) {
      EXPECT_EQ(current, old1); // the oldest one, which this run drops, is gone; the new one is not in place
    }

    TLogItem* repair = Run<TZipCopy>(item);
    EXPECT_EQ(repair->MsgType(), TLogMessageType::lmtTick) << Dump(repair);
    const TFiles repaired = FilesOf(dst_);
    std::vector<std::string> names;
    for (const auto& [name, content] : repaired) names.push_back(name);
    const std::vector<std::string> kept = {"Docs-2.zip", "Docs.zip"};
    EXPECT_EQ(names, std::vector<std::string>(kept.end() - keep, kept.end()));
    EXPECT_TRUE(isNew(repaired.at("Docs.zip")));
    EXPECT_TRUE(fs::is_empty(temp.Path()));
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "[ sweep    ] " << sweep << ": " << kills.size() << " kill points\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, ZipKillSweep,
                         ::testing::Values(TSweep{1, false, false}, TSweep{2, false, false}, TSweep{2, true, false},
                                           TSweep{2, false, true}, TSweep{2, false, false, true}));

} // namespace
} // namespace tarnwall::test
