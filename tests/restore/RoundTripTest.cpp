// An odd tree through every kept generation of a mirror item and a ZIP item,
// as root: other users' files, a sticky folder, set-id programs, modes, times
// to the nanosecond, an empty folder, a link and two names of one file. Each
// generation is restored and compared field by field with the source as it
// was at the run that made it, and verify finds it whole.
#include <sys/stat.h>
#include <unistd.h>

#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

struct Node {
  char Type = '?';  // f file, d folder, l link
  std::string Data; // content, or a link's target
  unsigned Mode = 0;
  unsigned Uid = 0, Gid = 0;
  std::int64_t Seconds = 0;
  long Nanoseconds = 0;
  ino_t Inode = 0;
  nlink_t Links = 0;
};

// Every entry below Root, by its relative path, as lstat sees it.
std::map<std::string, Node> Tree(const std::string& Root) {
  std::map<std::string, Node> tree;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Node n;
    n.Type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    if (n.Type == 'f') n.Data = ReadHostFile(e.path().string());
    if (n.Type == 'l') n.Data = fs::read_symlink(e.path()).string();
    n.Mode = st.st_mode & 07777;
    n.Uid = st.st_uid;
    n.Gid = st.st_gid;
    n.Seconds = st.st_mtim.tv_sec;
    n.Nanoseconds = st.st_mtim.tv_nsec;
    n.Inode = st.st_ino;
    n.Links = st.st_nlink;
    tree[e.path().lexically_relative(Root).string()] = n;
  }
  return tree;
}

// What a backup of Source gives back: the link to a file as the file it
// names (the copy follows it), the second name of a file as a file of its
// own (neither backup keeps names of one file). An archive keeps file times
// to the second and no folders: no empty one, and the others come back as
// new folders of the restore (Made: its mode, owned by root).
std::map<std::string, Node> Expected(std::map<std::string, Node> Source, bool Zip, unsigned Made) {
  for (auto& [name, n] : Source) {
    if (n.Type == 'l') {
      const Node& target = Source.at((fs::path(name).parent_path() / n.Data).lexically_normal().string());
      const std::string data = target.Data;
      n = target;
      n.Data = data;
    }
    if (Zip) n.Nanoseconds = 0;
    if (Zip && n.Type == 'd') {
      n.Mode = Made;
      n.Uid = n.Gid = 0;
      n.Seconds = -1; // the restore's time
    }
  }
  if (Zip)
    for (auto it = Source.begin(); it != Source.end();) {
      const bool empty = it->second.Type == 'd' && std::none_of(Source.begin(), Source.end(), [&](const auto& other) {
                           return other.first.rfind(it->first + "/", 0) == 0;
                         });
      it = empty ? Source.erase(it) : std::next(it);
    }
  return Source;
}

// Differences of Actual from Want, field by field; "" when none.
std::string Differences(const std::map<std::string, Node>& Want, const std::map<std::string, Node>& Actual) {
  std::string out;
  char text[160];
  for (const auto& [name, w] : Want) {
    const auto it = Actual.find(name);
    if (it == Actual.end()) {
      out += "missing " + name + "\n";
      continue;
    }
    const Node& a = it->second;
    if (a.Type != w.Type) out += "type " + name + "\n";
    if (a.Data != w.Data) out += "content " + name + "\n";
    if (a.Mode != w.Mode || a.Uid != w.Uid || a.Gid != w.Gid) {
      std::snprintf(text, sizeof text, "mode/owner %s: %o %u:%u, want %o %u:%u\n", name.c_str(), a.Mode, a.Uid, a.Gid,
                    w.Mode, w.Uid, w.Gid);
      out += text;
    }
    if (w.Type != 'l' && w.Seconds != -1 && (a.Seconds != w.Seconds || a.Nanoseconds != w.Nanoseconds)) {
      std::snprintf(text, sizeof text, "time %s: %lld.%09ld, want %lld.%09ld\n", name.c_str(),
                    static_cast<long long>(a.Seconds), a.Nanoseconds, static_cast<long long>(w.Seconds), w.Nanoseconds);
      out += text;
    }
  }
  for (const auto& [name, a] : Actual)
    if (!Want.count(name)) out += "extra " + name + "\n";
  return out;
}

class RoundTrip : public CopyRunTest {
protected:
  void Write(const std::string& Name, const std::string& Content, unsigned Mode, unsigned Uid, unsigned Gid,
             std::int64_t Seconds, long Nanoseconds) {
    const std::string path = dir_ / ("src/" + Name);
    dir_.WriteFile("src/" + Name, Content);
    ASSERT_EQ(::chown(path.c_str(), Uid, Gid), 0);
    Stamp(path, Mode, Seconds, Nanoseconds);
  }

  // The source as the first run finds it.
  void FirstTree() {
    fs::create_directories(dir_ / "src/shared");
    fs::create_directories(dir_ / "src/empty");
    fs::create_directories(dir_ / "src/theirs");
    Write("plain.txt", "plain", 0644, 0, 0, 1600000000, 123456789);
    Write("shared/drop.txt", "anyone's", 0666, 1234, 1234, 1600000001, 1);
    Write("theirs/private", "only theirs", 0600, 1234, 4321, 1500000003, 999999999);
    Write("theirs/suid", "#!/bin/sh\n", 04755, 1234, 4321, 1400000005, 5);
    Write("theirs/sgid", "#!/bin/sh\n", 02750, 1234, 4321, 1400000007, 7);
    Write("odd mode", "", 0, 0, 0, 0, 0); // mode 0000 at the epoch
    Write("linked", "one file, two names", 0640, 1234, 1234, 1650000001, 42);
    ASSERT_EQ(::link((dir_ / "src/linked").c_str(), (dir_ / "src/theirs/second name").c_str()), 0);
    fs::create_symlink("plain.txt", dir_ / "src/to plain");
    ASSERT_EQ(::chown((dir_ / "src/theirs").c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod((dir_ / "src/theirs").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((dir_ / "src/shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir_ / "src/empty").c_str(), 0705), 0);
  }

  // Changes between runs: content, mode, owner, a file added, one removed.
  // Each also moves the file's time: an archive's copy run judges a file by
  // its time and size only.
  void Change(int Run) {
    if (Run == 2) {
      Write("plain.txt", "plain, edited", 0644, 0, 0, 1600000100, 500);
      Write("theirs/private", "only theirs", 0640, 1234, 4321, 1500000004, 999999999);
      Write("added.txt", "added in the second run", 0444, 4321, 1234, 1700000011, 11);
    } else {
      Write("shared/drop.txt", "anyone's", 0666, 4321, 4321, 1600000002, 1);
      fs::remove(dir_ / "src/added.txt");
      Write("theirs/suid", "#!/bin/sh\nexit 0\n", 04755, 1234, 4321, 1400000099, 99);
    }
  }
};

TEST_F(RoundTrip, EveryGenerationOfAMirrorAndAZipItemComesBackAsItsSourceWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  FirstTree();
  TMirrorItem& mirror = NewItem("M", dir_ / "src", dir_ / "m");
  TMirrorItem& zip = NewItem("Z", dir_ / "src", dir_ / "z");
  zip.Options().CopyType = moctZIP;
  for (TMirrorItem* item : {&mirror, &zip}) {
    item->KeepNOlderBackups = 3;
    item->ReplicateEmpty = true;
    item->DeleteDeletedFiles = true;
  }
  std::vector<std::map<std::string, Node>> sources; // as at runs 1, 2, 3
  for (int run = 1; run <= 3; ++run) {
    if (run > 1) Change(run);
    sources.push_back(Tree(dir_ / "src"));
    Run(mirror);
    Run<TZipCopy>(zip);
  }

  for (TMirrorItem* item : {&mirror, &zip}) {
    const bool isZip = item == &zip;
    for (int generation = 1; generation <= 3; ++generation) {
      SCOPED_TRACE(item->Name + " generation " + std::to_string(generation));
      const std::string to = dir_ / (item->Name + "-back-" + std::to_string(generation));
      auto store = TBackupStore::ForItem(*item);
      TRestoreService service(*item, *store);
      TRestoreRequest request;
      request.Generation = generation;
      request.Folder = WinPath(to);
      const TRestoreReport report = service.Restore(request);
      std::string lines;
      for (const TRestoreLine& l : report.Lines)
        if (l.Action != TRestoreAction::Restored) lines += LineText(l) + "\n";
      EXPECT_EQ(report.ExitStatus(), 0) << lines;

      const auto& source = sources[static_cast<std::size_t>(3 - generation)];
      const std::map<std::string, Node> back = Tree(to);
      EXPECT_EQ(Differences(Expected(source, isZip, 0777 & ~CurrentUmask()), back), "");
      // Two names of one file come back as two files: neither backup keeps links.
      EXPECT_EQ(back.at("linked").Data, back.at("theirs/second name").Data);
      EXPECT_NE(back.at("linked").Inode, back.at("theirs/second name").Inode);

      // Verify of each generation finds nothing damaged; the newest matches
      // the source as it is.
      const TVerifyReport verify = service.Verify(generation);
      std::string found;
      for (const TVerifyLine& l : verify.Lines)
        if (generation == 1 || l.Kind == TVerifyKind::Differs || l.Kind == TVerifyKind::Damaged)
          found += LineText(l) + "\n";
      EXPECT_EQ(found, "");
    }
  }
}

} // namespace
} // namespace tarnwall::test
