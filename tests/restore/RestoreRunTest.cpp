// Restores of backups made by real runs: every generation of a mirror and of
// a ZIP item back to a folder and to the original places, conflicts at the
// target, a stopped restore, and the guard against writing into the backup.
#include <sys/stat.h>

#include "platform/FaultInjectingFileSystem.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Source tree with two top folders, names holding spaces, non-ASCII letters and a leading dash,
// binary content, an empty nested folder, and three files stamped with distinct modes and times,
// one with nanoseconds, so restores can be checked for those too.
class RestoreRun : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/one/plain.txt", "plain");
    dir_.WriteFile("src/one/with space & ünïcode.txt", "odd name");
    dir_.WriteFile("src/one/-leading dash", "dash");
    // The count of 9 is needed because the literal starts with a NUL; without it the string would
    // end before its first byte.
    dir_.WriteFile("src/one/deep/er/file.bin", std::string("\0\1\2binary", 9));
    dir_.WriteFile("src/two/script.sh", "#!/bin/sh\n");
    dir_.WriteFile("src/two/.hidden", "hidden");
    fs::create_directories(dir_ / "src/one/empty/nested");
    Stamp(dir_ / "src/two/script.sh", 0755, 1600000000, 123456789);
    Stamp(dir_ / "src/one/plain.txt", 0640, 1500000000, 500000000);
    Stamp(dir_ / "src/one/-leading dash", 0600, 1400000000, 0);
  }

  // An item with two rules (src/one and src/two); its common prefix is src.
  TMirrorItem& TwoRuleItem(TMirrorOptionsCopyType Type, int Keep, const std::string& Name = "Docs",
                           const std::string& Dest = "dest") {
    // Two rules below src, so the item's common prefix is src and a restore to a folder gives back
    // the tree as it stands below src.
    TMirrorItem& item = NewItem(Name, dir_ / "src/one", dir_ / Dest);
    AddRule(item, dir_ / "src/two");
    item.Options().CopyType = Type;
    item.KeepNOlderBackups = Keep;
    // ReplicateEmpty carries src/one/empty/nested into the backup.
    item.ReplicateEmpty = true;
    item.DeleteDeletedFiles = true; // an archive keeps no member whose source is gone
    return item;
  }

  // What a restore to a folder gives back: the source tree below the common prefix.
  std::map<std::string, FileState> SourceState() const { return Snapshot(dir_ / "src"); }

  // Makes a new store and service for each call, so every restore reads the backup as it stands at
  // that moment.
  TRestoreReport Restore(TMirrorItem& Item, const TRestoreRequest& Request) {
    auto store = TBackupStore::ForItem(Item);
    TRestoreService service(Item, *store);
    return service.Restore(Request);
  }

  // Flattens a report to one line per entry, for use in failure messages.
  static std::string Lines(const TRestoreReport& Report) {
    std::string out;
    for (const TRestoreLine& l : Report.Lines) out += ActionText(l.Action) + " " + l.Target + " " + l.Reason + "\n";
    return out;
  }
};

// Three runs with changes between them; each generation restored to its own
// folder equals the source as it was at its run.
void EveryGenerationRoundTrip(RestoreRun& Test, TMirrorItem& Item, const TempDir& Dir, int TimeSlack, bool EmptyFolders,
                              const std::function<TLogItem*(TMirrorItem&)>& Run,
                              const std::function<TRestoreReport(TMirrorItem&, const TRestoreRequest&)>& Restore) {
  (void)Test;
  // states[0] is run 1, but generation 1 is the newest backup, so generation g is compared with
  // states[3 - g]: generation 1 with run 3, generation 3 with run 1.
  std::vector<std::map<std::string, FileState>> states;
  for (int run = 1; run <= 3; ++run) {
    Dir.WriteFile("src/one/run.txt", "run " + std::to_string(run));
    Stamp(Dir / "src/one/run.txt", 0644, 1700000000 + run * 100, 0);
    // Run 2 deletes a file and run 3 adds one, so each of the three generations differs in its
    // file set as well as in run.txt.
    if (run == 2) fs::remove(Dir / "src/two/.hidden");
    if (run == 3) Dir.WriteFile("src/two/new in three.txt", "three");
    Run(Item);
    states.push_back(Snapshot(Dir / "src"));
  }
  for (int generation = 1; generation <= 3; ++generation) {
    TRestoreRequest request;
    request.Generation = generation;
    const std::string to = Dir / ("restored" + std::to_string(generation));
    request.Folder = WinPath(to);
    const TRestoreReport report = Restore(Item, request);
    EXPECT_EQ(report.ExitStatus(), 0) << generation;
    std::map<std::string, FileState> expected = states[static_cast<std::size_t>(3 - generation)];
    // When the caller passes false, as the ZIP test does, every entry with "empty/" in its path is
    // dropped from what is expected. erase returns the next iterator, which keeps the loop valid.
    if (!EmptyFolders)
      for (auto it = expected.begin(); it != expected.end();)
        it = it->first.find("empty/") != std::string::npos ? expected.erase(it) : std::next(it);
    EXPECT_EQ(Compare(expected, Snapshot(to), TimeSlack, false), "") << "generation " << generation;
  }
}

TEST_F(RestoreRun, EveryMirrorGenerationComesBackAsItWas) {
  // Keep is 3, so all three runs stay available as generations 1 to 3.
  TMirrorItem& item = TwoRuleItem(moctCopy, 3);
  EveryGenerationRoundTrip(
      *this, item, dir_, 2, true, [&](TMirrorItem& I) { return Run(I); },
      [&](TMirrorItem& I, const TRestoreRequest& R) { return Restore(I, R); });
}

TEST_F(RestoreRun, EveryZipGenerationComesBackAsItWas) {
  TMirrorItem& item = TwoRuleItem(moctZIP, 3);
  EveryGenerationRoundTrip(
      *this, item, dir_, 2, false, [&](TMirrorItem& I) { return Run<TZipCopy>(I); },
      [&](TMirrorItem& I, const TRestoreRequest& R) { return Restore(I, R); });
}

// A time slack of 0 means the restored times must equal the stamped ones, nanoseconds included.
TEST_F(RestoreRun, MirrorRestoreKeepsModesAndExactTimes) {
  TMirrorItem& item = TwoRuleItem(moctCopy, 1);
  Run(item);
  const auto before = SourceState();
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "back");
  ASSERT_EQ(Restore(item, request).ExitStatus(), 0);
  EXPECT_EQ(Compare(before, Snapshot(dir_ / "back"), 0, true), "");
}

// The ZIP copy is compared with a 2-second slack, and the empty folders are removed from what is
// expected.
TEST_F(RestoreRun, ZipRestoreKeepsModes) {
  TMirrorItem& item = TwoRuleItem(moctZIP, 1);
  Run<TZipCopy>(item);
  auto before = SourceState();
  for (auto it = before.begin(); it != before.end();)
    it = it->first.find("empty/") != std::string::npos ? before.erase(it) : std::next(it);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "back");
  ASSERT_EQ(Restore(item, request).ExitStatus(), 0);
  EXPECT_EQ(Compare(before, Snapshot(dir_ / "back"), 2, true), "");
}

TEST_F(RestoreRun, OriginalPlacesAndChosenPaths) {
  for (const TMirrorOptionsCopyType type : {moctCopy, moctZIP}) {
    SCOPED_TRACE(type == moctCopy ? "mirror" : "zip");
    // Distinct names and destinations keep the mirror's and the ZIP's backups apart in the same
    // temporary folder.
    TMirrorItem& item = TwoRuleItem(type, 1, type == moctCopy ? "Mirror" : "Zip", type == moctCopy ? "m" : "z");
    if (type == moctZIP)
      Run<TZipCopy>(item);
    else
      Run(item);
    const auto before = Snapshot(dir_ / "src");
    fs::remove_all(dir_ / "src/one/deep");
    fs::remove(dir_ / "src/two/script.sh");
    fs::remove(dir_ / "src/one/plain.txt");

    // Only what is asked for: a folder given as a host path without its
    // trailing separator, and one file.
    TRestoreRequest some;
    // The deep folder holds one file, file.bin, and script.sh is the other, so exactly 2 are
    // restored, while plain.txt, also removed, stays missing.
    some.Paths = {WinPath(dir_ / "src/one/deep"), WinPath(dir_ / "src/two/script.sh")};
    const TRestoreReport first = Restore(item, some);
    EXPECT_EQ(first.Count(TRestoreAction::Restored), 2) << Lines(first);
    EXPECT_FALSE(fs::exists(dir_ / "src/one/plain.txt"));
    EXPECT_EQ(ReadHostFile(dir_ / "src/one/deep/er/file.bin"), std::string("\0\1\2binary", 9));

    // Everything: the rest comes back, what is there already is left alone.
    const TRestoreReport all = Restore(item, {});
    EXPECT_EQ(all.Count(TRestoreAction::Restored), 1) << Lines(all);
    EXPECT_EQ(all.Count(TRestoreAction::Conflict), 0) << Lines(all);
    EXPECT_EQ(Compare(before, Snapshot(dir_ / "src"), 2, false), "");
  }
}

// An item stored in the text form, without common prefixes (as the demo's).
TEST_F(RestoreRun, OriginalPlacesWithoutCommonPrefixes) {
  TMirrorItem& item = TwoRuleItem(moctCopy, 1);
  // Cleared before the run, so both the copy and the restore work without common prefixes.
  item.CommonPrefixes().Clear();
  Run(item);
  const auto before = SourceState();
  fs::remove_all(dir_ / "src/one");
  fs::remove(dir_ / "src/two/script.sh");
  const TRestoreReport report = Restore(item, {});
  EXPECT_EQ(report.ExitStatus(), 0) << Lines(report);
  EXPECT_EQ(Compare(before, Snapshot(dir_ / "src"), 0, true), "");
}

TEST_F(RestoreRun, ConflictsAreListedAndOverwrittenOnlyWhenAsked) {
  TMirrorItem& item = TwoRuleItem(moctCopy, 1);
  Run(item);
  // Newer than the backup's copy, and as old but different.
  dir_.WriteFile("src/one/plain.txt", "edited later");
  dir_.WriteFile("src/two/script.sh", "#!/bin/sh\n#x");
  // script.sh is set back to a time before its backup copy's, so its only ground for a conflict is
  // its content.
  Stamp(dir_ / "src/two/script.sh", 0755, 1000000000, 0);

  TRestoreRequest request;
  const TRestoreReport report = Restore(item, request);
  // Two conflicts, nothing restored and status 1: a restore without Overwrite changes no file that
  // is in the way.
  EXPECT_EQ(report.ExitStatus(), 1);
  std::map<std::string, std::string> conflicts;
  for (const TRestoreLine& l : report.Lines)
    if (l.Action == TRestoreAction::Conflict) conflicts[ExtractNamePart(l.Target)] = l.Reason;
  EXPECT_EQ(conflicts, (std::map<std::string, std::string>{{"plain.txt", "newer than the backup's copy"},
                                                           {"script.sh", "differs from the backup's copy"}}));
  EXPECT_EQ(report.Count(TRestoreAction::Restored), 0) << Lines(report);
  EXPECT_EQ(ReadHostFile(dir_ / "src/one/plain.txt"), "edited later");

  // A dry run with Overwrite counts both files as ones it would restore, yet the edited file stays
  // as it is.
  request.DryRun = true;
  request.Overwrite = true;
  EXPECT_EQ(Restore(item, request).Count(TRestoreAction::WouldRestore), 2);
  EXPECT_EQ(ReadHostFile(dir_ / "src/one/plain.txt"), "edited later");

  request.DryRun = false;
  const TRestoreReport forced = Restore(item, request);
  EXPECT_EQ(forced.ExitStatus(), 0) << Lines(forced);
  EXPECT_EQ(forced.Count(TRestoreAction::Restored), 2);
  EXPECT_EQ(ReadHostFile(dir_ / "src/one/plain.txt"), "plain");
  EXPECT_EQ(ReadHostFile(dir_ / "src/two/script.sh"), "#!/bin/sh\n");
}

// Calls Hook once the files restored have taken Bytes bytes.
class HookAfterWrites : public platform::ForwardingFileSystem {
public:
  // Wraps the POSIX file system and passes every call through to it, counting on the way the bytes
  // that restored files take.
  HookAfterWrites(std::size_t Bytes, std::function<void()> Hook)
      : ForwardingFileSystem(platform::PosixFileSystem()), bytes_(Bytes), hook_(std::move(Hook)) {}

  // Every folder the restore opens is wrapped, and nested folders are wrapped again in
  // Folder::OpenFolder, so files created at any depth are counted.
  platform::WinError OpenFolder(const std::string& Path, std::unique_ptr<platform::FolderHandle>& Result) override {
    const platform::WinError err = Target().OpenFolder(Path, Result);
    if (err == platform::ERROR_SUCCESS) Result = std::make_unique<Folder>(std::move(Result), *this);
    return err;
  }

private:
  struct Folder : platform::ForwardingFolderHandle {
    Folder(std::unique_ptr<platform::FolderHandle> Inner, HookAfterWrites& Owner)
        : ForwardingFolderHandle(std::move(Inner)), owner(Owner) {}
    platform::WinError OpenFolder(const std::string& Name, std::unique_ptr<platform::FolderHandle>& Result) override {
      const platform::WinError err = Target().OpenFolder(Name, Result);
      if (err == platform::ERROR_SUCCESS) Result = std::make_unique<Folder>(std::move(Result), owner);
      return err;
    }
    // Files the restore creates through CreateUnnamedFile get a counting handle; every other call
    // goes straight to the inner folder.
    platform::WinError CreateUnnamedFile(std::uint32_t Mode, std::unique_ptr<platform::FileHandle>& Result) override {
      const platform::WinError err = Target().CreateUnnamedFile(Mode, Result);
      if (err == platform::ERROR_SUCCESS) Result = std::make_unique<Handle>(std::move(Result), owner);
      return err;
    }
    HookAfterWrites& owner;
  };
  struct Handle : platform::FileHandle {
    Handle(std::unique_ptr<platform::FileHandle> Inner, HookAfterWrites& Owner)
        : inner(std::move(Inner)), owner(Owner) {}
    platform::WinError Read(void* B, std::size_t C, std::size_t& D) override { return inner->Read(B, C, D); }
    // Counts D, the bytes actually written, not C, the bytes asked for. std::exchange clears hook_
    // before calling it, so the hook fires at most once even while later writes go on.
    platform::WinError Write(const void* B, std::size_t C, std::size_t& D) override {
      const platform::WinError err = inner->Write(B, C, D);
      owner.written_ += D;
      if (owner.written_ >= owner.bytes_ && owner.hook_) std::exchange(owner.hook_, nullptr)();
      return err;
    }
    platform::WinError Seek(std::int64_t O, platform::SeekOrigin W, std::int64_t* P) override {
      return inner->Seek(O, W, P);
    }
    platform::WinError GetSize(std::int64_t& S) override { return inner->GetSize(S); }
    platform::WinError SetEndOfFile() override { return inner->SetEndOfFile(); }
    platform::WinError Sync() override { return inner->Sync(); }
    platform::WinError GetTimes(platform::FileTime* W, platform::FileTime* A) override { return inner->GetTimes(W, A); }
    platform::WinError SetTimes(const platform::FileTime* W, const platform::FileTime* A) override {
      return inner->SetTimes(W, A);
    }
    platform::WinError LinkAt(const std::string& N, bool R) override { return inner->LinkAt(N, R); }
    platform::WinError SetMode(std::uint32_t M) override { return inner->SetMode(M); }
    platform::WinError SetOwner(std::uint32_t O, std::uint32_t G) override { return inner->SetOwner(O, G); }
    platform::WinError GetStatus(platform::FileStatus& S) override { return inner->GetStatus(S); }
    platform::WinError Close() override { return inner->Close(); }
    const std::string& Path() const override { return inner->Path(); }
    std::unique_ptr<platform::FileHandle> inner;
    HookAfterWrites& owner;
  };
  std::size_t bytes_;
  // Running total across all handles, compared with bytes_ after each write.
  std::size_t written_ = 0;
  std::function<void()> hook_;
};

TEST_F(RestoreRun, StoppedOrFailedRestoreLeavesNoPartialFile) {
  // A 6 MiB file (6 << 20), so both a stop at 2 MiB and a disk with 3 MiB free strike partway
  // through it.
  dir_.WriteFile("src/one/big.bin", std::string(6 << 20, 'b'));
  TMirrorItem& item = TwoRuleItem(moctCopy, 1);
  Run(item);
  TRestoreRequest request;
  request.Overwrite = true;
  request.Paths = {WinPath(dir_ / "src/one/big.bin")};
  // No name holding ".tmp" may remain in src/one after a restore that did not finish.
  auto noTemporaryFiles = [&] {
    for (const std::string& name : HostListing(dir_ / "src/one"))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  };

  // Stopped halfway through the file.
  dir_.WriteFile("src/one/big.bin", "old");
  // Created outside the block, so the hook's lambda can call Stop on the same service that is
  // running the restore.
  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  {
    // 2 << 20 is 2 MiB, a third of the file.
    HookAfterWrites hook(2 << 20, [&] { service.Stop(); });
    platform::ScopedFileSystem use(hook);
    const TRestoreReport report = service.Restore(request);
    EXPECT_TRUE(report.Stopped);
    EXPECT_EQ(report.ExitStatus(), 1);
  }
  // The file already in place keeps its old content: the stopped restore never replaced it.
  EXPECT_EQ(ReadHostFile(dir_ / "src/one/big.bin"), "old");
  noTemporaryFiles();

  // The disk fills up halfway.
  {
    platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
    platform::ScopedFileSystem use(faults);
    // 3 << 20 bytes free, half of what the 6 MiB file needs.
    faults.SetDiskFree(3 << 20);
    const TRestoreReport report = Restore(item, request);
    // The only path asked for fails with a write error, rather than leaving a truncated file
    // behind.
    ASSERT_EQ(report.Lines.size(), 1u);
    EXPECT_EQ(report.Lines[0].Action, TRestoreAction::Failed);
    EXPECT_NE(report.Lines[0].Reason.find("Unable to write"), std::string::npos) << report.Lines[0].Reason;
  }
  EXPECT_EQ(ReadHostFile(dir_ / "src/one/big.bin"), "old");
  noTemporaryFiles();
}

// Members hold bare names, so there is no original place to return them to: both files are left
// out (status 1) unless a folder is given.
TEST_F(RestoreRun, ArchiveWithoutPathNamesOnlyRestoresToAFolder) {
  TMirrorItem& item = NewItem("Flat", dir_ / "src/two", dir_ / "flat");
  item.Options().CopyType = moctZIP;
  item.UseFullPathNames = false;
  Run<TZipCopy>(item);
  const TRestoreReport inPlace = Restore(item, {});
  EXPECT_EQ(inPlace.Count(TRestoreAction::LeftOut), 2) << Lines(inPlace);
  EXPECT_EQ(inPlace.ExitStatus(), 1);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "flat-back");
  EXPECT_EQ(Restore(item, request).Count(TRestoreAction::Restored), 2);
  EXPECT_EQ(HostListing(dir_ / "flat-back"), (std::vector<std::string>{".hidden", "script.sh"}));
}

TEST_F(RestoreRun, NeverWritesIntoTheBackupItReads) {
  TMirrorItem& item = TwoRuleItem(moctCopy, 1);
  Run(item);
  TRestoreRequest request;
  // A target inside the backup folder is refused before anything is written.
  request.Folder = WinPath(dir_ / "dest/inside");
  EXPECT_THROW(Restore(item, request), ERestoreException);
  EXPECT_FALSE(fs::exists(dir_ / "dest/inside"));
  // Only one generation is kept, so generation 2 does not exist and the restore throws with that
  // message.
  request.Generation = 2;
  request.Folder = WinPath(dir_ / "elsewhere");
  try {
    Restore(item, request);
    ADD_FAILURE() << "generation 2 does not exist";
  } catch (const ERestoreException& e) {
    EXPECT_EQ(e.Message(), "There is no backup generation 2 of Docs");
  }
}

} // namespace
} // namespace tarnwall::test
