#include <gtest/gtest.h>

#include "platform/Process.h"

namespace tarnwall::platform {
namespace {

TEST(Process, SplitsCommandLinesAsTheWindowsRuntime) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog \t a  ", {"prog", "a"}},
      {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
      {"C:\\dir\\p.exe \"two words\" x", {"C:\\dir\\p.exe", "two words", "x"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},         // 3 backslashes + quote: one backslash, literal quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},       // 2 backslashes + quote: one backslash, quote opens
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},       // backslashes before other characters are literal
      {"p \"C:\\dir\\\\\"", {"p", "C:\\dir\\"}}, // a quoted path ending in a backslash
      {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},    // "" inside quotes: a quote, still quoted
      {"p \"\" x", {"p", "", "x"}},
      {"p ab\"c d\"e", {"p", "abc de"}},
      {"\"C:\\a b\\\"x y", {"C:\\a b\\", "x", "y"}}, // no escapes in the program name
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(Process, ReportsHowTheProgramEnded) {
  ProcessEnd e = RunAndWait({"/bin/sh", "-c", "exit 3"}, "");
  EXPECT_TRUE(e.Started);
  EXPECT_FALSE(e.Signalled);
  EXPECT_EQ(e.ExitCode, 3);
  e = RunAndWait({"sh", "-c", "kill -TERM $$"}, ""); // found on PATH
  EXPECT_TRUE(e.Started);
  EXPECT_TRUE(e.Signalled);
  EXPECT_EQ(e.Signal, SIGTERM);
  EXPECT_FALSE(RunAndWait({"/no/such/program"}, "").Started);
  EXPECT_FALSE(RunAndWait({"/bin/true"}, "/no/such/folder").Started);
  EXPECT_FALSE(RunAndWait({}, "").Started);
}

} // namespace
} // namespace tarnwall::platform
