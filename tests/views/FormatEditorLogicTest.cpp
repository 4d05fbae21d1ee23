// The format editor's decisions without its window: OK's checks and where the
// format goes, the sample parse with its date/time rule, and the server work
// against a real pyftpdlib server on 127.0.0.1 (and a scripted one where the
// exact commands or a silent server matter).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "devices/FormatCollection.h"
#include "devices/ftp/FtpClientServers.h"
#include "model/MirrorItem.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"
#include "views/FormatEditorLogic.h"

namespace tarnwall {
namespace {

using platform::mrNo;
using platform::mrOk;
using platform::mrYes;
using platform::TScopedMessageBox;
using platform::TScriptedMessageBox;
using test::PyFtpServer;
using test::ScriptedFtpServer;
using test::TempDir;

// The configured e-mail address: the anonymous password when the item asks for it, and a string
// the server tests check never appears in shown server lines.
const std::string kEmail = "backup@example.org";
// A Unix LIST layout: attributes, three skipped columns, size, then month, day, year and a 24-hour
// hh:mm time, then the name. The missing-year test shows it also parses "Mar 3 14:30" lines, with
// the date then marked unreliable.
const std::string kUnixExpression =
    "attributes skip skip skip size date month day year time 24 hour skipsym : minute filename";

// A format that passes OK's checks (the settings only: formats do not copy).
struct ValidFormat : TFormatItem {
  // Fills exactly the three settings OK insists on (name, expression, list command), so each case
  // below can clear one and see only that one reported.
  ValidFormat() {
    Name = "Test server";
    FileExp = kUnixExpression;
    ListCommand = "LIST";
  }
};

// ---------------------------------------------------------------- OK

TEST(FormatEditorSave, EachMissingFieldKeepsTheWindowOpenWithItsMessage) {
  // One validation case: how to empty a field, the field SaveEditedFormat must return, and the
  // message text and caption it must show.
  struct Case {
    void (*Clear)(TFormatItem&);
    TFormatField Field;
    const char* Text;
    const char* Caption;
  };
  const Case cases[] = {
      {[](TFormatItem& f) { f.Name.clear(); }, TFormatField::ffName,
       "Format item has no name, please give the item a name.", "Validation error"},
      {[](TFormatItem& f) { f.ListCommand.clear(); }, TFormatField::ffListCommand,
       "No FTP LIST command specified - please enter a list command", "Validation error"},
      {[](TFormatItem& f) { f.FileExp.clear(); }, TFormatField::ffExpression, "An expression must be supplied.",
       "No expression entered"},
  };
  // Each case installs its own scripted box for the loop body, so Questions() holds only that
  // case's one message.
  for (const Case& c : cases) {
    TScriptedMessageBox box;
    TScopedMessageBox installed(box);
    box.SetNextAnswer(mrOk);
    ValidFormat work;
    c.Clear(work);
    // The collection count before the save shows that a rejected save adds nothing.
    const int before = GlobalFormatItems().Count();
    TFormatItem* saved = nullptr;
    // A null original means "new format"; the return value names the failing field, ffNone on
    // success.
    EXPECT_EQ(SaveEditedFormat(work, nullptr, &saved), c.Field) << c.Text;
    EXPECT_EQ(saved, nullptr);
    EXPECT_EQ(GlobalFormatItems().Count(), before);
    ASSERT_EQ(box.Questions().size(), 1u);
    EXPECT_EQ(box.Questions()[0].Request.Text, c.Text);
    EXPECT_EQ(box.Questions()[0].Request.Caption, c.Caption);
  }
  // A name alone missing is reported before the other two.
  TFormatItem empty;
  // With the list command also empty and no message box installed, CheckEditedFormat is asked
  // directly; it returns the first failing field without saving.
  empty.ListCommand.clear();
  EXPECT_EQ(CheckEditedFormat(empty).Field, TFormatField::ffName);
}

TEST(FormatEditorSave, ANewFormatJoinsTheCollectionWithAFreshIdAndAnEditedOneKeepsItsId) {
  TScriptedMessageBox box;
  TScopedMessageBox installed(box);
  ValidFormat work;
  // A setting outside the three required ones, to show that the whole edited item reaches the
  // collection.
  work.SupportsCHMOD = true;
  const int before = GlobalFormatItems().Count();
  // Snapshot of the existing IDs, so the new ID can be shown to differ from all of them.
  std::vector<int> ids;
  for (int i = 0; i < before; ++i) ids.push_back(GlobalFormatItems().Items(i)->UniqueID);

  TFormatItem* saved = nullptr;
  // Saved as new: appended to the global collection, and saved points at the collection's own
  // item, as FindByID confirms below.
  ASSERT_EQ(SaveEditedFormat(work, nullptr, &saved), TFormatField::ffNone);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(GlobalFormatItems().Count(), before + 1);
  EXPECT_EQ(GlobalFormatItems().FindByID(saved->UniqueID), saved);
  EXPECT_GT(saved->UniqueID, 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), saved->UniqueID), 0);
  EXPECT_EQ(saved->Name, "Test server");
  EXPECT_TRUE(saved->SupportsCHMOD);

  // The second save passes the saved item as the original: it is updated in place, keeping its
  // pointer, its ID and the collection's size.
  const int id = saved->UniqueID;
  work.Name = "Renamed";
  TFormatItem* again = nullptr;
  ASSERT_EQ(SaveEditedFormat(work, saved, &again), TFormatField::ffNone);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(GlobalFormatItems().Count(), before + 1);
  EXPECT_EQ(saved->UniqueID, id);
  EXPECT_EQ(saved->Name, "Renamed");
  // Neither valid save raised a message.
  EXPECT_TRUE(box.Questions().empty());
}

// ---------------------------------------------------------------- client settings

TEST(FormatEditorClient, TakesTheItemsSettingsWithAnonymousLogInAndTheEmailPassword) {
  TFTPOptions options;
  options.ServerAddr = "ftp.example.org";
  options.UserName = "user";
  options.Password = "secret";
  options.Port = 2121;
  options.PassiveMode = true;
  options.Timeout = 40;
  TCustomFtpClient client;
  // The destination is given with backslashes and becomes "/backup/daily"; the numeric port 2121
  // arrives as the string "2121".
  ConfigureEditorClient(client, options, "backup\\daily", kEmail);
  EXPECT_EQ(client.HostName, "ftp.example.org");
  EXPECT_EQ(client.UserName, "user");
  EXPECT_EQ(client.PassWord, "secret");
  EXPECT_EQ(client.Port, "2121");
  EXPECT_TRUE(client.Passive);
  EXPECT_EQ(client.Timeout, 40);
  EXPECT_EQ(client.HostDirName, "/backup/daily");

  // Anonymous with the e-mail option overrides the user "user" and password "secret": the client
  // logs in as "anonymous" with kEmail, and an empty destination gives "/".
  options.Anonymous = true;
  options.UseConfigEMAILAsPassword = true;
  ConfigureEditorClient(client, options, "", kEmail);
  EXPECT_EQ(client.UserName, "anonymous");
  EXPECT_EQ(client.PassWord, kEmail);
  EXPECT_EQ(client.HostDirName, "/");
}

TEST(FormatEditorClient, HostDirectoryAndHiddenServerLines) {
  // Backslashes become slashes, a leading slash is added when missing, a trailing separator is
  // kept, and an empty path is the root.
  const std::pair<const char*, const char*> dirs[] = {
      {"", "/"}, {"/", "/"}, {"backup", "/backup"}, {"\\a\\b\\", "/a/b/"}, {"/x/y", "/x/y"}};
  for (const auto& [path, expected] : dirs) EXPECT_EQ(EditorHostDirectory(path), expected) << path;

  // The expectations show that marked lines containing PASS are hidden (the command and a reply
  // naming it), while an unmarked line starting with PASS and the 331 reply with lowercase
  // "password" stay visible.
  EXPECT_FALSE(ShowServerLine("> PASS ************"));
  EXPECT_FALSE(ShowServerLine("< 530 PASS rejected"));
  EXPECT_TRUE(ShowServerLine("PASS at the start only"));
  EXPECT_TRUE(ShowServerLine("< 331 Username ok, send password."));
  EXPECT_TRUE(ShowServerLine("> USER anonymous"));
}

// ---------------------------------------------------------------- the sample

TEST(FormatEditorSample, AFullLineParsesAndKeepsTheDateTimeOption) {
  TScriptedMessageBox box;
  TScopedMessageBox installed(box);
  ValidFormat work;
  // The same layout with ":second" added, so a full date and time with a year is present.
  work.FileExp = "attributes skip skip skip size date month day year time 24 hour skipsym : minute skipsym : second "
                 "filename";
  // A directory line ('d' attribute) whose name contains a space, to show the name runs to the end
  // of the line.
  const TSampleResult r = ParseSampleLine(work, "drwxr-xr-x 2 ftp ftp 4096 Jan 12 1998 14:30:05 report dir");
  EXPECT_TRUE(r.Parsed);
  EXPECT_EQ(r.ParserText, "Parsed OK");
  // Shown as "Dir"/"File", size and date; the seconds parsed from the sample are not part of the
  // shown date.
  EXPECT_EQ(r.FileData, "Dir: report dir, Size: 4096, Date: 1998-01-12 14:30");
  // A year is present, so the date is reliable and the option on the work item is left set.
  EXPECT_FALSE(r.DateTimeUnreliable);
  EXPECT_FALSE(r.DateTimeOptionCleared);
  EXPECT_TRUE(work.IsDateTimeReliable);
  EXPECT_TRUE(box.Questions().empty());
}

TEST(FormatEditorSample, ALineWithoutAYearClearsTheDateTimeOptionOnce) {
  TScriptedMessageBox box;
  TScopedMessageBox installed(box);
  // One OK for the single "unreliable" message this test expects.
  box.SetNextAnswer(mrOk);
  ValidFormat work;
  // No year column, only a time, as servers list recent files.
  const std::string line = "-rw-r--r-- 1 ftp ftp 1234 Mar 3 14:30 notes.txt";

  const TSampleResult first = ParseSampleLine(work, line);
  EXPECT_TRUE(first.Parsed);
  // The year is not fixed by the sample, so only the prefix and the month-day-time part are
  // checked.
  EXPECT_EQ(first.FileData.rfind("File: notes.txt, Size: 1234, Date: ", 0), 0u) << first.FileData;
  EXPECT_NE(first.FileData.find("-03-03 14:30"), std::string::npos) << first.FileData;
  EXPECT_TRUE(first.DateTimeUnreliable);
  // The first parse turns IsDateTimeReliable off on the work item and reports that it did so.
  EXPECT_TRUE(first.DateTimeOptionCleared);
  EXPECT_FALSE(work.IsDateTimeReliable);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Date/Time values unreliable");
  EXPECT_EQ(box.Questions()[0].Request.Text,
            "The parser has determined that the date/time values returned by the FTP server could be unreliable - "
            "the 'Use date/time in comparision' option will be unchecked");

  // Parsed again, the date is still unreliable, but the option is already off: nothing is cleared
  // and no second message appears. Unscripted() of 0 means no box was asked without a scripted
  // answer.
  const TSampleResult second = ParseSampleLine(work, line);
  EXPECT_TRUE(second.DateTimeUnreliable);
  EXPECT_FALSE(second.DateTimeOptionCleared);
  EXPECT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Unscripted(), 0u);
}

TEST(FormatEditorSample, AFailureShowsTheParsersMessageAndAnEmptySampleNothing) {
  TScriptedMessageBox box;
  TScopedMessageBox installed(box);
  ValidFormat work;
  // Expects a number first, but the sample starts with the attribute column.
  work.FileExp = "size filename";
  const TSampleResult bad = ParseSampleLine(work, "-rw-r--r-- 1 ftp ftp 1234 Mar 3 14:30 notes.txt");
  EXPECT_FALSE(bad.Parsed);
  // The parser's own message follows the "Parsing failed: " prefix.
  EXPECT_EQ(bad.ParserText.rfind("Parsing failed: ", 0), 0u) << bad.ParserText;
  EXPECT_NE(bad.ParserText.find("Expected a numeric value in the input stream for the file size"), std::string::npos);
  EXPECT_TRUE(bad.FileData.empty());
  // A failed parse leaves the date/time option untouched.
  EXPECT_TRUE(work.IsDateTimeReliable);

  // An empty sample yields no parser text at all, neither success nor failure.
  const TSampleResult none = ParseSampleLine(work, "");
  EXPECT_FALSE(none.Parsed);
  EXPECT_TRUE(none.ParserText.empty());
  EXPECT_TRUE(box.Questions().empty());
}

TEST(FormatEditorSample, SkipLineWarning) {
  TScriptedMessageBox box;
  TScopedMessageBox installed(box);
  box.SetNextAnswer(mrOk);
  // The warning for the skip option is one message; only its caption and opening words are
  // checked.
  WarnSkipFailures();
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Warning - please read");
  EXPECT_EQ(box.Questions()[0].Request.Text.rfind("Using this option could cause problems.  If any", 0), 0u);
}

// ---------------------------------------------------------------- server work

// The events of one run, collected until it has finished (bounded).
struct Collected {
  // Every event taken from the editor, in arrival order, including the finishing one.
  std::vector<TFormatEditorEvent> Events;
  bool Finished = false;
  bool Success = false;

  // Texts of one kind of event: for status events the right or left column (Right picks), for
  // every other kind the Text field.
  std::vector<std::string> Of(TFormatEditorEvent::TKind Kind, bool Right = true) const {
    std::vector<std::string> out;
    for (const auto& e : Events)
      if (e.Kind == Kind) out.push_back(Kind == TFormatEditorEvent::ekStatus ? (Right ? e.Right : e.Left) : e.Text);
    return out;
  }
  // Lines of the first listing event, or empty when the run listed nothing.
  std::vector<std::string> Listing() const {
    for (const auto& e : Events)
      if (e.Kind == TFormatEditorEvent::ekListing) return e.Lines;
    return {};
  }
  std::vector<TFullListRow> Rows() const {
    std::vector<TFullListRow> rows;
    for (const auto& e : Events)
      if (e.Kind == TFormatEditorEvent::ekRow) rows.push_back(e.Row);
    return rows;
  }
  bool Has(TFormatEditorEvent::TKind Kind, const std::string& Text, bool Right = true) const {
    const auto all = Of(Kind, Right);
    return std::find(all.begin(), all.end(), Text) != all.end();
  }
};

// Polls TakeEvents every 10 ms until an ekFinished event arrives or Seconds pass. Events in the
// same batch after the finished one are still kept; on a timeout Finished stays false, which
// callers assert on.
Collected WaitForRun(TFormatEditorServer& Server, int Seconds = 20) {
  Collected c;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (!c.Finished && std::chrono::steady_clock::now() < until) {
    for (auto& e : Server.TakeEvents()) {
      if (e.Kind == TFormatEditorEvent::ekFinished) {
        c.Finished = true;
        c.Success = e.Success;
      }
      c.Events.push_back(std::move(e));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return c;
}

class FormatEditorServerTest : public ::testing::Test {
protected:
  // The tree gives /daily/ three entries (folders a and b, file report.txt) and seven entries in
  // all below it, which the listing and full-test counts rely on.
  FormatEditorServerTest() : installed_(box_), item_(nullptr) {
    root_.WriteFile("daily/report.txt", "twelve bytes");
    root_.WriteFile("daily/a/one.txt", "1");
    root_.WriteFile("daily/a/deep/two.txt", "22");
    root_.WriteFile("daily/b/three.txt", "333");
    item_.IsFTPItem = true;
    item_.SetDestinationPath("/daily/");
    item_.FTPOptions().ServerAddr = "127.0.0.1";
    // A 10-second timeout bounds each server step well inside WaitForRun's 20 seconds.
    item_.FTPOptions().Timeout = 10;
  }
  // An anonymous item on the pyftpdlib server with the e-mail as password.
  void Anonymous(const PyFtpServer& Server) {
    // The item points at this server's port.
    item_.FTPOptions().Port = Server.Port();
    item_.FTPOptions().Anonymous = true;
    item_.FTPOptions().UseConfigEMAILAsPassword = true;
    // Marked as validated, so no "Confirm connection to server" question is asked; the destination
    // test leaves it unset to get that question.
    item_.DestinationValidated = true;
  }
  // box_ is declared before installed_, so it exists when installed_ is built from it and outlives
  // it.
  TScriptedMessageBox box_;
  TScopedMessageBox installed_;
  TempDir root_;
  TMirrorItem item_;
  ValidFormat format_;
};

TEST_F(FormatEditorServerTest, GetDirectoryLogsInAnonymouslyAndListsTheDestination) {
  PyFtpServer server(root_.Path(), "anonymous", "unused");
  Anonymous(server);
  TFormatEditorServer editor;
  // A second start while the first run is still busy is refused.
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  EXPECT_FALSE(editor.StartGetDirectory(item_, kEmail, format_)) << "a second start while busy";
  const Collected run = WaitForRun(editor);
  ASSERT_TRUE(run.Finished);
  EXPECT_TRUE(run.Success) << ::testing::PrintToString(run.Of(TFormatEditorEvent::ekStatus));
  EXPECT_FALSE(editor.Busy());

  const auto lines = run.Of(TFormatEditorEvent::ekServerLine);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "> USER anonymous"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "> CWD /daily/"), lines.end());
  // Neither the PASS command nor the e-mail used as the password appears in any shown server line.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("PASS"), std::string::npos) << line;
    EXPECT_EQ(line.find(kEmail), std::string::npos) << line;
  }
  // The steps in order, ending idle.
  const auto right = run.Of(TFormatEditorEvent::ekStatus);
  // These right-column texts must appear in this order, possibly with other entries between: each
  // find starts from where the previous step was found.
  const std::vector<std::string> steps = {"Connecting to host ...", "Connected to host", "Change directory...",
                                          "Getting directory..."};
  auto at = right.begin();
  for (const std::string& step : steps) {
    at = std::find(at, right.end(), step);
    EXPECT_NE(at, right.end()) << step;
  }
  EXPECT_TRUE(run.Has(TFormatEditorEvent::ekStatus, "Get directory", false));
  EXPECT_EQ(run.Of(TFormatEditorEvent::ekStatus, false).back(), "Idle");

  // The listing: the three entries of the destination, each a sample that parses.
  const auto listing = run.Listing();
  ASSERT_EQ(listing.size(), 3u) << ::testing::PrintToString(listing);
  std::map<std::string, bool> seen;
  TFormatItem work;
  // Assign copies the format settings into a fresh item; work then carries each parse's file name
  // and directory flag.
  work.Assign(&format_);
  for (const std::string& line : listing) {
    const TSampleResult r = ParseSampleLine(work, line);
    EXPECT_TRUE(r.Parsed) << r.ParserText;
    seen[work.FileName] = work.IsDirectory;
  }
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"a", true}, {"b", true}, {"report.txt", false}}));
  // The recent dates have no year: the option went once, with one message.
  EXPECT_FALSE(work.IsDateTimeReliable);
  // Three parses of yearless lines raised the unreliable-date message only once.
  EXPECT_EQ(box_.Questions().size(), 1u);

  // A second fetch uses the open connection.
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  // The reused connection shows no "Connecting to host ..." step.
  const Collected again = WaitForRun(editor);
  EXPECT_TRUE(again.Success);
  EXPECT_FALSE(again.Has(TFormatEditorEvent::ekStatus, "Connecting to host ..."));
  EXPECT_EQ(again.Listing().size(), 3u);
}

// The server tests connect as the item's runs do: over TLS when the item says
// so, trusting its accepted certificate; a changed setting connects anew.
TEST_F(FormatEditorServerTest, TheItemsTlsSettingIsUsedAndAChangeReconnects) {
  TempDir certs;
  const test::TestCertificate cert = test::MakeTestCertificate(certs.Path());
  // Given the certificate, this server offers TLS.
  PyFtpServer server(root_.Path(), "anonymous", "unused", &cert);
  Anonymous(server);
  item_.FTPOptions().UseTLS = true;
  // The certificate's fingerprint stands as the item's accepted certificate.
  item_.FTPOptions().TLSFingerprint = cert.Fingerprint;
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  ASSERT_TRUE(run.Finished);
  EXPECT_TRUE(run.Success) << ::testing::PrintToString(run.Of(TFormatEditorEvent::ekStatus));
  // "PROT P" in the log shows the data channel was protected too.
  EXPECT_TRUE(run.Has(TFormatEditorEvent::ekServerLine, "> PROT P"));
  EXPECT_EQ(run.Listing().size(), 3u);

  // Without TLS this server takes no log-in: the open TLS connection is not reused.
  item_.FTPOptions().UseTLS = false;
  // With TLS turned off the run connects anew and fails, so the changed setting is not masked by
  // the open TLS connection.
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  const Collected plain = WaitForRun(editor);
  ASSERT_TRUE(plain.Finished);
  EXPECT_FALSE(plain.Success);
  EXPECT_TRUE(plain.Has(TFormatEditorEvent::ekStatus, "Connecting to host ..."));
}

TEST_F(FormatEditorServerTest, TheEmailAddressIsTheAnonymousPassword) {
  // Accepts the log-in, reads one command (the CWD) and refuses it with 550.
  ScriptedFtpServer server([](ScriptedFtpServer::Session& S) {
    S.Login();
    S.Expect(); // CWD
    S.Send("550 No such directory\r\n");
  });
  item_.FTPOptions().Port = server.Port();
  item_.FTPOptions().Anonymous = true;
  item_.FTPOptions().UseConfigEMAILAsPassword = true;
  item_.DestinationValidated = true;
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  // Joining the session first makes Received() complete.
  server.Join();
  const auto received = server.Received();
  // On the wire the password is the e-mail itself, though shown server lines hide it.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], "USER anonymous");
  EXPECT_EQ(received[1], "PASS " + kEmail);
  EXPECT_FALSE(run.Success);
  // The server's reply appears in the right column and "Error" in the left.
  EXPECT_TRUE(run.Has(TFormatEditorEvent::ekStatus, "Server returned error: 550 No such directory"));
  EXPECT_TRUE(run.Has(TFormatEditorEvent::ekStatus, "Error", false));
  EXPECT_TRUE(run.Listing().empty());
}

TEST_F(FormatEditorServerTest, TheDestinationIsVerifiedFirstAndAProblemStopsTheFetch) {
  // A named account, not anonymous.
  PyFtpServer server(root_.Path(), "backup", "pw-9f3");
  item_.FTPOptions().Port = server.Port();
  item_.FTPOptions().UserName = "backup";
  item_.FTPOptions().Password = "pw-9f3";
  // A missing folder, and DestinationValidated is left unset, so the destination is verified
  // first.
  item_.SetDestinationPath("/missing/");
  box_.SetNextAnswer(mrYes); // connect to verify
  box_.SetNextAnswer(mrNo);  // do not create the folder
  // Acknowledges the validation error message.
  box_.SetNextAnswer(mrOk);
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  EXPECT_FALSE(run.Success);
  const auto questions = box_.Questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].Request.Caption, "Confirm connection to server");
  EXPECT_EQ(questions[1].Request.Caption, "Destination path does not exist");
  EXPECT_EQ(questions[2].Request.Caption, "Error validating item");
  std::string expected;
  // The third message's text is whatever the item produces for this validation code.
  item_.ValidationMessage(7, expected);
  EXPECT_EQ(questions[2].Request.Text, expected);
  // Verification stopped the run before any FTP command of the fetch was shown.
  EXPECT_TRUE(run.Of(TFormatEditorEvent::ekServerLine).empty()) << "nothing fetched";
  EXPECT_TRUE(run.Listing().empty());

  // Verified once, not asked again for the same destination.
  box_.Clear();
  item_.SetDestinationPath("/daily/");
  box_.SetNextAnswer(mrYes);
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  // A second fetch to the same destination asks nothing: one question in all, and none unscripted.
  EXPECT_TRUE(WaitForRun(editor).Success);
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  EXPECT_TRUE(WaitForRun(editor).Success);
  EXPECT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(FormatEditorServerTest, WithoutAServerAddressNothingIsFetched) {
  // No address, but validated, so the only message is the missing-address one.
  item_.FTPOptions().ServerAddr.clear();
  item_.DestinationValidated = true;
  box_.SetNextAnswer(mrOk);
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  EXPECT_FALSE(run.Success);
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions()[0].Request.Text, "You must specify a server address first");
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "No server name specifed");
  EXPECT_TRUE(run.Of(TFormatEditorEvent::ekServerLine).empty());
}

TEST_F(FormatEditorServerTest, FullTestWalksEveryFolderLastListedFirst) {
  PyFtpServer server(root_.Path(), "anonymous", "unused");
  Anonymous(server);
  // All seven entries still arrive as rows: 3 in /daily/, 2 in a, 1 in a/deep, 1 in b.
  format_.SkipIfBeginsWith = "t";
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartFullTest(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  ASSERT_TRUE(run.Success) << ::testing::PrintToString(run.Of(TFormatEditorEvent::ekStatus));
  // The last right-column status reports success and the last left-column status starts "FTP
  // activity: ".
  EXPECT_EQ(run.Of(TFormatEditorEvent::ekStatus).back(), "Complete - no errors");
  EXPECT_EQ(run.Of(TFormatEditorEvent::ekStatus, false).back().rfind("FTP activity: ", 0), 0u);

  const auto rows = run.Rows();
  ASSERT_EQ(rows.size(), 7u);
  // Rows come folder by folder; after a folder, its subfolders follow last
  // listed first, each with its own subfolders before the next.
  std::vector<std::string> order;
  std::map<std::string, std::vector<TFullListRow>> byFolder;
  for (const auto& row : rows) {
    // A folder joins order when a new run of rows for it begins.
    if (order.empty() || order.back() != row.Directory) order.push_back(row.Directory);
    byFolder[row.Directory].push_back(row);
  }
  // Rebuilds the expected order with a stack: each folder pushes its directory rows in listing
  // order, so the last one listed is walked next. If a is listed before b, the order is /daily/,
  // /daily/b/, /daily/a/, /daily/a/deep/.
  std::vector<std::string> expected, pending{"/daily/"};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    expected.push_back(folder);
    for (const auto& row : byFolder[folder])
      if (row.Attributes == "Directory") pending.push_back(folder + row.FileName + "/");
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(byFolder.size(), 4u);
  const auto& deep = byFolder["/daily/a/deep/"];
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].FileName, "two.txt");
  EXPECT_EQ(deep[0].Size, "2");
  EXPECT_EQ(deep[0].Attributes, "File");
  // The row's date is ten characters long.
  EXPECT_EQ(deep[0].Date.size(), 10u) << deep[0].Date;
}

TEST_F(FormatEditorServerTest, FullTestStopsAtAParseError) {
  PyFtpServer server(root_.Path(), "anonymous", "unused");
  Anonymous(server);
  // Fails on the first listing line, so no row is produced.
  format_.FileExp = "size filename";
  TFormatEditorServer editor;
  ASSERT_TRUE(editor.StartFullTest(item_, kEmail, format_));
  const Collected run = WaitForRun(editor);
  ASSERT_TRUE(run.Finished);
  EXPECT_FALSE(run.Success);
  EXPECT_TRUE(run.Rows().empty());
  EXPECT_EQ(run.Of(TFormatEditorEvent::ekStatus, false).back(), "Error");
  EXPECT_EQ(run.Of(TFormatEditorEvent::ekStatus).back().rfind("Parsing failed: ", 0), 0u);
}

// A server that greets and then stays silent: only a cancel ends the wait soon.
TEST_F(FormatEditorServerTest, CancelEndsASilentWaitAndDestructionJoins) {
  // The session stays quiet for four seconds after accepting, and the 30-second timeout below is
  // far longer, so only Cancel can finish the run within two seconds.
  ScriptedFtpServer server([](ScriptedFtpServer::Session& S) { S.Pause(4000); });
  item_.FTPOptions().Port = server.Port();
  item_.FTPOptions().Timeout = 30;
  item_.DestinationValidated = true;
  item_.FTPOptions().UserName = "u";
  item_.FTPOptions().Password = "p";
  {
    TFormatEditorServer editor;
    ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
    // Gives the run time to start and block, which Busy() confirms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(editor.Busy());
    const auto start = std::chrono::steady_clock::now();
    editor.Cancel();
    const Collected run = WaitForRun(editor, 5);
    EXPECT_TRUE(run.Finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(run.Success);
    EXPECT_TRUE(run.Has(TFormatEditorEvent::ekStatus, "Operation was aborted"));
  }
  // A second quiet server, for an editor that is destroyed mid-run.
  ScriptedFtpServer silent([](ScriptedFtpServer::Session& S) { S.Pause(4000); });
  item_.FTPOptions().Port = silent.Port();
  // Destroying the editor after 100 ms must stop and join its run within two seconds, not wait out
  // the pause or the timeout.
  const auto start = std::chrono::steady_clock::now();
  {
    TFormatEditorServer editor;
    ASSERT_TRUE(editor.StartGetDirectory(item_, kEmail, format_));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } // destroyed while waiting for the banner
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // No message box was raised without a scripted answer in either run.
  EXPECT_EQ(box_.Unscripted(), 0u);
}

} // namespace
} // namespace tarnwall
