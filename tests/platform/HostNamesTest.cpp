#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "PlatformTestSupport.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"

namespace tarnwall::platform {
namespace {

using test::ScopedHome;
using test::TempDir;

// U+F000 + C in UTF-8 (C below 0x80).
std::string Private(unsigned char C) {
  return {static_cast<char>(0xEF), static_cast<char>(0x80 | (C >> 6)), static_cast<char>(0x80 | (C & 0x3F))};
}

// Host names whose core form differs from them or could be mistaken for one
// that does: the escaping code point, and the code points of mapped
// characters that a host name holds for real.
const std::map<std::string, std::string>& Cases() {
  static const std::map<std::string, std::string> cases = {
      {"plain.txt", "plain.txt"},
      {"dev-disk-by\\x2duuid-1234.swap", "dev-disk-by" + Private('\\') + "x2duuid-1234.swap"},
      {"a*b?c", "a" + Private('*') + "b" + Private('?') + "c"},
      {"real" + Private('\\'), "real" + Private(0) + Private('\\')},
      {"esc" + Private(0), "esc" + Private(0) + Private(0)},
      {Private(0) + Private('*') + "\\", Private(0) + Private(0) + Private(0) + Private('*') + Private('\\')},
      {"other" + Private('A') + "\xEF\x81", "other" + Private('A') + "\xEF\x81"}, // not one of ours; cut short
      {"bad\xFF\xEF", "bad\xFF\xEF"},
  };
  return cases;
}

TEST(HostNames, MapEveryNameOneToOneAndBack) {
  for (const auto& [host, core] : Cases()) {
    EXPECT_EQ(HostToCoreName(host), core) << host;
    EXPECT_EQ(CoreToHostName(core), host) << host;
    EXPECT_EQ(HostToCoreName(host).find_first_of("\\*?/"), std::string::npos) << host;
  }
  // Paths keep their '/' and map each name.
  EXPECT_EQ(CoreToHostName("/etc/a" + Private('\\') + "b/c"), "/etc/a\\b/c");
}

// Every host name of the table is listed in its core form, and that form
// reaches the very file again, whatever else lies beside it.
TEST(HostNames, FileSystemListsOpensAndChangesHostNamesThroughTheirCoreForm) {
  ScopedHome home;
  TempDir dir;
  const std::string folderHost = dir / "folder\\with*";
  for (const auto& [host, core] : Cases()) dir.WriteFile("folder\\with*/" + host, "content of " + host);
  dir.WriteFile("folder\\with*/aXb?c", "decoy");
  dir.WriteFile("folder\\with*/realX", "decoy");

  const std::string folder = ToWindowsPath(folderHost + "/");
  EXPECT_TRUE(folder.ends_with("folder" + Private('\\') + "with" + Private('*') + "\\")) << folder;
  EXPECT_EQ(ToHostPath(folder), folderHost + "/");

  std::map<std::string, std::string> listed; // core name -> content read through it
  std::unique_ptr<FindHandle> find;
  FindData data;
  for (WinError err = Fs().FindFirst(folder + "*.*", faAnyFile, find, data); err == ERROR_SUCCESS;
       err = find->FindNext(data)) {
    std::unique_ptr<FileHandle> file;
    ASSERT_EQ(Fs().CreateFile(folder + data.Name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file), ERROR_SUCCESS)
        << data.Name;
    std::string text(64, '\0');
    std::size_t done = 0;
    ASSERT_EQ(file->Read(text.data(), text.size(), done), ERROR_SUCCESS);
    listed[data.Name] = text.substr(0, done);
  }
  EXPECT_EQ(listed.size(), Cases().size() + 2);
  for (const auto& [host, core] : Cases()) EXPECT_EQ(listed[core], "content of " + host) << host;

  // A name that holds a wildcard on the host is one name here, not a pattern.
  std::unique_ptr<FindHandle> single;
  ASSERT_EQ(Fs().FindFirst(folder + HostToCoreName("a*b?c"), faAnyFile, single, data), ERROR_SUCCESS);
  EXPECT_EQ(data.Name, HostToCoreName("a*b?c"));
  EXPECT_EQ(single->FindNext(data), ERROR_NO_MORE_FILES);

  // Made, renamed and removed under their host names.
  const std::string made = folder + HostToCoreName("new\\name");
  std::unique_ptr<FileHandle> file;
  ASSERT_EQ(Fs().CreateFile(made, GENERIC_WRITE, 0, CREATE_NEW, file), ERROR_SUCCESS);
  ASSERT_EQ(file->Close(), ERROR_SUCCESS);
  EXPECT_EQ(test::ReadHostFile(folderHost + "/new\\name"), "");
  const std::string moved = folder + HostToCoreName("moved*" + Private('\\'));
  ASSERT_EQ(Fs().MoveFile(made, moved, false), ERROR_SUCCESS);
  EXPECT_EQ(test::ReadHostFile(folderHost + "/moved*" + Private('\\')), "");
  ASSERT_EQ(Fs().CreateDirectory(folder + HostToCoreName("sub\\dir")), ERROR_SUCCESS);
  EXPECT_TRUE(Fs().DirectoryExists(ToWindowsPath(folderHost + "/sub\\dir")));
  EXPECT_EQ(Fs().DeleteFile(moved), ERROR_SUCCESS);
  EXPECT_EQ(Fs().RemoveDirectory(folder + HostToCoreName("sub\\dir")), ERROR_SUCCESS);
  EXPECT_EQ(test::HostListing(folderHost).size(), Cases().size() + 2);
}

} // namespace
} // namespace tarnwall::platform
