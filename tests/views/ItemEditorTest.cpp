/*
 * Tests the item editor's session and its helper checks against a scripted message box: the
 * verification lines for a rule set, the working copy an edit happens on, the OK sequence with its
 * questions and focus targets, and small helpers for tree keys, folder mapping, format removal and
 * labels. Most tests share the ItemEditor fixture, which puts two items on test drives, installs
 * the scripted box for the fixture's lifetime and opens the session on "Mine". Each test queues
 * answers with SetNextAnswer before the call that asks, so the queued order must match the order
 * of the questions; the recorded questions are read back afterwards. A failed OK names the page,
 * control and rule index to focus.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices/DeviceTestSupport.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpClientServers.h"
#include "model/MirrorItemList.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"
#include "views/HostPaths.h"
#include "views/ItemEditorChecks.h"
#include "views/ItemEditorSession.h"

namespace tarnwall {
namespace {

using namespace platform;

// Whole expected lines, kept as constants so each expectation compares complete strings rather
// than fragments.
const std::string SameDirectory =
    "Error: Two items reference the same directory, this is an inefficient rule configuration";
const std::string OtherDrives = "Error: Two items reference the same directory but on different drives, this will "
                                "cause problems when zipping the files (no problems will occur if you switch to "
                                "using DirectCopy)";
const std::string PathNames = "Warning: You are not storing path names, yet have selected multiple directories.  "
                              "This could cause files from one directory to be overwritten with files from another "
                              "during the ZIP process";

// B is the covered (inner) folder and A the rule covering it, so the order of the arguments
// matters: a subfolder under a recursive rule is Covered("C:\\Data\\Sub\\", "C:\\Data\\").
std::string Covered(const std::string& B, const std::string& A) {
  return "Warning: The directory " + B + " is covered by rule " + A + ". If may have created the rule " + B +
         " because you want to apply different constraints to that subdirectory. Usually, this can be achieved "
         "through the use of constraints on the other rule. It is more efficient";
}

// A rule as the editor makes it: including every file of its folder.
void AddRule(TMirrorItem& Item, const std::string& Folder, bool Subdirs = true) {
  TRule* r = Item.Rules().Add();
  r->SourceDirectory = Folder;
  r->IncludeSubdirs = Subdirs;
  // One default constraint item; later tests reach it as RuleItems().Items(0) and overwrite its
  // text or operation.
  r->RuleItems().Add();
}

// Adds the blank line and the "Verification completed" trailer that every expectation here ends
// with.
std::vector<std::string> WithEnd(std::vector<std::string> Lines) {
  Lines.push_back("");
  Lines.push_back("Verification completed");
  return Lines;
}

// The checks run over each ordered pair of rules, so a symmetric problem between rules 0 and 1 is
// reported once for (0,1) and again for (1,0).
TEST(ItemEditorVerify, LinesForEachOrderedPairOfRules) {
  // An item with no rules gives only the no-rules line before the trailer.
  TMirrorItem none(nullptr);
  EXPECT_EQ(VerificationLines(none),
            WithEnd({"No rules. You need to include some rules before the item will be of any use"}));

  // One folder twice: the error for both orders, and the covered warning for
  // each order whose first rule takes subdirectories.
  TMirrorItem same(nullptr);
  AddRule(same, "C:\\Data\\");
  AddRule(same, "C:\\Data\\", false);
  // Pair (0,1) gives SameDirectory and then Covered, because rule 0 takes subdirectories; pair
  // (1,0) gives only SameDirectory, because rule 1 does not.
  EXPECT_EQ(VerificationLines(same), WithEnd({SameDirectory, Covered("C:\\Data\\", "C:\\Data\\"), SameDirectory}));

  // Case: the same folder for the error, but not covered (that test is exact).
  TMirrorItem cased(nullptr);
  AddRule(cased, "C:\\Data\\");
  AddRule(cased, "c:\\data\\");
  // Both rules take subdirectories, yet no Covered line appears: the same-directory test ignores
  // letter case while the covered test compares exactly.
  EXPECT_EQ(VerificationLines(cased), WithEnd({SameDirectory, SameDirectory}));

  TMirrorItem nested(nullptr);
  AddRule(nested, "C:\\Data\\Sub\\");
  AddRule(nested, "C:\\Data\\");
  // Only the pair (Sub, Data) warns; Data is not covered by Sub, and the two folders differ, so no
  // SameDirectory line appears.
  EXPECT_EQ(VerificationLines(nested), WithEnd({Covered("C:\\Data\\Sub\\", "C:\\Data\\")}));
}

TEST(ItemEditorVerify, ZipItemsWarnOfDrivesAndPathNamesOnce) {
  TMirrorItem zip(nullptr);
  zip.Options().CopyType = moctZIP;
  zip.UseFullPathNames = false;
  AddRule(zip, "C:\\Data\\", false);
  AddRule(zip, "D:\\data\\", false);
  AddRule(zip, "E:\\Other\\", false);
  EXPECT_EQ(VerificationLines(zip), WithEnd({OtherDrives, PathNames, OtherDrives}));

  // With path names, or as a direct copy, neither is said.
  zip.UseFullPathNames = true;
  // With full path names stored only the drive error remains.
  EXPECT_EQ(VerificationLines(zip), WithEnd({OtherDrives, OtherDrives}));
  zip.Options().CopyType = moctCopy;
  zip.UseFullPathNames = false;
  // A direct copy gives neither of the ZIP lines, leaving only the trailer.
  EXPECT_EQ(VerificationLines(zip), WithEnd({}));

  TScriptedMessageBox box;
  TScopedMessageBox use(box);
  // Each line is followed by "\r", so the lines {"", "Verification completed"} become
  // "\rVerification completed\r".
  ShowVerification(zip);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Verification results");
  EXPECT_EQ(box.Questions()[0].Request.Text, "\rVerification completed\r");
  EXPECT_EQ(box.Questions()[0].Request.Icon, miInformation);
}

// Fixture shared by the session tests below.
class ItemEditor : public ::testing::Test {
protected:
  ItemEditor() {
    drives.WriteFile("src/a.txt", "a");
    drives.WriteFile("dest/old.txt", "o"); // the destination exists: OK asks nothing

    other.Name = "Other";
    other.SetDestinationPath("X:\\dest\\sub\\");
    item.Name = "Mine";
    item.SetDestinationPath("X:\\dest\\");
    AddRule(item, "X:\\src\\");
    // A known due time, so tests can tell which time OK writes back.
    item.NextExecution = EncodeDateTime(2030, 1, 7, 10, 0, 0);
    // Opens the session only after the item is set up, so the working copy holds these values.
    session.SetMirrorItem(item);
  }

  // Captions of the questions asked so far, in the order they were asked.
  std::vector<std::string> Captions() const {
    std::vector<std::string> v;
    for (const auto& q : box.Questions()) v.push_back(q.Request.Caption);
    return v;
  }

  // Makes the work item an FTP item for Folder on 127.0.0.1:Port with the
  // first listing format; its FTP options are left to the caller.
  TFTPOptions& FtpWorkItem(const std::string& Folder, int Port) {
    TMirrorItem& work = session.WorkItem();
    work.IsFTPItem = true;
    work.SetDestinationPath(Folder);
    TFTPOptions& ftp = work.FTPOptions();
    ftp.ServerAddr = "127.0.0.1";
    ftp.Port = Port;
    // The global format collection is shared, so its lock is held while the first format's id is
    // read.
    std::lock_guard lock(GlobalFormatItemsLock());
    ftp.FormatItemID = GlobalFormatItems().Items(0)->UniqueID;
    return ftp;
  }

  // Members are built in declaration order: the drives and the scripted box exist before the
  // session, Other is added before Mine so the list holds Other at index 0 and Mine at index 1,
  // and the session is made from the finished list.
  test::DeviceDrives drives;
  TScriptedMessageBox box;
  TScopedMessageBox useBox{box};
  TMirrorItemList list;
  TMirrorItem& other = *list.Add();
  TMirrorItem& item = *list.Add();
  TItemEditorSession session{list};
  // Records each enable(bool) call; an OK that disables and then re-enables the window shows up as
  // {false, true}.
  std::vector<bool> enabled;
  std::function<void(bool)> enable = [this](bool On) { enabled.push_back(On); };
};

// The session edits a copy, so changes reach the original only through OK.
TEST_F(ItemEditor, WorksOnACopyOutsideTheNameCheck) {
  TMirrorItem& work = session.WorkItem();
  EXPECT_NE(&work, &item);
  EXPECT_EQ(session.OriginalItem(), &item);
  // The copy is left out of the name check, so it never clashes with the original it was taken
  // from.
  EXPECT_TRUE(work.ExcludeFromNameCheck);
  EXPECT_EQ(list.CountByName("Mine"), 1); // the copy does not count against the item
  work.Name = "Changed";
  EXPECT_EQ(item.Name, "Mine");
}

TEST_F(ItemEditor, OverlapOfDestinationsGuardsTheDeletedFilesOptions) {
  list.Add()->Name = "Zipped";
  list.GetCollectionItem(2)->SetDestinationPath("X:\\dest\\z\\");
  list.GetCollectionItem(2)->Options().CopyType = moctZIP;
  list.Add()->Name = "Cased";
  list.GetCollectionItem(3)->SetDestinationPath("x:\\DEST\\");
  list.Add()->Name = "Deeper";
  list.GetCollectionItem(4)->SetDestinationPath("X:\\dest\\sub\\more\\");
  // Other (X:\dest\sub\) and Deeper (X:\dest\sub\more\) are listed and numbered 1) and 2); Zipped,
  // a ZIP item, and Cased, at x:\DEST\, are not.
  const std::string overlap = session.ItemsInsideDestination();
  EXPECT_EQ(overlap, "The following item(s) backup to (or a subdirectory of) this items destination path. The option "
                     "should not be enabled unless you either change this items destination path, or alter the "
                     "destination paths of the listed item(s).\r\r1) Other, \r2) Deeper");

  // Turning on DumpDeletedFiles asks with OK/Cancel: Cancel refuses it and leaves it off, and OK
  // keeps it on.
  box.SetNextAnswer(mrCancel);
  EXPECT_FALSE(session.SetDumpDeletedFiles(true));
  EXPECT_FALSE(session.WorkItem().DumpDeletedFiles);
  box.SetNextAnswer(mrOk);
  EXPECT_TRUE(session.SetDumpDeletedFiles(true));
  EXPECT_TRUE(session.WorkItem().DumpDeletedFiles);
  EXPECT_EQ(box.Questions()[0].Request.Text,
            overlap + "\r\rClick OK to leave the option enabled, Canel to diable it. ");
  // DeleteDeletedFiles is refused even after OK; that box only informs, and its text is the
  // overlap list alone.
  box.SetNextAnswer(mrOk);
  EXPECT_FALSE(session.SetDeleteDeletedFiles(true));
  EXPECT_FALSE(session.WorkItem().DeleteDeletedFiles);
  EXPECT_EQ(Captions(),
            (std::vector<std::string>{"Warning! - This could cause problems!", "Warning! - This could cause problems!",
                                      "Unable to enable option: Delete files no longer on the source"}));
  EXPECT_EQ(box.Questions()[2].Request.Text, overlap);

  // A ZIP item has no overlap; turning it into a direct copy checks again.
  session.SetCopyType(moctZIP);
  // Once the item is a ZIP item nothing overlaps, so deletion can be enabled without a question.
  EXPECT_EQ(session.ItemsInsideDestination(), "");
  EXPECT_TRUE(session.SetDeleteDeletedFiles(true));
  box.Clear();
  box.SetNextAnswer(mrCancel);
  box.SetNextAnswer(mrOk);
  // Back to a direct copy, both options are checked again: Cancel turns off DumpDeletedFiles, and
  // DeleteDeletedFiles ends off after the OK answer, as in the refusal above; Unscripted() of 0
  // shows no question came without a queued answer.
  session.SetCopyType(moctCopy);
  EXPECT_FALSE(session.WorkItem().DumpDeletedFiles);
  EXPECT_FALSE(session.WorkItem().DeleteDeletedFiles);
  EXPECT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Unscripted(), 0u);
}

// OK writes the edited copy back but keeps the scheduling state the original gained while the
// window was open.
TEST_F(ItemEditor, OkWritesTheCopyBackAndKeepsTheManagersNextExecution) {
  session.WorkItem().Interval = 6;
  // The copy manager moves the due time and a run ends while the window is open.
  const TDateTime moved = EncodeDateTime(2030, 1, 8, 10, 0, 0);
  // Plays the manager moving the due time and a run ending after the session took its copy.
  item.NextExecution = moved;
  item.LastExecuted = EncodeDateTime(2030, 1, 7, 10, 5, 0);
  item.LastExecutionState = stWarning;
  item.Options().Forced = true; // "run now" while the window was open
  int accepted = 0;
  // The day mask here adds Saturday to WorkDays; the accept callback receives the original item's
  // pointer.
  auto outcome = session.OK(
      WorkDays | DayBit(dtSaturday),
      [&](TMirrorItem*& Original, bool&) {
        EXPECT_EQ(Original, &item);
        ++accepted;
      },
      enable);
  EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(outcome.Saved, &item);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(item.Interval, 6);
  EXPECT_EQ(item.Options().OnDays, WorkDays | DayBit(dtSaturday));
  EXPECT_EQ(item.NextExecution, moved);
  EXPECT_EQ(item.LastExecuted, EncodeDateTime(2030, 1, 7, 10, 5, 0));
  EXPECT_EQ(item.LastExecutionState, stWarning);
  EXPECT_TRUE(item.Options().Forced);
  EXPECT_TRUE(item.DestinationValidated);
  // OK disables the window and re-enables it once; no question is asked because the destination
  // exists.
  EXPECT_EQ(enabled, (std::vector<bool>{false, true}));
  EXPECT_EQ(box.Questions().size(), 0u);

  // Edited in the window: the edited time wins.
  session.SetMirrorItem(item);
  const TDateTime edited = EncodeDateTime(2030, 2, 1, 8, 0, 0);
  // An explicitly set time overrides the original's, even though the original then moves again to
  // moved + 1.
  session.SetNextExecution(edited);
  item.NextExecution = moved + 1;
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(item.NextExecution, edited);

  // All rules on file change: the copy's time is written back as it is.
  session.SetMirrorItem(item);
  session.WorkItem().Rules().Items(0)->OnFileChange = true;
  item.NextExecution = moved + 2;
  // The reopened copy took the edited time from the original, so that time is written back rather
  // than the original's later moved + 2.
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(item.NextExecution, edited);
}

// OK checks an FTP item's destination by logging in as the item's runs do:
// "anonymous" with the configuration's e-mail address as the password.
TEST_F(ItemEditor, TheDestinationCheckOfAnFtpItemLogsInWithTheConfiguredAddress) {
  test::TempDir root;
  std::filesystem::create_directories(root / "site");
  // The server accepts only user "anonymous" with that address as the password.
  test::PyFtpServer server(root.Path(), "anonymous", "me@example.org");
  TFTPOptions& ftp = FtpWorkItem("/site/", server.Port());
  ftp.Anonymous = true;
  ftp.UseConfigEMAILAsPassword = true;
  // The session's EmailAddress stands for the configured address that is used as the FTP password.
  session.EmailAddress = "me@example.org";
  box.SetNextAnswer(mrYes); // connect to the server to verify the destination
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved)
      << ::testing::PrintToString(Captions()) << (box.Questions().empty() ? "" : box.Questions().back().Request.Text);
  EXPECT_TRUE(item.DestinationValidated);
  const auto logins = server.Logins();
  ASSERT_FALSE(logins.empty());
  // Every login the check made used those credentials.
  for (const auto& login : logins)
    EXPECT_EQ(login, std::make_pair(std::string("anonymous"), std::string("me@example.org")));
}

// An item checked in clear text is switched to TLS, to a server with a
// certificate nobody vouches for: OK checks again and shows the fingerprint,
// and only an accepted one is stored and trusted.
TEST_F(ItemEditor, TheDestinationCheckOffersAnUnknownCertificateForTrust) {
  test::TempDir root, certs;
  std::filesystem::create_directories(root / "site");
  const test::TestCertificate cert = test::MakeTestCertificate(certs.Path());
  test::PyFtpServer server(root.Path(), "u", "pw", &cert);
  TFTPOptions& ftp = FtpWorkItem("/site/", server.Port());
  ftp.UserName = "u";
  ftp.Password = "pw";
  // Copies the working FTP setup into the original and marks it checked, so the original looks
  // like a clear-text item that passed its check.
  item.Assign(&session.WorkItem());
  item.DestinationValidated = true;
  session.SetMirrorItem(item);
  // TLS is switched on only in the working copy; that change makes OK check again although the
  // original is marked validated.
  session.WorkItem().FTPOptions().UseTLS = true;
  box.SetNextAnswer(mrYes); // connect
  box.SetNextAnswer(mrNo);  // do not trust
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Failed);
  ASSERT_EQ(box.Questions().size(), 2u);
  const TMessageRequest asked = box.Questions()[1].Request;
  EXPECT_EQ(asked.Caption, "Unknown server certificate");
  EXPECT_NE(asked.Text.find("127.0.0.1"), std::string::npos) << asked.Text;
  EXPECT_NE(asked.Text.find("\r" + cert.Fingerprint + "\r"), std::string::npos) << asked.Text;
  // Refused: no fingerprint is stored and no login reaches the server.
  EXPECT_EQ(session.WorkItem().FTPOptions().TLSFingerprint, "");
  EXPECT_TRUE(server.Logins().empty());

  // Second attempt: the three Yes answers are taken in order by connect, trust and connect again.
  box.Clear();
  box.SetNextAnswer(mrYes); // connect
  box.SetNextAnswer(mrYes); // trust
  box.SetNextAnswer(mrYes); // connect again, now trusting it
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved)
      << ::testing::PrintToString(Captions()) << (box.Questions().empty() ? "" : box.Questions().back().Request.Text);
  EXPECT_TRUE(item.DestinationValidated);
  EXPECT_TRUE(item.FTPOptions().UseTLS);
  EXPECT_EQ(item.FTPOptions().TLSFingerprint, cert.Fingerprint);
  // Exactly one login, with the item's user and password, happens after the certificate is
  // trusted.
  EXPECT_EQ(server.Logins(), (std::vector<std::pair<std::string, std::string>>{{"u", "pw"}}));
}

TEST_F(ItemEditor, OkWhileTheItemRunsAsksOnlyWhenTheRulesChanged) {
  // A non-zero run state makes OK treat the item as running; the retry box below ends the run by
  // setting it back to 0.
  item.SetRunState(3);
  // Only other options changed: no question, and the run state stays.
  session.WorkItem().Compression = 5;
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(box.Questions().size(), 0u);
  EXPECT_EQ(item.RunState(), 3);
  EXPECT_EQ(item.Compression, 5);

  session.SetMirrorItem(item);
  // Changing a rule through the session marks the rules changed, which is what makes OK ask.
  session.SetIncludeSubdirs(*session.WorkItem().Rules().Items(0), false);
  box.SetNextAnswer(mrCancel);
  // Cancel fails OK and leaves the original's rule as it was.
  auto outcome = session.OK(WorkDays, nullptr, enable);
  EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Failed);
  EXPECT_TRUE(item.Rules().Items(0)->IncludeSubdirs);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Item is running");
  EXPECT_EQ(box.Questions()[0].Request.Buttons, mbRetryCancel);
  EXPECT_EQ(box.Questions()[0].Request.Text,
            "The item is currently running, and you have changed it's rules. Please wait until the item has "
            "completed execution, and click the 'Retry' button. Clicking 'Cancel' will return you to the item "
            "editor");
  // Each of the two OK calls disabled and re-enabled the window.
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, false, true}));

  // Retry asks again while the run goes on, and goes on once it has ended.
  class TEndsOnSecondRetry : public TMessageBox {
  public:
    explicit TEndsOnSecondRetry(TMirrorItem& I) : item(I) {}
    // Answers Retry every time and ends the run on the second question, so OK asks twice and then
    // saves.
    TModalResult Ask(const TMessageRequest&) override {
      if (++asked == 2) item.SetRunState(0);
      return mrRetry;
    }
    TMirrorItem& item;
    int asked = 0;
  } retry(item);
  TScopedMessageBox useRetry(retry);
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(retry.asked, 2);
  EXPECT_FALSE(item.Rules().Items(0)->IncludeSubdirs);
}

TEST_F(ItemEditor, ARefusedNameStopsOkBeforeTheDestinationIsTouched) {
  // A new item whose destination does not exist yet: a refused name must not
  // be preceded by the "create it?" question, nor leave the folder behind.
  const struct {
    // The name to type and the one message OK must show for it.
    const char* name;
    const char* message;
  } cases[] = {
      {"", "Item must have a name, please specify one"},
      {"other", "Item with this name already exists, please choose another name"}, // letter case aside
      {"a.b", "Not allowed any of these characters [\\ / . * ? \" < > |] in the items name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMirrorItem fresh(nullptr);
    fresh.SetDestinationPath("X:\\new\\deep\\");
    AddRule(fresh, "X:\\src\\");
    session.SetMirrorItem(fresh);
    session.WorkItem().Name = c.name;
    box.Clear();
    bool accepted = false;
    auto outcome = session.OK(
        WorkDays, [&](TMirrorItem*&, bool&) { accepted = true; }, enable);
    EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Failed);
    EXPECT_EQ(outcome.Focus.Control, TEditorControl::ItemNameEdit);
    EXPECT_FALSE(accepted);
    ASSERT_EQ(box.Questions().size(), 1u);
    EXPECT_EQ(box.Questions()[0].Request.Text, c.message);
    // The destination folder was not created on the host.
    EXPECT_FALSE(std::filesystem::exists(drives.Host("new")));
    // Nothing was added to the list: it still holds Other and Mine.
    EXPECT_EQ(list.Count(), 2);
  }
}

TEST_F(ItemEditor, AnItemKeepsItsOwnNameAndMayChangeItsCase) {
  // The item's own name passes in any letter case.
  session.WorkItem().Name = "MINE";
  EXPECT_EQ(session.NameProblem(), std::nullopt);
  session.WorkItem().Name = "Mine";
  EXPECT_EQ(session.NameProblem(), std::nullopt);
  // Only the working copy is excluded from the name check; the original still takes part in it.
  EXPECT_FALSE(item.ExcludeFromNameCheck);
  session.WorkItem().Name = "OTHER";
  // Another item's name in other letters is refused.
  EXPECT_NE(session.NameProblem(), std::nullopt);
  // A new item, once the name is free, is added by the accept callback.
  TMirrorItem fresh(nullptr);
  fresh.SetDestinationPath("X:\\dest\\");
  AddRule(fresh, "X:\\src\\");
  session.SetMirrorItem(fresh);
  session.WorkItem().Name = "Third";
  TMirrorItem* added = nullptr;
  // The callback adds the new item and hands it back through Original; OK writes the copy there
  // and returns it as Saved.
  auto outcome = session.OK(
      WorkDays, [&](TMirrorItem*& Original, bool&) { Original = added = list.Add(); }, enable);
  ASSERT_EQ(outcome.Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(outcome.Saved, added);
  EXPECT_EQ(added->Name, "Third");
  EXPECT_FALSE(added->ExcludeFromNameCheck);
}

TEST_F(ItemEditor, QuestionsAndErrorsNameFoldersAsHostPaths) {
  TMirrorItem& work = session.WorkItem();
  work.SetDestinationPath("X:\\fresh\\deep\\");
  // No declines creating the missing destination.
  box.SetNextAnswer(mrNo);
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Failed);
  ASSERT_GE(box.Questions().size(), 1u);
  // The question names the host folder, while the stored path stays in drive form.
  EXPECT_EQ(box.Questions()[0].Request.Text,
            "Do you want to create destination path '" + drives.Host("fresh/deep") + "' ?");
  EXPECT_EQ(work.DestinationPath(), "X:\\fresh\\deep\\") << "stored as before";

  work.SetDestinationPath("X:\\dest\\");
  AddRule(work, "X:\\zz\\");
  box.Clear();
  // OK is the only answer the missing-source error takes.
  box.SetNextAnswer(mrOk);
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Failed);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Text, "Source directory \"" + drives.Host("zz") + "\", does not exist");
}

// Each case applies one change to a fresh working copy and expects exactly one message, its
// caption, and the page, control and rule to focus, with the original untouched.
TEST_F(ItemEditor, EachFailedCheckNamesItsPageAndControl) {
  struct Case {
    const char* what;
    std::function<void(TMirrorItem&)> change;
    const char* caption;
    TEditorPage page;
    TEditorControl control;
    // -1 when no rule is involved.
    int rule;
  } cases[] = {
      {"no FTP server",
       [](TMirrorItem& w) {
         w.IsFTPItem = true;
         w.FTPOptions().FormatItemID = 4;
       },
       "Validation error", TEditorPage::FTP, TEditorControl::FTPServerAddressEdit, -1},
      {"no FTP user",
       [](TMirrorItem& w) {
         w.IsFTPItem = true;
         w.FTPOptions().FormatItemID = 4;
         w.FTPOptions().ServerAddr = "host";
       },
       "Validation error", TEditorPage::FTP, TEditorControl::FTPUsernameEdit, -1},
      {"no FTP format", [](TMirrorItem& w) { w.IsFTPItem = true; }, "Validation error", TEditorPage::None,
       TEditorControl::None, -1},
      {"no volume name", [](TMirrorItem& w) { w.VolumeNameSpecified = true; }, "Validation error", TEditorPage::Options,
       TEditorControl::VolumeNameEdit, -1},
      {"no temporary folder",
       [](TMirrorItem& w) {
         w.Options().CopyType = moctZIP;
         w.Options().TempFolderVal = 1;
       },
       "Validation error", TEditorPage::Zip, TEditorControl::edtTempFolderName, -1},
      {"another item lists deleted files there",
       [&](TMirrorItem& w) {
         // Other is moved to Mine's own destination in other letters; the loop resets it each
         // round.
         other.SetDestinationPath("x:\\DEST\\");
         w.DumpDeletedFiles = true;
       },
       "Validation error", TEditorPage::Options, TEditorControl::DumpDeletedFilesCheckBox, -1},
      {"no destination", [](TMirrorItem& w) { w.SetDestinationPath(""); }, "Validation error", TEditorPage::None,
       TEditorControl::DestinationFolderEdit, -1},
      {"a missing source",
       [](TMirrorItem& w) {
         AddRule(w, "X:\\zz\\");
         AddRule(w, "X:\\src\\");
       },
       "Error with rule", TEditorPage::Rules, TEditorControl::RuleTreeView, 1},
      {"a missing program", [](TMirrorItem& w) { w.Options().AfterProg = "X:\\nothing.sh"; },
       "Error with some setting within External", TEditorPage::External, TEditorControl::None, -1},
      {"deleting where another item backs up", [](TMirrorItem& w) { w.DeleteDeletedFiles = true; },
       "Unable to save changes", TEditorPage::Options, TEditorControl::DelFilesDeletedFromSourceCheckBox, -1},
      {"a destination that cannot be reached", [](TMirrorItem& w) { w.SetDestinationPath("R:\\backup\\"); },
       "Validation error", TEditorPage::None, TEditorControl::DestinationFolderEdit, -1},
  };
  for (const Case& c : cases) {
    // Restores Other's destination that one case changes, then reopens the session on the
    // unchanged original.
    other.SetDestinationPath("X:\\dest\\sub\\");
    session.SetMirrorItem(item);
    c.change(session.WorkItem());
    box.Clear();
    const std::string before = item.DestinationPath();
    auto outcome = session.OK(
        WorkDays, [](TMirrorItem*&, bool&) { ADD_FAILURE() << "accepted"; }, enable);
    EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Failed) << c.what;
    EXPECT_EQ(Captions(), std::vector<std::string>{c.caption}) << c.what;
    EXPECT_EQ(outcome.Focus.Page, c.page) << c.what;
    EXPECT_EQ(outcome.Focus.Control, c.control) << c.what;
    EXPECT_EQ(outcome.Focus.RuleIndex, c.rule) << c.what;
    // The original's destination is untouched by a failed OK.
    EXPECT_EQ(item.DestinationPath(), before) << c.what;
  }
}

TEST_F(ItemEditor, RuleEditsMarkTheRulesChanged) {
  TMirrorItem& work = session.WorkItem();
  EXPECT_FALSE(session.RulesChanged);
  work.Rules().Clear();
  // On an empty rule list the new rule is the only one and takes the file-change box; the second
  // rule added below does not.
  TRule* rule = session.AddRule(true);
  EXPECT_TRUE(session.RulesChanged);
  EXPECT_EQ(rule->SourceDirectory, "");
  EXPECT_TRUE(rule->OnFileChange); // the only rule takes the check box
  ASSERT_EQ(rule->RuleItems().Count(), 1);
  EXPECT_EQ(rule->RuleItems().Items(0)->Description(), "Include if file matches wildcard '*'");
  EXPECT_FALSE(session.AddRule(true)->OnFileChange);

  // The trailing backslash is added to the stored folder.
  session.SetRuleFolder(*rule, "X:\\src", true);
  EXPECT_EQ(rule->SourceDirectory, "X:\\src\\");
  // DrivePrefixOf shows the rule's folder in host form.
  EXPECT_EQ(DrivePrefixOf(work, *rule), drives.Host("src")); // as the user reads folders

  // No keeps the constraint; Yes removes it.
  box.SetNextAnswer(mrNo);
  EXPECT_FALSE(session.DeleteConstraint(rule, rule->RuleItems().Items(0), "X:\\src\\"));
  box.SetNextAnswer(mrYes);
  EXPECT_TRUE(session.DeleteConstraint(rule, rule->RuleItems().Items(0), "X:\\src\\"));
  EXPECT_EQ(rule->RuleItems().Count(), 0);
  box.SetNextAnswer(mrYes);
  // Deleting the first rule leaves only the rule added at the second AddRule call, and no common
  // prefix remains.
  EXPECT_TRUE(session.DeleteRule(rule, "X:\\src\\"));
  EXPECT_EQ(work.Rules().Count(), 1);
  EXPECT_EQ(work.CommonPrefixes().Count(), 0);
  ASSERT_EQ(box.Questions().size(), 3u);
  EXPECT_EQ(box.Questions()[0].Request.Text,
            "Are you sure you want to remove the constraint 'Include if file matches wildcard '*'' for 'X:\\src\\' ?");
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Confirm constraint removal");
  EXPECT_EQ(box.Questions()[2].Request.Text, "Are you sure you want to remove the rule for 'X:\\src\\' ?");
  EXPECT_EQ(box.Questions()[2].Request.Caption, "Confirm rule removal");
  EXPECT_EQ(box.Unscripted(), 0u);
}

TEST_F(ItemEditor, TypedHostFoldersAreStoredInDriveFormAndUnmappedOnesStopOk) {
  TMirrorItem& work = session.WorkItem();
  // The host folder of X:\src\, typed as a Linux user would.
  TRule& rule = *work.Rules().Items(0);
  // A host folder typed into a rule is stored in drive form.
  session.SetRuleFolder(rule, drives.Host("src"), false);
  EXPECT_EQ(rule.SourceDirectory, "X:\\src\\");
  work.SetDestinationPath(TypedDestination(work, drives.Host("dest") + "/"));
  EXPECT_EQ(work.DestinationPath(), "X:\\dest\\");
  EXPECT_EQ(ShownDestination(work), drives.Host("dest"));
  // An FTP destination is the server's own path.
  work.IsFTPItem = true;
  // An FTP destination is kept as typed, and shown in the stored form as it is.
  EXPECT_EQ(TypedDestination(work, "/pub/backup"), "/pub/backup");
  EXPECT_EQ(ShownDestination(work), "X:\\dest\\");
  work.IsFTPItem = false;

  // C: no longer the host root: /srv is on no drive. Each place names the
  // drive table and stops OK before the device is asked anything.
  std::ofstream(DriveTableFile(), std::ios::app) << "drive C: fixed \"" << drives.Host("c") << "\"\n";
  struct Case {
    const char* what;
    std::function<void(TMirrorItem&)> type;
    TEditorPage page;
    TEditorControl control;
    int rule;
  } cases[] = {
      {"destination", [](TMirrorItem& w) { w.SetDestinationPath(TypedDestination(w, "/srv/backup")); },
       TEditorPage::None, TEditorControl::DestinationFolderEdit, -1},
      {"rule folder", [&](TMirrorItem& w) { session.SetRuleFolder(*w.Rules().Items(0), "/srv/data", false); },
       TEditorPage::Rules, TEditorControl::RuleTreeView, 0},
      {"ZIP temporary folder",
       [](TMirrorItem& w) {
         w.Options().TempFolderVal = 1;
         // StoredFormOf gives the stored form of a typed folder, which OK then cannot map to a
         // drive.
         w.Options().TempFolder = StoredFormOf("/srv/tmp", true);
       },
       TEditorPage::Zip, TEditorControl::edtTempFolderName, -1},
  };
  for (const Case& c : cases) {
    session.SetMirrorItem(item);
    c.type(session.WorkItem());
    box.Clear();
    const auto outcome = session.OK(WorkDays, nullptr, enable);
    EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Failed) << c.what;
    EXPECT_EQ(outcome.Focus.Page, c.page) << c.what;
    EXPECT_EQ(outcome.Focus.Control, c.control) << c.what;
    EXPECT_EQ(outcome.Focus.RuleIndex, c.rule) << c.what;
    ASSERT_EQ(box.Questions().size(), 1u) << c.what;
    EXPECT_EQ(box.Questions()[0].Request.Caption, "Folder not available") << c.what;
    EXPECT_NE(box.Questions()[0].Request.Text.find(DriveTableFile()), std::string::npos) << c.what;
    // The message quotes the drive table file and the unmapped folder.
    EXPECT_NE(box.Questions()[0].Request.Text.find(" fixed /srv/"), std::string::npos) << c.what;
  }
}

TEST_F(ItemEditor, ARuleThatIncludesNoFileIsToldAtVerifyAndOkAndCanStillBeSaved) {
  drives.WriteFile("src/sub/b.txt", "b");
  TMirrorItem& work = session.WorkItem();
  TRule& rule = *work.Rules().Items(0);
  // The default constraint includes a.txt, so no rule is reported.
  EXPECT_TRUE(RulesIncludingNoFile(work).empty());
  // Matches nothing there (b.txt is below, but subfolders are left out).
  rule.RuleItems().Items(0)->Text = "*.doc";
  EXPECT_EQ(RulesIncludingNoFile(work).size(), 1u);
  rule.RuleItems().Items(0)->Text = "b.*";
  EXPECT_TRUE(RulesIncludingNoFile(work).empty()) << "found in a subfolder";
  rule.IncludeSubdirs = false;
  // Without subfolders, b.* matches nothing in src, which holds only a.txt.
  ASSERT_EQ(RulesIncludingNoFile(work).size(), 1u);
  EXPECT_EQ(RulesIncludingNoFile(work)[0], "Warning: The rule for " + drives.Host("src") +
                                               " includes no files: none of the files in its folder match its "
                                               "constraints");
  // Only an exclusion: nothing is ever included, whatever the folder holds.
  rule.IncludeSubdirs = true;
  // With only an exclusion, the rule is reported for lacking an Include constraint, whatever the
  // folder holds.
  rule.RuleItems().Items(0)->Operation = TRuleOperation::trtExclude;
  ASSERT_EQ(RulesIncludingNoFile(work).size(), 1u);
  EXPECT_NE(RulesIncludingNoFile(work)[0].find("has no Include constraint"), std::string::npos);

  ShowVerification(work);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_NE(box.Questions()[0].Request.Text.find("has no Include constraint"), std::string::npos);
  EXPECT_NE(box.Questions()[0].Request.Text.find("Verification completed"), std::string::npos);

  box.Clear();
  // No fails OK with focus on rule 0; Yes lets the same item save.
  box.SetNextAnswer(mrNo);
  auto outcome = session.OK(WorkDays, nullptr, enable);
  EXPECT_EQ(outcome.Result, TItemEditorSession::TOkResult::Failed);
  EXPECT_EQ(outcome.Focus.Control, TEditorControl::RuleTreeView);
  EXPECT_EQ(outcome.Focus.RuleIndex, 0);
  box.SetNextAnswer(mrYes);
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Rule includes no files", "Rule includes no files"}));
}

TEST_F(ItemEditor, ClosingWithChangesAsksFirst) {
  // With nothing to lose the close is allowed without a question.
  EXPECT_TRUE(ConfirmDiscard(false));
  EXPECT_TRUE(box.Questions().empty()) << "nothing to lose: no question";
  box.SetNextAnswer(mrNo);
  EXPECT_FALSE(ConfirmDiscard(true));
  box.SetNextAnswer(mrYes);
  EXPECT_TRUE(ConfirmDiscard(true));
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[0].Request.Text, "Discard the changes?");
  EXPECT_EQ(box.Questions()[0].Request.DefaultButton, mrNo) << "the safe answer has the focus";
  // Rule edits count as changes of their own.
  EXPECT_FALSE(session.HasChanges());
  // Adding a rule counts as a change; reopening the session on the item clears it.
  session.AddRule(false);
  EXPECT_TRUE(session.HasChanges());
  session.SetMirrorItem(item);
  EXPECT_FALSE(session.HasChanges());
}

TEST(ItemEditorRules, AnExtensionWithoutItsPeriodIsOfferedOne) {
  TScriptedMessageBox box;
  TScopedMessageBox use(box);
  box.SetNextAnswer(mrYes);
  // Yes adds the leading period; No keeps the text as typed.
  EXPECT_EQ(CheckExtensionText(TRuleIf::triExtension, "zip"), ".zip");
  box.SetNextAnswer(mrNo);
  EXPECT_EQ(CheckExtensionText(TRuleIf::triExtension, "zip"), "zip");
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Missing leading period");
  EXPECT_EQ(box.Questions()[0].Request.Text, "You have specified an extension that contains no leading \".\", do you "
                                             "want to prefix the extension with a \".\" ?");
  // Nothing to ask: a period already, no text, or not an extension.
  EXPECT_EQ(CheckExtensionText(TRuleIf::triExtension, ".zip"), ".zip");
  EXPECT_EQ(CheckExtensionText(TRuleIf::triExtension, ""), "");
  EXPECT_EQ(CheckExtensionText(TRuleIf::triFile, "zip"), "zip");
  EXPECT_EQ(box.Questions().size(), 2u);
}

TEST(ItemEditorRules, TreeKeys) {
  // Insert gives AddConstraint when both flags are set and AddRuleAndBrowse when neither is;
  // Delete gives DeleteConstraint for both set, DeleteRule for only the first set, and nothing for
  // neither.
  EXPECT_EQ(TreeKeyAction(TTreeKey::Insert, true, true), TTreeAction::AddConstraint);
  EXPECT_EQ(TreeKeyAction(TTreeKey::Insert, false, false), TTreeAction::AddRuleAndBrowse);
  EXPECT_EQ(TreeKeyAction(TTreeKey::Delete, true, true), TTreeAction::DeleteConstraint);
  EXPECT_EQ(TreeKeyAction(TTreeKey::Delete, true, false), TTreeAction::DeleteRule);
  EXPECT_EQ(TreeKeyAction(TTreeKey::Delete, false, false), TTreeAction::None);
}

TEST(ItemEditorFolders, ChosenHostFoldersBecomeSystemPaths) {
  test::DeviceDrives drives; // X: and \\nas\backup on a temporary folder
  TScriptedMessageBox box;
  TScopedMessageBox use(box);
  // Folders get a trailing backslash and files do not.
  EXPECT_EQ(ChosenFolderPath(drives.Host("a/b")), "X:\\a\\b\\");
  EXPECT_EQ(ChosenFolderPath(drives.Host("share/in")), "\\\\nas\\backup\\in\\");
  EXPECT_EQ(ChosenFilePath(drives.Host("p.sh")), "X:\\p.sh");
  EXPECT_EQ(VolumeNameOfFolder(drives.Host("a")), "DATA");
  EXPECT_EQ(box.Questions().size(), 0u);

  // C: is not the host root here: a folder outside every drive and share.
  std::ofstream(DriveTableFile()) << "drive C: fixed \"" << drives.Host("c") << "\"\n";
  const TFolderChoice choice = MapChosenFolder("/etc");
  EXPECT_FALSE(choice.Mapped());
  EXPECT_NE(choice.Message.find(DriveTableFile()), std::string::npos) << choice.Message;
  EXPECT_NE(choice.Message.find("/etc"), std::string::npos) << choice.Message;
  // The same unmapped folder gives nullopt and shows the message once, as the only question.
  EXPECT_EQ(ChosenFolderPath("/etc"), std::nullopt);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Folder not available");
  EXPECT_EQ(box.Questions()[0].Request.Text, choice.Message);
}

TEST(ItemEditorFormats, RemovalIsRefusedForTheCheckedAndTheUsedFormats) {
  TScriptedMessageBox box;
  TScopedMessageBox use(box);
  TFormatItemCollection formats;
  TFormatItem* unix = formats.Add();
  unix->Name = "Unix";
  TFormatItem* dos = formats.Add();
  dos->Name = "DOS";
  TMirrorItemList items;
  for (const char* name : {"One", "Two", "Three"}) {
    TMirrorItem* i = items.Add();
    i->Name = name;
    // Two uses DOS; One and Three use Unix.
    i->FTPOptions().FormatItemID = std::string(name) == "Two" ? dos->UniqueID : unix->UniqueID;
  }
  // The four refusals below each take an OK.
  for (int i = 0; i < 4; ++i) box.SetNextAnswer(mrOk); // the four refusals
  EXPECT_FALSE(FormatSelectedForEdit(nullptr));
  EXPECT_TRUE(FormatSelectedForEdit(dos));
  // A null format gives "Select an item to remove".
  EXPECT_FALSE(ConfirmFormatRemoval(nullptr, -1, items));
  // The format whose id is passed as the second argument cannot be removed.
  EXPECT_FALSE(ConfirmFormatRemoval(dos, dos->UniqueID, items));
  // Unix is in use by One and Three, so its removal is refused with that list.
  EXPECT_FALSE(ConfirmFormatRemoval(unix, dos->UniqueID, items));
  // Once Two leaves DOS and no id is passed, removal is only confirmed: No refuses and Yes allows.
  items.GetCollectionItem(1)->FTPOptions().FormatItemID = -1;
  box.SetNextAnswer(mrNo);
  EXPECT_FALSE(ConfirmFormatRemoval(dos, -1, items));
  box.SetNextAnswer(mrYes);
  EXPECT_TRUE(ConfirmFormatRemoval(dos, -1, items));
  const auto q = box.Questions();
  // Six questions: the four refusals and the two confirmations.
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[0].Request.Text, "Select an item to edit first");
  EXPECT_EQ(q[1].Request.Text, "Select an item to remove");
  EXPECT_EQ(q[1].Request.Caption, "Nothing selected");
  EXPECT_EQ(q[2].Request.Caption, "Unable to delete item");
  EXPECT_EQ(q[3].Request.Caption, "Item can not be removed");
  EXPECT_EQ(q[3].Request.Text, "This format item is currently being used by:\r\rOne\rThree\r\rYou can not remove "
                               "this item until you change the configuration of the items listed above");
  EXPECT_EQ(q[4].Request.Text, "Are you sure you want to delete the item: 'DOS' ?");
  EXPECT_EQ(q[4].Request.Caption, "Confirm deletion");
  EXPECT_EQ(box.Unscripted(), 0u);
}

TEST(ItemEditorForm, AFailingSectionIsNamedAndPassedOn) {
  TScriptedMessageBox box;
  TScopedMessageBox use(box);
  box.SetNextAnswer(mrOk);
  int ran = 0;
  // A section that succeeds runs its code and asks nothing.
  GuardedSection(UpdateFormSections()[0], [&] { ++ran; });
  // A failing section shows its own message, for index 4 the FTP one, and then rethrows the
  // exception.
  EXPECT_THROW(GuardedSection(UpdateFormSections()[4], [] { throw Exception("broken"); }), Exception);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(box.Questions()[0].Request.Text, "Error setting FTP properties");
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Error in UpdateForm");
}

TEST(ItemEditorTexts, LabelsAndEnables) {
  EXPECT_EQ(HoursLabel(6), "6 hour(s)");
  EXPECT_EQ(ThreadPriorityLabel(tpTimeCritical), "Thread priority - Time Critical");
  // Only tpHighest of these two priorities warns.
  EXPECT_FALSE(ThreadPriorityWarning(tpHigher));
  EXPECT_TRUE(ThreadPriorityWarning(tpHighest));
  EXPECT_EQ(TimeoutLabel(240), "240 s");

  TMirrorItem item(nullptr);
  // An item with no rules: the interval group is on and the ZIP page hidden.
  TEditorEnables e = EditorEnables(item);
  EXPECT_TRUE(e.IntervalGroup); // no rules
  EXPECT_FALSE(e.DelayGroup);
  EXPECT_TRUE(e.Replication);
  EXPECT_FALSE(e.ZipPageVisible);
  EXPECT_FALSE(e.OpenFileSeconds);
  AddRule(item, "C:\\a\\");
  item.Rules().Items(0)->OnFileChange = true;
  item.Options().CopyType = moctZIP;
  item.Options().OpenFileCheckType = ofctWait;
  e = EditorEnables(item);
  EXPECT_FALSE(e.IntervalGroup); // every rule on file change
  EXPECT_TRUE(e.DelayGroup);
  EXPECT_FALSE(e.Replication);
  EXPECT_TRUE(e.ZipPageVisible);
  EXPECT_TRUE(e.GetZipFromHost);
  EXPECT_TRUE(e.OpenFileSeconds);
  // A second rule not on file change makes the set mixed, which turns the interval group back on.
  AddRule(item, "C:\\b\\");
  // With the open-file check off, the seconds are disabled even though the check type is still
  // ofctWait.
  item.Options().CheckToSeeIfFilesOpen = false;
  e = EditorEnables(item);
  EXPECT_TRUE(e.IntervalGroup); // mixed
  EXPECT_TRUE(e.DelayGroup);
  EXPECT_FALSE(e.OpenFileSeconds);
}

} // namespace
} // namespace tarnwall
