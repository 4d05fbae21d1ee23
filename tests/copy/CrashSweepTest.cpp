// Crash safety of a mirror run: the run goes on in a child process that the
// fault-injecting file system ends (_exit) just before its Nth mutating call,
// for every N up to the run's total. After each crash the destination is
// checked, then a run to completion must repair it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "copy/CopyTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;
using TTree = std::map<std::string, std::string>;

constexpr int kCrashExit = 86;

// Copies a tree keeping file times and permissions (the reduction compares
// times, so a restored destination must look exactly as it was).
void CopyTree(const std::string& From, const std::string& To) {
  fs::create_directories(To);
  std::vector<std::pair<fs::path, fs::path>> folders{{From, To}};
  for (const auto& e : fs::recursive_directory_iterator(From)) {
    const fs::path target = fs::path(To) / fs::relative(e.path(), From);
    if (e.is_directory()) {
      fs::create_directories(target);
      folders.emplace_back(e.path(), target);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
      fs::last_write_time(target, fs::last_write_time(e.path()));
      fs::permissions(target, fs::status(e.path()).permissions());
    }
  }
  // Folders last, once nothing more is written into them.
  for (const auto& [from, to] : folders) {
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
  }
}

bool HasTempFile(const TTree& Tree) {
  for (const auto& [path, content] : Tree)
    if (IsCopyTempName(fs::path(path).filename().string())) return true;
  return false;
}

TTree WithoutTemps(TTree Tree) {
  std::erase_if(Tree, [](const auto& e) { return IsCopyTempName(fs::path(e.first).filename().string()); });
  return Tree;
}

class CrashSweep : public CopyRunTest {
protected:
  // Version V of the source: contents that differ in size from version to
  // version, one file dropped and one added, a folder that goes away.
  void WriteSource(int V) {
    const std::string src = dir_ / "src";
    fs::remove_all(src);
    auto body = [&](const std::string& Name, int Version) {
      return Name + std::string(static_cast<size_t>(Version * 7), '#') + std::to_string(Version);
    };
    dir_.WriteFile("src/keep.txt", "unchanged"); // the same in every version
    dir_.WriteFile("src/a.txt", body("a", V));
    dir_.WriteFile("src/sub/b.txt", body("b", V));
    dir_.WriteFile("src/sub/deep/c.txt", body("c", V));
    if (V % 2 == 1) dir_.WriteFile("src/odd/o.txt", body("o", V));
    dir_.WriteFile("src/v" + std::to_string(V) + ".txt", body("v", V));
    // Times a few seconds apart per version, so sizes and times both move.
    for (const auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file() && e.path().filename() != "keep.txt")
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(10 - V));
    // Nothing for group writers or others, and folder times that move from
    // version to version: the run sets modes and folder times, and no crash
    // may leave anything more open than this.
    std::vector<fs::path> folders{src};
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_directory()) folders.push_back(e.path());
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0640));
    }
    for (const fs::path& f : folders) {
      fs::permissions(f, fs::perms(f.filename() == "deep" ? 0700 : 0750));
      fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(20 - V));
    }
    // As root the run also gives owners: one folder and its file belong to
    // someone else.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((src + "/sub").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown((src + "/sub/b.txt").c_str(), 65534, 65534), 0);
    }
  }

  // Every entry below the destination folders is as closed as its source.
  void CheckNoWiderAccess(int N) {
    for (const std::string& d : DestFolders()) {
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::recursive_directory_iterator(d)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 027, 0u) << "crash point " << N << ": " << e.path() << " is " << std::oct
                                        << (st.st_mode & 07777);
      }
    }
  }

  // Modes, owners and folder times, relative path -> "mode uid:gid time".
  static std::map<std::string, std::string> MetadataOf(const std::string& Root) {
    std::map<std::string, std::string> result;
    for (const auto& e : fs::recursive_directory_iterator(Root)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string value =
          std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
      if (S_ISDIR(st.st_mode))
        value += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      result[fs::relative(e.path(), Root).string()] = value;
    }
    return result;
  }

  // The destination folders of the item: dst, dst-2, dst-3, dst-in-progress.
  std::vector<std::string> DestFolders() const {
    return {dir_ / "dst", dir_ / "dst-2", dir_ / "dst-3", dir_ / "dst-in-progress"};
  }

  void SaveState(const std::string& To) {
    fs::remove_all(To);
    fs::create_directories(To);
    for (const std::string& d : DestFolders())
      if (fs::exists(d)) CopyTree(d, To + "/" + fs::path(d).filename().string());
  }
  void RestoreState(const std::string& From) {
    for (const std::string& d : DestFolders()) fs::remove_all(d);
    for (const auto& e : fs::directory_iterator(From)) CopyTree(e.path().string(), dir_ / e.path().filename().string());
  }

  // Runs the item in a child that crashes before its Nth mutating call (0:
  // never). Returns the child's exit code; with Mutations, the number of
  // mutating calls a complete run made.
  int RunInChild(TMirrorItem& Item, int Nth, int* Mutations = nullptr, std::vector<std::string>* Paths = nullptr) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
      platform::ScopedFileSystem use(faults);
      faults.RecordMutations(Paths != nullptr);
      faults.CrashAtMutation(Nth, kCrashExit);
      Run(Item);
      std::string report = std::to_string(faults.Mutations()) + "\n";
      for (const std::string& p : faults.MutatedPaths()) report += p + "\n";
      (void)!::write(pipefd[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream lines(report);
    std::string line;
    if (std::getline(lines, line) && Mutations) *Mutations = std::stoi(line);
    while (Paths && std::getline(lines, line)) Paths->push_back(line);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sets up Runs complete runs before the one the sweep crashes, runs the
  // sweep and calls Check after each crash and Repaired after each repair.
  int Sweep(TMirrorItem& Item, int Runs, const std::function<void(int, const std::vector<TTree>&)>& Check,
            const std::function<void(const std::vector<TTree>&)>& Repaired) {
    std::vector<TTree> versions; // complete source trees, by version
    for (int v = 1; v <= Runs; ++v) {
      WriteSource(v);
      versions.push_back(TreeOf(dir_ / "src"));
      Run(Item);
    }
    WriteSource(Runs + 1);
    versions.push_back(TreeOf(dir_ / "src"));
    const TTree source = TreeOf(dir_ / "src");
    const TTree other = TreeOf(dir_ / "other");
    const std::string pristine = dir_ / "pristine";
    SaveState(pristine);

    int total = 0;
    std::vector<std::string> paths;
    EXPECT_EQ(RunInChild(Item, 0, &total, &paths), 0);
    EXPECT_GT(total, 10);
    // Nothing outside the destination folders is touched.
    const std::string destPrefix = WinPath(dir_ / "dst");
    for (const std::string& p : paths) EXPECT_EQ(p.rfind(destPrefix, 0), 0u) << p;

    for (int n = 1; n <= total; ++n) {
      RestoreState(pristine);
      EXPECT_EQ(RunInChild(Item, n), kCrashExit) << "crash point " << n;
      CheckNoWiderAccess(n);
      Check(n, versions);
      EXPECT_EQ(TreeOf(dir_ / "src"), source) << n;
      EXPECT_EQ(TreeOf(dir_ / "other"), other) << n;
      Run(Item);
      Repaired(versions);
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "first failing crash point: " << n << " of " << total;
        break;
      }
    }
    return total;
  }
};

TEST_F(CrashSweep, OneGenerationEveryFileIsOldOrNewAndTheNextRunRepairs) {
  dir_.WriteFile("other/untouched.txt", "beside the destination");
  TMirrorItem& item = NewItem("Mirror", dir_ / "src", dir_ / "dst");
  item.DeleteDeletedFiles = true;
  const std::string dst = dir_ / "dst";
  const int total = Sweep(
      item, 1,
      [&](int n, const std::vector<TTree>& versions) {
        const TTree& previous = versions[0];
        const TTree& next = versions[1];
        const TTree now = WithoutTemps(TreeOf(dst));
        for (const auto& [path, content] : now) {
          const bool old = previous.contains(path) && previous.at(path) == content;
          const bool fresh = next.contains(path) && next.at(path) == content;
          EXPECT_TRUE(old || fresh) << "crash point " << n << ": " << path << " holds \"" << content << "\"";
        }
        // A file still on the source is never missing from the destination.
        for (const auto& [path, content] : previous) {
          if (!next.contains(path)) continue;
          EXPECT_TRUE(now.contains(path)) << "crash point " << n << ": " << path;
        }
      },
      [&](const std::vector<TTree>& versions) {
        const TTree now = TreeOf(dst);
        EXPECT_FALSE(HasTempFile(now));
        EXPECT_EQ(now, versions.back());
        EXPECT_EQ(MetadataOf(dst), MetadataOf(dir_ / "src"));
      });
  std::cout << "[ sweep    ] one generation: " << total << " crash points\n";
}

TEST_F(CrashSweep, ThreeGenerationsTheNewestCompleteBackupIsAlwaysThere) {
  dir_.WriteFile("other/untouched.txt", "beside the destination");
  TMirrorItem& item = NewItem("Mirror", dir_ / "src", dir_ / "dst");
  item.KeepNOlderBackups = 3;
  const std::string dst = dir_ / "dst", dst2 = dir_ / "dst-2", dst3 = dir_ / "dst-3";
  auto isVersion = [](const TTree& Tree, const std::vector<TTree>& Versions) {
    return std::find(Versions.begin(), Versions.end(), Tree) != Versions.end();
  };
  const int total = Sweep(
      item, 3,
      [&](int n, const std::vector<TTree>& versions) {
        const TTree& newest = versions[2]; // the last complete backup
        const TTree& incoming = versions[3];
        // At every moment the destination holds the old or the new backup.
        EXPECT_TRUE(fs::is_directory(dst)) << "crash point " << n;
        const TTree now = TreeOf(dst);
        EXPECT_TRUE(now == newest || now == incoming) << "crash point " << n;
        // The older backup shares its unchanged files with the one being
        // made: it stays whole, never showing a torn or changed file.
        EXPECT_TRUE(!fs::exists(dst2) || isVersion(TreeOf(dst2), versions)) << "crash point " << n;
      },
      [&](const std::vector<TTree>& versions) {
        EXPECT_EQ(TreeOf(dst), versions.back());
        EXPECT_FALSE(fs::exists(dir_ / "dst-in-progress"));
        EXPECT_TRUE(isVersion(TreeOf(dst2), versions)) << ::testing::PrintToString(TreeOf(dst2));
        EXPECT_TRUE(isVersion(TreeOf(dst3), versions));
        EXPECT_FALSE(fs::exists(dir_ / "dst-4"));
      });
  std::cout << "[ sweep    ] three generations: " << total << " crash points\n";
}

} // namespace
} // namespace tarnwall::test
