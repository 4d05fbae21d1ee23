/*
 * Checks the path string helpers on Windows-style and slash paths: adding or removing one trailing
 * separator, splitting a path into folder and name, splitting off a drive or UNC root, and the
 * error raised for a UNC path that has no share separator.
 */
#include <gtest/gtest.h>

#include "config/PathRoutines.h"

namespace tarnwall {
namespace {

TEST(PathRoutines, TrailingSeparators) {
  // An empty path gains a lone backslash, while removing a separator from an empty path leaves it
  // empty.
  EXPECT_EQ(AddTrailingBackslash(""), "\\");
  EXPECT_EQ(AddTrailingBackslash("C:\\dir"), "C:\\dir\\");
  EXPECT_EQ(AddTrailingBackslash("C:\\dir\\"), "C:\\dir\\");
  EXPECT_EQ(RemoveTrailingSlash("C:\\dir\\\\"), "C:\\dir\\"); // one character only
  EXPECT_EQ(RemoveTrailingSlash("/pub/"), "/pub");
  EXPECT_EQ(RemoveTrailingSlash(""), "");
  EXPECT_EQ(RemoveTrailingSlash("abc"), "abc");
}

TEST(PathRoutines, PathAndNamePartsTreatEveryDelimiterAlike) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"C:file", "C:", "file"},
      {"C:\\dir\\f.txt", "C:\\dir\\", "f.txt"},
      {"/pub/x/f", "/pub/x/", "f"},
      {"noroot", "", "noroot"},
      {"C:\\dir\\", "C:\\dir\\", ""},
      {"a/b\\c", "a/b\\", "c"},
      // A ':' past the drive is part of a name.
      {"C:\\dir\\a:b.txt", "C:\\dir\\", "a:b.txt"},
      {"/pub/x:y/f:g", "/pub/x:y/", "f:g"},
      {"\\\\srv\\share\\a:b", "\\\\srv\\share\\", "a:b"},
      {"1:x", "", "1:x"},
  };
  // The folder part keeps its final separator, so folder plus name rebuilds the path; for example
  // "a/b\\c" splits into "a/b\\" and "c".
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractPathPart(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractNamePart(c.path), c.name) << c.path;
  }
}

TEST(PathRoutines, RootsOfDriveAndUncPaths) {
  struct Case {
    const char* path;
    const char* stripped;
    const char* root;
  } cases[] = {
      {"C:\\dir\\f", "dir\\f", "C:\\"},
      {"C:dir", "dir", "C:"},
      {"C:", "", "C:"},
      {"\\\\machine\\share\\dir", "dir", "\\\\machine\\share\\"},
      {"\\\\machine\\share\\", "", "\\\\machine\\share\\"},
      {"\\\\machine\\share", "\\\\machine\\share", ""},
      {"relative\\x", "relative\\x", ""},
      {"1:\\x", "1:\\x", ""}, // a drive is a letter
      {"C:\\a:b", "a:b", "C:\\"},
      {"", "", ""},
  };
  // A UNC root needs the machine, the share and a trailing backslash, so "\\\\machine\\share" has
  // no root and is returned whole.
  for (const auto& c : cases) {
    EXPECT_EQ(StripPathRoot(c.path), c.stripped) << c.path;
    EXPECT_EQ(ExtractPathRoot(c.path), c.root) << c.path;
  }
  // A UNC prefix with no separator after the machine name throws EPathError; FAIL catches the case
  // where nothing is thrown.
  try {
    StripPathRoot("\\\\machine");
    FAIL();
  } catch (const EPathError& e) {
    EXPECT_EQ(e.Message(), "Unable to find machine name-share name separator in path: \\\\machine");
  }
  EXPECT_EQ(ReplaceChar("a\\b\\c", '\\', '/'), "a/b/c");
}

} // namespace
} // namespace tarnwall
