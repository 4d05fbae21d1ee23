/*
 * Checks which names IsPlainListedName accepts as entries of a listed folder and how
 * PrintableListedName writes the others for messages.
 */
#include "devices/remote/ListedNames.h"

#include <gtest/gtest.h>

namespace tarnwall {
namespace {

TEST(ListedNames, OnlyNamesOfTheListedFolderAreHandedOut) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Names made only of dots and spaces fail. Either kind of slash fails, and so does any control
  // byte, including the NUL that the explicit length 5 keeps inside the string.
  const Case cases[] = {
      {"report.txt", true}, {".hidden", true}, {"a b", true},      {"x..", true},
      {"", false},          {".", false},      {"..", false},      {".. ", false},
      {". .", false},       {"a/b", false},    {"../x", false},    {"a\\b", false},
      {"a\nb", false},      {"tab\t", false},  {"del\x7f", false}, {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainListedName(c.name), c.plain) << PrintableListedName(c.name);
}

TEST(ListedNames, ControlCharactersAreWrittenAsEscapes) {
  EXPECT_EQ(PrintableListedName("a\nb\x7f"), "a\\x0Ab\\x7F");
  EXPECT_EQ(PrintableListedName("plain"), "plain");
}

} // namespace
} // namespace tarnwall
