// Encrypted ZIP items: archives that other tools open with the password and
// refuse without it, updates that leave unchanged members as they are, a
// changed password and an archive from before encryption, restore and
// verify with the password, and every way the password can be missing.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "copy/ArchivePassword.h"
#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "copy/ZipTestSupport.h"
#include "restore/RestoreTestSupport.h"
#include "support/PrivateSessionBus.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// The password the fixture writes to the password file. No log of a run may contain it.
constexpr const char* kPassword = "Tr0ub4dor-3x staple";

class ZipEncryption : public CopyRunTest {
protected:
  // Each test starts with the password file already written.
  ZipEncryption() { SetPassword(kPassword); }

  // Writes the password with a trailing newline and sets its permissions. The default is owner
  // read and write only (0600), since a group-readable 0640 file is refused as too open.
  void SetPassword(const std::string& Password, fs::perms Perms = fs::perms::owner_read | fs::perms::owner_write) {
    const std::string path = dir_.WriteFile("secret", Password + "\n");
    fs::permissions(path, Perms);
  }

  // A ZIP item from src to dest with bare member names and deletions applied, keeping Keep
  // generations, encrypted with the password file.
  TMirrorItem& EncryptedItem(int Keep = 1) {
    TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
    item.Options().CopyType = moctZIP;
    item.UseFullPathNames = false;
    item.DeleteDeletedFiles = true;
    item.KeepNOlderBackups = Keep;
    item.EncryptArchive = true;
    item.PasswordFile = WinPath(dir_ / "secret");
    return item;
  }

  // Generation 1 is dest/Docs.zip and any other is dest/Docs-N.zip, so Archive(3) gives
  // dest/Docs-3.zip.
  std::string Archive(int Generation = 1) const {
    return dir_ /
           ("dest/" + (Generation == 1 ? std::string("Docs.zip") : "Docs-" + std::to_string(Generation) + ".zip"));
  }

  // "name encrypted-bit" per member, as Python's zipfile reads the headers.
  static std::string Flags(const std::string& Archive) {
    // Bit 0 of the general purpose flags marks an encrypted member. The output is sorted by name,
    // for example "a.txt 1\nb.txt 1\n".
    return PyZip(Archive,
                 "for i in sorted(z.infolist(), key=lambda i: i.filename): print(i.filename, i.flag_bits & 1)");
  }

  // Whether 7z tests the archive whole with Password, and bsdtar gives back
  // Member's content with it.
  static bool SevenZipOpens(const std::string& Archive, const std::string& Password) {
    int status = 0;
    // stdin comes from /dev/null so 7z cannot wait for a typed password. Any non-zero status
    // counts as not opened.
    RunShell("7z t -p'" + Password + "' '" + Archive + "' </dev/null >/dev/null 2>&1", status);
    return status == 0;
  }
  static std::string BsdtarReads(const std::string& Archive, const std::string& Member, const std::string& Password) {
    int status = 0;
    // An empty Password passes no passphrase at all. setsid runs bsdtar without a controlling
    // terminal, so it cannot ask for one.
    const std::string pass = Password.empty() ? "" : " --passphrase '" + Password + "'";
    std::string out =
        RunShell("setsid bsdtar -xOf '" + Archive + "'" + pass + " '" + Member + "' </dev/null 2>/dev/null", status);
    // Any failure gives "<refused>", so a refusal cannot be mistaken for member content.
    return status == 0 ? out : "<refused>";
  }

  static std::string Log(const TLogItem* Entry) { return DumpEntry(Entry); }

  TRestoreReport RestoreTo(TMirrorItem& Item, int Generation, const std::string& Folder,
                           const std::string& PasswordFile = {}) {
    // Builds a fresh store for Item on each call and sets its PasswordFile to the argument, empty
    // unless given.
    auto store = TBackupStore::ForItem(Item);
    store->PasswordFile = PasswordFile;
    TRestoreService service(Item, *store);
    TRestoreRequest request;
    request.Generation = Generation;
    request.Folder = WinPath(Folder);
    return service.Restore(request);
  }
};

TEST_F(ZipEncryption, EveryGenerationIsEncryptedRestoresAndVerifies) {
  // Three generations are kept. a.txt is 5000 bytes and c.bin 20000, so the members are large
  // enough to compress.
  TMirrorItem& item = EncryptedItem(3);
  std::vector<std::map<std::string, FileState>> versions;
  dir_.WriteFile("src/a.txt", std::string(5000, 'a'));
  dir_.WriteFile("src/b.txt", "first b");
  dir_.WriteFile("src/c.bin", std::string(20000, '\x01'));
  for (int v = 1; v <= 3; ++v) {
    if (v == 2) {
      dir_.WriteFile("src/b.txt", "second b, longer");
      dir_.WriteFile("src/d.txt", "new in two");
    } else if (v == 3) {
      dir_.WriteFile("src/c.bin", "third c");
      fs::remove(dir_ / "src/a.txt");
    }
    TLogItem* entry = Run<TZipCopy>(item);
    ASSERT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
    // Each snapshot goes to the front, so after the third run versions[0] is the newest source,
    // matching generation 1 as Docs.zip.
    versions.insert(versions.begin(), Snapshot(dir_ / "src"));
  }
  // The newest archive lacks a.txt (removed before run 3) and has d.txt (added before run 2). The
  // oldest, Docs-3.zip, holds the first three files.
  EXPECT_EQ(Flags(Archive(1)), "b.txt 1\nc.bin 1\nd.txt 1\n");
  EXPECT_EQ(Flags(Archive(3)), "a.txt 1\nb.txt 1\nc.bin 1\n");
  // Unchanged members are copied as they were, not encrypted again (a new
  // encryption has a new salt).
  EXPECT_EQ(RawMember(Archive(2), "d.txt"), RawMember(Archive(1), "d.txt"));
  EXPECT_EQ(RawMember(Archive(3), "a.txt"), RawMember(Archive(2), "a.txt"));
  // b.txt changed before run 2, so it was encrypted again and its bytes differ.
  EXPECT_NE(RawMember(Archive(3), "b.txt"), RawMember(Archive(2), "b.txt"));

  for (int g = 1; g <= 3; ++g) {
    SCOPED_TRACE("generation " + std::to_string(g));
    EXPECT_TRUE(SevenZipOpens(Archive(g), kPassword));
    EXPECT_FALSE(SevenZipOpens(Archive(g), "wrong"));
    const std::string back = dir_ / ("back" + std::to_string(g));
    const TRestoreReport report = RestoreTo(item, g, back);
    EXPECT_EQ(report.ExitStatus(), 0);
    // Each generation restored with the item's password must match the source as it was at that
    // run.
    EXPECT_EQ(Compare(versions[static_cast<std::size_t>(g - 1)], Snapshot(back), 1, true), "");
  }
  // Generation 1 holds b.txt as changed in run 2. Without a passphrase bsdtar gives nothing.
  EXPECT_EQ(BsdtarReads(Archive(1), "b.txt", kPassword), "second b, longer");
  EXPECT_EQ(BsdtarReads(Archive(1), "b.txt", ""), "<refused>");

  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  const TVerifyReport clean = service.Verify(1);
  EXPECT_TRUE(clean.Lines.empty());
  // Three members are compared: b.txt, c.bin and d.txt.
  EXPECT_EQ(clean.Compared, 3);
  // Content is compared (an encrypted member keeps no CRC): a change that
  // keeps size and time is found.
  const std::string b = dir_ / "src/b.txt";
  const auto time = fs::last_write_time(b);
  // "SECOND b, longer" has the same 16 characters as "second b, longer", and the old time is put
  // back, so only the content tells the change.
  dir_.WriteFile("src/b.txt", "SECOND b, longer");
  fs::last_write_time(b, time);
  const TVerifyReport changed = service.Verify(1);
  ASSERT_EQ(changed.Lines.size(), 1u);
  EXPECT_EQ(changed.Lines[0].Kind, TVerifyKind::Differs);
}

TEST_F(ZipEncryption, ArchivesFromBeforeEncryptionAndAfterAPasswordChangeAreEncryptedWhole) {
  dir_.WriteFile("src/a.txt", "alpha");
  dir_.WriteFile("src/b.txt", "beta");
  TMirrorItem& item = EncryptedItem();
  // The first run writes plain members; flag bit 0 is 0 for both.
  item.EncryptArchive = false;
  ASSERT_EQ(Run<TZipCopy>(item)->MsgType(), TLogMessageType::lmtTick);
  EXPECT_EQ(Flags(Archive()), "a.txt 0\nb.txt 0\n");

  // Nothing changed at the source: the archive is encrypted all the same.
  item.EncryptArchive = true;
  TLogItem* entry = Run<TZipCopy>(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  // The log counts the members that are still plain: 2 here.
  EXPECT_NE(Log(entry).find("2 files of the archive are not encrypted yet"), std::string::npos) << Dump(entry);
  EXPECT_EQ(Flags(Archive()), "a.txt 1\nb.txt 1\n");
  EXPECT_TRUE(SevenZipOpens(Archive(), kPassword));
  const std::string before = RawMember(Archive(), "a.txt");

  // A new password: every member is written again under it, and the run says so.
  SetPassword("a new one");
  entry = Run<TZipCopy>(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_NE(Log(entry).find("The archive password has changed"), std::string::npos) << Dump(entry);
  // Written again under the new password, the member's bytes differ from before.
  EXPECT_NE(RawMember(Archive(), "a.txt"), before);
  EXPECT_TRUE(SevenZipOpens(Archive(), "a new one"));
  EXPECT_FALSE(SevenZipOpens(Archive(), kPassword));
  EXPECT_EQ(RestoreTo(item, 1, dir_ / "back").ExitStatus(), 0);
  EXPECT_EQ(dir_.ReadFile("back/b.txt"), "beta");

  // The same password again: nothing to change, nothing rewritten.
  const std::string after = ReadHostFile(Archive());
  entry = Run<TZipCopy>(item);
  EXPECT_EQ(Log(entry).find("password has changed"), std::string::npos) << Dump(entry);
  EXPECT_EQ(ReadHostFile(Archive()), after);

  // Encryption switched off: the files are written again in the clear.
  item.EncryptArchive = false;
  entry = Run<TZipCopy>(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(Flags(Archive()), "a.txt 0\nb.txt 0\n");
  EXPECT_EQ(MemberData(Archive(), "a.txt"), "alpha");
}

TEST_F(ZipEncryption, WrongPasswordRestoresAndVerifiesNothing) {
  dir_.WriteFile("src/a.txt", "alpha");
  TMirrorItem& item = EncryptedItem();
  ASSERT_EQ(Run<TZipCopy>(item)->MsgType(), TLogMessageType::lmtTick);
  // Owner read only, so its permissions pass and only its content is wrong.
  const std::string wrong = dir_.WriteFile("wrong", "not it\n");
  fs::permissions(wrong, fs::perms::owner_read);

  auto store = TBackupStore::ForItem(item);
  store->PasswordFile = wrong;
  // The listing needs no password: names, sizes, times and modes are in the clear.
  store->Open(1);
  ASSERT_EQ(store->Entries().size(), 1u);
  EXPECT_EQ(store->Entries()[0].Size, 5);
  EXPECT_TRUE(store->Entries()[0].ModeKept);
  TRestoreService service(item, *store);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "back");
  try {
    service.Restore(request);
    ADD_FAILURE() << "restored with a wrong password";
  } catch (const ERestoreException& e) {
    // Restore throws naming the archive, and creates no back folder.
    EXPECT_EQ(e.Message(), "Wrong password for the encrypted archive " + Archive());
  }
  EXPECT_FALSE(fs::exists(dir_ / "back"));
  EXPECT_THROW(service.Verify(1), ERestoreException);
}

TEST_F(ZipEncryption, ARunWithoutItsPasswordEndsInErrorAndTouchesNoArchive) {
  dir_.WriteFile("src/a.txt", "alpha");
  TMirrorItem& item = EncryptedItem(2);
  ASSERT_EQ(Run<TZipCopy>(item)->MsgType(), TLogMessageType::lmtTick);
  dir_.WriteFile("src/a.txt", "alpha, changed");
  // The changed file is given a time an hour ahead, so each run has a change to write if it gets
  // that far.
  fs::last_write_time(dir_ / "src/a.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The dest tree before the failing runs. Each case must leave it exactly so.
  const std::map<std::string, std::string> before = TreeOf(dir_ / "dest");
  const std::string secret = dir_ / "secret";

  struct Case {
    const char* Name;
    std::function<void()> Break;
    std::string Expected;
  } cases[] = {
      {"group-readable file", [&] { fs::permissions(secret, fs::perms::group_read, fs::perm_options::add); },
       "Permissions 0640 for the password file " + secret + " are too open"},
      {"missing file", [&] { fs::remove(secret); },
       "Unable to read the password file " + secret + ": No such file or directory"},
      {"no Secret Service", [&] { item.PasswordFile.clear(); },
       "The archive password of Docs cannot be read. The password keyring (Secret Service) cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a good password file and the file setting, since the earlier cases
    // chmod or remove the file or clear the setting.
    SetPassword(kPassword);
    item.PasswordFile = WinPath(secret);
    c.Break();
    // A private session bus for this case, so the third case's keyring lookup does not reach the
    // desktop session of the machine running the tests.
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.Up());
    TLogItem* entry = Run<TZipCopy>(item);
    EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtError) << Dump(entry);
    EXPECT_NE(Log(entry).find(c.Expected), std::string::npos) << Dump(entry);
    // The error text may name the file but never the password.
    EXPECT_EQ(Log(entry).find(kPassword), std::string::npos);
    EXPECT_EQ(TreeOf(dir_ / "dest"), before);
    // Restore cannot read it either, and says why.
    try {
      RestoreTo(item, 1, dir_ / "back");
      ADD_FAILURE() << "restored without the password";
    } catch (const ERestoreException& e) {
      // Restore fails with the same reason as the run.
      EXPECT_NE(e.Message().find(c.Expected), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(fs::exists(dir_ / "back"));
  }
}

TEST_F(ZipEncryption, APasswordFileSettingIsValidatedAndStoredWithoutThePassword) {
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  const std::string secret = dir_ / "secret";
  // Setting a valid password file also turns encryption on and stores the path, not the password.
  SetArchivePasswordFile(item, secret);
  EXPECT_TRUE(item.EncryptArchive);
  EXPECT_EQ(item.PasswordFile, WinPath(secret));

  TMirrorItem& other = NewItem("Other", dir_ / "src", dir_ / "dest");
  // The same file, now readable by others, is refused for a second item, which is left unencrypted
  // with no file set.
  fs::permissions(secret, fs::perms::others_read, fs::perm_options::add);
  EXPECT_THROW(SetArchivePasswordFile(other, secret), EArchivePassword);
  EXPECT_FALSE(other.EncryptArchive);
  EXPECT_TRUE(other.PasswordFile.empty());
  // A file holding only a newline has no password in it and is refused.
  dir_.WriteFile("empty", "\n");
  fs::permissions(dir_ / "empty", fs::perms::owner_read);
  EXPECT_THROW(SetArchivePasswordFile(other, dir_ / "empty"), EArchivePassword);
}

TEST_F(ZipEncryption, AProcessThatReadsAnArchivePasswordWritesNoCoreDump) {
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  SetArchivePasswordFile(item, dir_ / "secret");
  // In a child, so that this test program stays as it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Earlier tests of this program may have read a password already.
    const bool before = ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::prctl(PR_GET_DUMPABLE) == 1;
    const TSecret password = ArchivePasswordOf(item);
    ::_exit(before && !password.Empty() && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "still dumpable after the password was read";
}

} // namespace
} // namespace tarnwall::test
