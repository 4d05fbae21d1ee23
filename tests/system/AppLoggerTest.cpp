/*
 * Tests the application log tree. The cases cover where new entries land, the assertion errors of
 * bad calls and which types fire OnLogged. They also cover size-based truncation, by hand and
 * automatic, driven by a test clock, and text and tree-view dumps with their limit and progress
 * reports. The rest covers the live-entry count, the stored form read and written byte for byte,
 * file saves that survive failures, and use from several threads at once. RecordingView takes the
 * place of a tree view, and kTinyLog is the reference stream that the store tests compare, cut and
 * garble.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/TempDir.h"
#include "system/AppLogger.h"

namespace tarnwall {
namespace {

using M = TLogMessageType;

// Texts of an entry's children, in order.
std::vector<std::string> Texts(const TLogItem* Item) {
  std::vector<std::string> out;
  for (int i = 0; i < Item->Count(); ++i) out.push_back(Item->GetChild(i)->Text());
  return out;
}

// Collects DumpToStream's text form: one CRLF-terminated line per entry.
std::string DumpText(TAppLogger& Log) {
  std::ostringstream out;
  Log.DumpToStream(out);
  return out.str();
}

// A clock the test moves by hand.
struct TestClock {
  // Atomic so the test can move the time while the logger reads it through NowFunc.
  std::atomic<TDateTime> now{EncodeDateTime(2026, 3, 14, 10, 30, 0)};
  std::function<TDateTime()> Func() {
    // Captures this, so the TestClock must outlive the logger's use of the function; in Truncation
    // the clock is declared before the log and is destroyed after it.
    return [this] { return now.load(); };
  }
};

// Records what a dump puts into a tree view.
class RecordingView : public TLogTreeView {
public:
  struct Node {
    int parent; // index into nodes, -1 for the top level
    std::string text;
    int image;
  };
  std::vector<Node> nodes;
  std::vector<std::string> calls;

  void BeginUpdate() override { calls.push_back("begin"); }
  void EndUpdate() override { calls.push_back("end"); }
  void Clear() override {
    calls.push_back("clear");
    nodes.clear();
  }
  TNode AddNode(TNode Parent, const std::string& Text, int ImageIndex) override {
    // Node handles are index + 1 cast to a pointer, which keeps null free for the top level; the
    // first node added returns 1, and its children record parent 0.
    int parent = Parent == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(Parent)) - 1;
    nodes.push_back({parent, Text, ImageIndex});
    return reinterpret_cast<TNode>(static_cast<intptr_t>(nodes.size()));
  }
};

// A null parent places an entry at the top level, under Root(), which the log makes itself and
// which holds the fixed text checked first.
TEST(AppLogger, PlacementOfNewEntries) {
  TAppLogger log;
  EXPECT_EQ(log.Root()->Text(), "root item");
  log.AppendEntry(nullptr, "b");
  log.InsertEntry(nullptr, "a"); // newest on top
  log.AppendEntry(nullptr, "c"); // below all
  EXPECT_EQ(Texts(log.Root()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.Count(), 3);

  TLogItem* run = log.Root()->GetChild(0);
  TLogItem* first = log.AppendEntry(run, "1");
  TLogItem* last = log.AppendEntry(run, "3");
  log.InsertEntryAfter(first, "2");
  log.InsertEntryAfter(last, "4"); // after the last child: appended
  log.InsertEntry(run, "0");
  EXPECT_EQ(Texts(run), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(last->Parent(), run);
  EXPECT_EQ(run->Parent(), log.Root());
  EXPECT_EQ(run->AppLogger(), &log);

  // After a top-level entry: a top-level entry.
  log.InsertEntryAfter(log.Root()->GetChild(2), "d");
  EXPECT_EQ(Texts(log.Root()), (std::vector<std::string>{"a", "b", "c", "d"}));

  // ClearLog removes every entry but keeps the root, so later appends still land under it.
  log.ClearLog();
  EXPECT_EQ(log.Count(), 0);
  EXPECT_EQ(log.AppendEntry(nullptr, "again")->Parent(), log.Root());
}

// Each bad call throws EAssertionFailed and changes nothing: the last checks show this log still
// holds only x and the other log is still empty.
TEST(AppLogger, BrokenPreconditions) {
  TAppLogger log, other;
  TLogItem* entry = log.AppendEntry(nullptr, "x");
  EXPECT_THROW(log.InsertEntryAfter(nullptr, "y"), EAssertionFailed);
  EXPECT_THROW(log.InsertEntryAfter(log.Root(), "y"), EAssertionFailed);
  // An entry of one logger cannot be the parent of an entry in another.
  EXPECT_THROW(other.AppendEntry(entry, "y"), EAssertionFailed);
  try {
    entry->GetChild(0);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.AssertMessage(), "GetChild index out of bounds");
  }
  EXPECT_THROW(log.Root()->GetChild(-1), EAssertionFailed);
  EXPECT_EQ(Texts(log.Root()), std::vector<std::string>{"x"});
  EXPECT_EQ(other.Count(), 0);
}

// Only lmtError and lmtWarning fire OnLogged, once per assignment, through SetMsgType or a typed
// add. The expected list is the two error assignments, the warning and u's error, while t's
// information type fires nothing.
TEST(AppLogger, OnLoggedForWarningsAndErrorsOnly) {
  TAppLogger log;
  std::vector<M> seen;
  log.OnLogged = [&](TAppLogger* sender, M type) {
    EXPECT_EQ(sender, &log);
    seen.push_back(type);
  };
  TLogItem* entry = log.AppendEntry(nullptr, "x");
  for (M type : {M::lmtBlank, M::lmtTick, M::lmtInformation, M::lmtQuestion, M::lmtFile}) entry->SetMsgType(type);
  EXPECT_TRUE(seen.empty());
  entry->SetMsgType(M::lmtError);
  entry->SetMsgType(M::lmtError); // once per assignment, also when unchanged
  entry->SetMsgType(M::lmtWarning);
  log.InsertTypedEntry(nullptr, "t", M::lmtInformation);
  TLogItem* typed = log.AppendTypedEntry(entry, "u", M::lmtError);
  EXPECT_EQ(seen, (std::vector<M>{M::lmtError, M::lmtError, M::lmtWarning, M::lmtError}));
  EXPECT_EQ(typed->MsgType(), M::lmtError);
  EXPECT_EQ(entry->MsgType(), M::lmtWarning);
}

class Truncation : public ::testing::Test {
protected:
  // The clock replaces NowFunc before any step runs, so truncation notes and LastTruncated all use
  // its fixed time.
  void SetUp() override { log.NowFunc = clock.Func(); }
  TestClock clock;
  TAppLogger log;
  // Start of the note Truncate adds after the kept entries. The number after "to" is the running
  // text size, counted from the newest entry, at the first entry that takes it past the limit.
  const std::string note = "Log was truncated @ 2026-03-14 10:30:00, to ";
};

TEST_F(Truncation, KeepsNewestEntriesUpToTheLimit) {
  log.SetMaxLogSize(1); // 1024 characters
  const std::string t300(300, 'x');
  for (const char* name : {"e1", "e2", "e3", "e4", "e5"}) log.InsertEntry(nullptr, name + t300.substr(2));
  log.AppendEntry(log.Root()->GetChild(1), t300); // e4 holds 600
  // An entry's size counts its own text and all its children's. Truncation removes whole top-level
  // entries, from the first one that passes the limit down to the oldest.
  log.Truncate();
  // e5 300 + e4 600 = 900; e3 brings it to 1200: e3 and all older ones go.
  ASSERT_EQ(log.Count(), 3);
  EXPECT_EQ(log.Root()->GetChild(0)->Text().substr(0, 2), "e5");
  EXPECT_EQ(log.Root()->GetChild(1)->Text().substr(0, 2), "e4");
  EXPECT_EQ(log.Root()->GetChild(1)->Count(), 1);
  EXPECT_EQ(log.Root()->GetChild(2)->Text(), note + "1200 bytes");
  // Truncate records NowFunc's time in LastTruncated.
  EXPECT_EQ(log.LastTruncated(), clock.now.load());
}

TEST_F(Truncation, ZeroLimitDropsFromTheFirstEntryWithText) {
  log.SetMaxLogSize(0);
  // A subtree with no text adds 0, which does not pass a limit of 0, so it stays.
  log.AppendEntry(log.AppendEntry(nullptr, ""), ""); // no text in this subtree
  log.AppendEntry(log.AppendEntry(nullptr, ""), "abc");
  log.AppendEntry(nullptr, "later");
  log.Truncate();
  ASSERT_EQ(log.Count(), 2);
  EXPECT_EQ(log.Root()->GetChild(0)->Count(), 1);
  // The second subtree brings the total to 3, past 0, so it and the older later entry both go.
  EXPECT_EQ(log.Root()->GetChild(1)->Text(), note + "3 bytes");
}

TEST_F(Truncation, BelowTheLimitOnlyStampsTheTime) {
  log.SetMaxLogSize(1);
  log.AppendEntry(nullptr, std::string(1024, 'x')); // exactly at the limit is not beyond it
  log.Truncate();
  EXPECT_EQ(log.Count(), 1);
  EXPECT_EQ(log.Root()->GetChild(0)->Text().size(), 1024u);
  EXPECT_EQ(log.LastTruncated(), clock.now.load());
}

// Automatic truncation runs on an insert only once about half an hour has passed since
// LastTruncated. Here 29 minutes keeps both entries and the stamp, and 31 minutes truncates and
// restamps.
TEST_F(Truncation, AutomaticAtMostEveryHalfHour) {
  log.SetMaxLogSize(0);
  log.SetAutoTruncLog(true);
  const TDateTime start = clock.now.load();
  log.SetLastTruncated(start);
  log.AppendEntry(nullptr, "old");
  clock.now = start + 29 * OneMinute;
  log.InsertEntry(nullptr, "new");
  EXPECT_EQ(log.Count(), 2);
  EXPECT_EQ(log.LastTruncated(), start);

  clock.now = start + 31 * OneMinute;
  TLogItem* newest = log.InsertEntry(nullptr, "newest");
  // The new entry itself is kept; everything else from the first text on goes.
  ASSERT_EQ(log.Count(), 2);
  EXPECT_EQ(log.Root()->GetChild(0), newest);
  // The note's count is 6, the kept newest entry's own text, which already passes the limit of 0.
  EXPECT_EQ(log.Root()->GetChild(1)->Text(), "Log was truncated @ 2026-03-14 11:01:00, to 6 bytes");
  EXPECT_EQ(log.LastTruncated(), start + 31 * OneMinute);
}

TEST_F(Truncation, AutomaticNeverFreesTheEntryItReturns) {
  log.SetMaxLogSize(0);
  TLogItem* oldRun = log.AppendEntry(nullptr, "old run");
  log.InsertEntry(nullptr, "newer");
  log.SetAutoTruncLog(true);
  // The add triggers the automatic cut, which starts at newer (5 bytes, past 0) and would take
  // oldRun too. oldRun stays because the new child is being added below it.
  TLogItem* child = log.AppendTypedEntry(oldRun, "file", M::lmtFile);
  // "newer" pushed the count over; the old run survives for its new child.
  EXPECT_EQ(child->Parent(), oldRun);
  EXPECT_EQ(child->MsgType(), M::lmtFile);
  EXPECT_EQ(Texts(log.Root()), (std::vector<std::string>{"old run", note + "5 bytes"}));
}

TEST(AppLoggerDump, TextIndentsThreeSpacesPerLevel) {
  TAppLogger log;
  TLogItem* run = log.AppendEntry(nullptr, "run");
  TLogItem* phase = log.AppendEntry(run, "phase");
  log.AppendEntry(phase, "file");
  log.AppendEntry(run, "end");
  log.AppendEntry(nullptr, "next");
  // Each depth below the top level adds three spaces of indent, and children follow their parent.
  EXPECT_EQ(DumpText(log), "run\r\n   phase\r\n      file\r\n   end\r\nnext\r\n");
}

struct DumpCase {
  // Both limits are in units of 1024 characters, as given to the setters; cut says whether the
  // third top-level entry gives way to the dump limit message.
  int dumpLimit, maxLogSize;
  bool cut;
  std::vector<int> progress; // OnProgress values, the closing 0 included
};

class DumpLimit : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpLimit, CutsAfterTheLimitAndReportsProgress) {
  const DumpCase& c = GetParam();
  TAppLogger log;
  log.SetDumpLimit(c.dumpLimit);
  log.SetMaxLogSize(c.maxLogSize);
  log.SetDumpLimitMessage("Remaining log items truncated");
  std::vector<int> progress;
  log.OnProgress = [&](TAppLogger*, int p) { progress.push_back(p); };
  // 600 characters each: the check before the third top-level entry sees 1200.
  log.AppendTypedEntry(nullptr, std::string(600, 'a'), M::lmtError);
  log.AppendEntry(nullptr, std::string(600, 'b'));
  log.AppendEntry(nullptr, "c");

  RecordingView view;
  view.AddNode(nullptr, "stale", 0);
  // AssignTo brackets its work with BeginUpdate and EndUpdate and clears the view first, so the
  // stale node is gone.
  log.AssignTo(view);
  EXPECT_EQ(progress, c.progress);
  EXPECT_EQ(log.Progress(), 0);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"begin", "clear", "end"}));
  ASSERT_EQ(view.nodes.size(), 3u);
  EXPECT_EQ(view.nodes[0].image, 4);
  if (c.cut) {
    EXPECT_EQ(view.nodes[2].text, "Remaining log items truncated");
    EXPECT_EQ(view.nodes[2].image, 1);
  } else {
    EXPECT_EQ(view.nodes[2].text, "c");
  }

  progress.clear();
  std::string text = DumpText(log);
  EXPECT_EQ(progress, c.progress);
  // 1207 is 602 + 602 + 3 characters for three CRLF lines; 1204 when cut shows that the text dump
  // leaves out both "c" and the limit message.
  EXPECT_EQ(text.size(), c.cut ? 1204u : 1207u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpLimit,
                         ::testing::Values(DumpCase{1, 0, true, {59, 117, 0}},  // 600/1024, 1200/1024
                                           DumpCase{1, 2, true, {29, 59, 0}},   // measured against the larger
                                           DumpCase{0, 1, false, {59, 117, 0}}, // never cut, against MaxLogSize
                                           DumpCase{0, 0, false, {0}}));        // nothing to measure against

TEST(AppLoggerDump, LimitStopsInsideASubtree) {
  TAppLogger log;
  log.SetDumpLimit(1);
  // 1025 characters pass the 1024 limit within the first entry, so its child is not written. The
  // limit node goes to the top level with the message the log uses when none is set.
  TLogItem* run = log.AppendEntry(nullptr, std::string(1025, 'r'));
  log.AppendEntry(run, "child");
  log.AppendEntry(nullptr, "next");
  RecordingView view;
  log.AssignTo(view);
  ASSERT_EQ(view.nodes.size(), 2u);
  EXPECT_EQ(view.nodes[1].text, "Dump limit reached");
  EXPECT_EQ(view.nodes[1].parent, -1);
}

// The activity window's progress handler processes pending work, which may
// log, truncate or clear while the dump is still going.
TEST(AppLoggerDump, ProgressHandlerMayChangeTheLog) {
  TAppLogger log;
  log.SetMaxLogSize(1);
  // 50 top-level entries with one child each give 100 lines in the dump.
  for (int i = 0; i < 50; ++i) log.AppendEntry(log.AppendEntry(nullptr, std::string(100, 'x')), "child");
  int calls = 0;
  log.OnProgress = [&](TAppLogger* sender, int percent) {
    // Percent 0 is the closing call, made after the dump has finished, so the handler skips it.
    if (percent == 0) return;
    sender->InsertEntry(nullptr, "from the handler");
    if (++calls % 3 == 0) sender->ClearLog();
  };
  std::string text = DumpText(log);
  EXPECT_EQ(text.substr(0, 5), std::string(5, 'x'));
  // The count stays 100 whatever the handler inserts or clears, and calls above 3 show the dump
  // went on after a ClearLog.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100); // the tree as it was when the dump began
  EXPECT_GT(calls, 3);
}

TEST(AppLoggerLeaks, CountsLiveEntriesAndReportsThem) {
  // LiveLogItems counts every log item alive in the process, each logger's root included.
  ASSERT_EQ(LiveLogItems(), 0);
  std::vector<std::pair<std::string, std::string>> boxes;
  TMessageBoxHook hook = [&](const std::string& text, const std::string& caption, TMessageBoxIcon) {
    boxes.emplace_back(text, caption);
  };
  {
    TAppLogger log;
    log.AppendEntry(log.AppendEntry(nullptr, "a"), "b");
    // ReportUnfreedLogItems returns the live count and shows a box through the hook only when it
    // is nonzero: one box for 3, none after the log is gone.
    EXPECT_EQ(ReportUnfreedLogItems(hook), 3); // the root counts
  }
  EXPECT_EQ(ReportUnfreedLogItems(hook), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], std::make_pair(std::string("3 log items unfreed"), std::string("Error")));
}

// ---- Stored form ----

std::vector<uint8_t> Bytes(std::initializer_list<std::string> Parts) {
  // Concatenates the parts as raw bytes; parts built with an explicit length keep their embedded
  // zero bytes, where a plain literal would stop at the first one.
  std::vector<uint8_t> out;
  for (const auto& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A two-entry log as the component stream spells it out.
const std::vector<uint8_t> kTinyLog = Bytes({
    "TPF0",
    "\x0A"
    "TAppLogger",
    "\x06"
    "Logger",
    std::string("\x04"
                "Left"
                "\x02\x00",
                7),
    std::string("\x03"
                "Top"
                "\x02\x00",
                6),
    std::string("\x05"
                "Width"
                "\x02\x00",
                8),
    std::string("\x06"
                "Height"
                "\x02\x00",
                9),
    "\x0C"
    "AutoTruncLog"
    "\x08",
    "\x10"
    "DumpLimitMessage"
    "\x06\x1D"
    "Remaining log items truncated",
    "\x05"
    "Items"
    "\x01",
    std::string("\x06\x03"
                "run"
                "\x02\x04"
                "\x01",
                8), // "run", lmtError, children:
    std::string("\x06\x04"
                "file"
                "\x02\x06"
                "\x01\x00",
                10),        //   "file", lmtFile, none
    std::string("\x00", 1), // end of "run"'s children
    std::string("\x06\x00"
                "\x02\x00"
                "\x01\x00",
                6),             // "", lmtBlank, none
    std::string("\x00", 1),     // end of Items
    std::string("\x00\x00", 2), // end of properties, of children
});

// Builds in code the same log that kTinyLog spells out, so saving it must give exactly those
// bytes.
void BuildTinyLog(TAppLogger& Log) {
  Log.SetDumpLimitMessage("Remaining log items truncated");
  TLogItem* run = Log.AppendTypedEntry(nullptr, "run", M::lmtError);
  Log.AppendTypedEntry(run, "file", M::lmtFile);
  Log.AppendEntry(nullptr, "");
}

TEST(AppLoggerStore, WritesTheExpectedBytes) {
  TAppLogger log;
  BuildTinyLog(log);
  EXPECT_EQ(log.SaveToBytes(), kTinyLog);
}

TEST(AppLoggerStore, ReadsWithoutOnLoggedAndRoundTripsByteExact) {
  TAppLogger log;
  int logged = 0;
  log.OnLogged = [&](TAppLogger*, M) { ++logged; };
  // Loading sets Loading while it reads, and types assigned then fire no OnLogged, although the
  // run entry is an error.
  log.LoadFromBytes(kTinyLog.data(), kTinyLog.size());
  EXPECT_EQ(logged, 0);
  EXPECT_FALSE(log.Loading());
  ASSERT_EQ(Texts(log.Root()), (std::vector<std::string>{"run", ""}));
  TLogItem* run = log.Root()->GetChild(0);
  EXPECT_EQ(run->MsgType(), M::lmtError);
  EXPECT_EQ(run->GetChild(0)->MsgType(), M::lmtFile);
  EXPECT_EQ(run->GetChild(0)->Parent(), run);
  EXPECT_EQ(run->Parent(), log.Root());
  EXPECT_EQ(log.DumpLimitMessage(), "Remaining log items truncated");
  // Saving what was loaded reproduces the input byte for byte.
  EXPECT_EQ(log.SaveToBytes(), kTinyLog);
  // Entries typed after loading notify again.
  run->SetMsgType(M::lmtWarning);
  EXPECT_EQ(logged, 1);
}

// Only stored properties come back: MaxLogSize and DumpLimit return as 0. The empty
// DumpLimitMessage differs from the constructor's text and is restored as empty.
TEST(AppLoggerStore, PropertiesRoundTrip) {
  TAppLogger log;
  log.Left = -5;
  log.Width = 40000; // 32-bit value
  log.SetAutoTruncLog(true);
  log.SetLastTruncated(EncodeDateTime(2026, 3, 14, 10, 30, 15, 250));
  log.SetMaxLogSize(100);                          // not stored
  log.SetDumpLimit(7);                             // not stored
  log.SetDumpLimitMessage("");                     // differs from the constructor's text
  log.AppendEntry(nullptr, std::string(300, 'L')); // long string
  std::vector<uint8_t> bytes = log.SaveToBytes();

  TAppLogger back;
  back.LoadFromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(back.Left, -5);
  EXPECT_EQ(back.Width, 40000);
  EXPECT_TRUE(back.AutoTruncLog());
  EXPECT_EQ(back.LastTruncated(), log.LastTruncated());
  EXPECT_EQ(back.MaxLogSize(), 0);
  EXPECT_EQ(back.DumpLimit(), 0);
  EXPECT_EQ(back.DumpLimitMessage(), "");
  EXPECT_EQ(back.SaveToBytes(), bytes);
}

// Loading adds the stored entries after the existing ones instead of replacing the log.
TEST(AppLoggerStore, LoadingAppendsToWhatIsThere) {
  TAppLogger log;
  log.AppendEntry(nullptr, "before");
  log.LoadFromBytes(kTinyLog.data(), kTinyLog.size());
  EXPECT_EQ(Texts(log.Root()), (std::vector<std::string>{"before", "run", ""}));
}

// Whatever is wrong with the input, the load fails with the module's error and
// leaves the log as it was.
void ExpectRejected(const std::vector<uint8_t>& Input, const std::string& Why) {
  // The log gets an entry and a property first, so any partial change by a failed load would show
  // in the saved bytes. The live count shows that entries built before the failure were freed.
  SCOPED_TRACE(Why);
  TAppLogger log;
  log.AppendEntry(nullptr, "kept");
  log.Left = 9;
  const std::vector<uint8_t> before = log.SaveToBytes();
  const int live = LiveLogItems();
  EXPECT_THROW(log.LoadFromBytes(Input.data(), Input.size()), EAppLoggerException);
  EXPECT_EQ(log.SaveToBytes(), before);
  EXPECT_EQ(LiveLogItems(), live);
  EXPECT_FALSE(log.Loading());
}

TEST(AppLoggerStore, RejectsEveryTruncation) {
  // Every proper prefix, the empty input included, must fail; only the full stream is accepted.
  for (size_t n = 0; n < kTinyLog.size(); ++n) {
    std::vector<uint8_t> cut(kTinyLog.begin(), kTinyLog.begin() + static_cast<std::ptrdiff_t>(n));
    ExpectRejected(cut, "first " + std::to_string(n) + " bytes");
  }
}

TEST(AppLoggerStore, RejectsGarbledInput) {
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string s(kTinyLog.begin(), kTinyLog.end());
    // Changes only the first place the pattern occurs.
    s.replace(s.find(from), from.size(), to);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  ExpectRejected(replaced("TPF0", "TPF1"), "signature");
  ExpectRejected(replaced(std::string("\x02\x06", 2), std::string("\x02\x07", 2)), "message type 7");
  ExpectRejected(replaced(std::string("\x02\x04", 2), std::string("\x02\xFF", 2)), "message type -1");
  ExpectRejected(replaced(std::string("\x06\x03run", 5), std::string("\x09\x03run", 5)), "text not a string");
  ExpectRejected(replaced(std::string("\x06\x03run", 5), std::string("\x06\xF0run", 5)), "string beyond the end");
  ExpectRejected(replaced("\x05"
                          "Items",
                          "\x05"
                          "Itemz"),
                 "unknown property");
  // A record nested far deeper than any log: refused, not a stack overflow.
  const std::string tiny(kTinyLog.begin(), kTinyLog.end());
  // The 7 covers the one-byte length, the five letters of Items and the list tag; only the nested
  // records follow, never closed.
  std::string deep = tiny.substr(0, tiny.find("\x05"
                                              "Items") +
                                        7); // through the list tag of Items
  for (int i = 0; i < 200000; ++i) deep += std::string("\x06\x00\x02\x00\x01", 5);
  ExpectRejected(std::vector<uint8_t>(deep.begin(), deep.end()), "deep nesting");
}

TEST(AppLoggerStore, IgnoresBytesAfterTheEnd) {
  std::vector<uint8_t> padded = kTinyLog;
  padded.insert(padded.end(), 5, 0xAB);
  TAppLogger log;
  log.LoadFromBytes(padded.data(), padded.size());
  // Reading stops at the stream's end markers, so trailing bytes are neither loaded nor rejected.
  EXPECT_EQ(log.SaveToBytes(), kTinyLog);
}

class LogFile : public ::testing::Test {
protected:
  // Files in the folder other than the log itself (left-over temporaries).
  std::vector<std::string> Others(const std::string& Dir, const std::string& Keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir))
      if (e.path().filename() != Keep) out.push_back(e.path().filename());
    return out;
  }
  test::TempDir dir;
};

TEST_F(LogFile, SavesAndLoads) {
  TAppLogger log;
  BuildTinyLog(log);
  const std::string path = dir / "QZ-Log.Log";
  dir.WriteFile("QZ-Log.Log", "previous");
  ::chmod(path.c_str(), 0640);
  // What a save killed half-way left behind goes with the next save.
  test::Backdate(dir.WriteFile("QZ-Log.Log.tarnwall-tmp-4242-0", "partial"), 3600);
  // The leftover is backdated an hour, and this save is expected to remove it along with writing
  // the log.
  log.SaveToFile(path);
  EXPECT_EQ(test::ReadHostFile(path), std::string(kTinyLog.begin(), kTinyLog.end()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u); // the user's permissions survive the replacement
  EXPECT_TRUE(Others(dir.Path(), "QZ-Log.Log").empty());

  TAppLogger back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.SaveToBytes(), kTinyLog);
}

// Load errors include the path, an empty file is rejected like any short stream, and failed loads
// add no entries.
TEST_F(LogFile, LoadErrorsNameTheFile) {
  TAppLogger log;
  const std::string missing = dir / "missing.log";
  try {
    log.LoadFromFile(missing);
    FAIL();
  } catch (const EAppLoggerException& e) {
    EXPECT_NE(e.Message().find(missing), std::string::npos);
  }
  const std::string empty = dir.WriteFile("empty.log", "");
  EXPECT_THROW(log.LoadFromFile(empty), EAppLoggerException);
  EXPECT_EQ(log.Count(), 0);
}

TEST_F(LogFile, FailedSaveKeepsThePreviousFile) {
  TAppLogger log;
  BuildTinyLog(log);
  // The temporary file cannot be created in a folder that does not exist.
  EXPECT_THROW(log.SaveToFile(dir / "no-such-dir/QZ-Log.Log"), EAppLoggerException);

  // The rename fails: a folder is in the way. It stays, and no temporary is left.
  std::filesystem::create_directory(dir / "taken");
  dir.WriteFile("taken/inner", "x");
  // Renaming a file over a non-empty folder fails, so the folder and its file stay.
  EXPECT_THROW(log.SaveToFile(dir / "taken"), EAppLoggerException);
  EXPECT_EQ(dir.ReadFile("taken/inner"), "x");
  EXPECT_EQ(Others(dir.Path(), "taken"), std::vector<std::string>{});
}

TEST_F(LogFile, FullDiskMidWriteKeepsThePreviousFile) {
  const std::string path = dir.WriteFile("QZ-Log.Log", "the old log");
  TAppLogger log;
  // 100 entries of 100 characters make over 10000 bytes, well past the 4096-byte limit set below.
  for (int i = 0; i < 100; ++i) log.AppendEntry(nullptr, std::string(100, 'x'));

  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail instead of killing the
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    log.SaveToFile(path);
  } catch (const EAppLoggerException&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(dir.ReadFile("QZ-Log.Log"), "the old log");
  EXPECT_TRUE(Others(dir.Path(), "QZ-Log.Log").empty());
}

// ---- Threads ----

// Copy threads add entries (some in locked sequences that build a subtree,
// some single typed entries that may be truncated away at once) while the
// main thread truncates, dumps, saves and clears. Run under the sanitizers.
TEST(AppLoggerThreads, AddingWhileTruncatingDumpingAndSaving) {
  TAppLogger log;
  std::atomic<double> now{EncodeDate(2026, 1, 1)};
  // Each call returns the current value and moves it a minute on, so automatic truncation keeps
  // finding enough time passed.
  log.NowFunc = [&] { return now.fetch_add(OneMinute); }; // every call a minute later
  // 4 units of 1024 characters, small enough that truncation keeps cutting while the threads add.
  log.SetMaxLogSize(4);
  log.SetAutoTruncLog(true);
  std::atomic<int> logged{0};
  log.OnLogged = [&](TAppLogger*, M) { logged.fetch_add(1); };

  constexpr int kThreads = 4, kRuns = 1500;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        {
          // The run, its phase, files and done are added while holding LogLock, a recursive mutex,
          // so this thread can lock it again inside the calls.
          std::lock_guard<std::recursive_mutex> g(LogLock());
          TLogItem* run = log.InsertEntry(nullptr, "");
          run->SetText("thread " + std::to_string(t) + " run " + std::to_string(r));
          TLogItem* phase = log.AppendTypedEntry(run, "phase", M::lmtInformation);
          for (int f = 0; f < 5; ++f) log.AppendTypedEntry(phase, "file " + std::to_string(f), M::lmtFile);
          log.InsertEntryAfter(phase, "done");
        }
        // Added without the lock; automatic truncation may drop it at once, but its OnLogged call
        // still counts.
        log.InsertTypedEntry(nullptr, "error of thread " + std::to_string(t), M::lmtError);
      }
    });
  }
  std::thread main([&] {
    RecordingView view;
    int round = 0;
    while (!stop.load()) {
      log.Truncate();
      std::ostringstream text;
      log.DumpToStream(text);
      log.AssignTo(view);
      std::vector<uint8_t> bytes = log.SaveToBytes();
      TAppLogger copy;
      // Loading each snapshot into a fresh logger checks that bytes saved while other threads
      // write still read back.
      copy.LoadFromBytes(bytes.data(), bytes.size());
      // Every tenth round clears the log while the threads are still adding.
      if (++round % 10 == 0) log.ClearLog();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  main.join();

  // One OnLogged per lmtError insert, 6000 in all; the information and file entries fire none.
  EXPECT_EQ(logged.load(), kThreads * kRuns);
  // Every entry still in the tree is counted once, and nothing else is alive.
  int nodes = 0;
  auto walk = [&](const auto& self, const TLogItem* item) -> void {
    ++nodes;
    for (int i = 0; i < item->Count(); ++i) {
      EXPECT_EQ(item->GetChild(i)->Parent(), item);
      self(self, item->GetChild(i));
    }
  };
  walk(walk, log.Root());
  // Equal counts show that every removed entry was freed and that no live item is outside the
  // tree.
  EXPECT_EQ(LiveLogItems(), nodes);
}

} // namespace
} // namespace tarnwall
