/*
 * Checks TMirrorItem::VerifyDestination against fake drives and a scripted message box: for each
 * destination path and number of kept backups it returns a code, sets DestinationValidated, and
 * may ask whether a missing folder should be made. The fixture installs its box for the whole test
 * through TScopedMessageBox, so every question is recorded and answered from the script, and
 * Unscripted counts questions that came with no answer prepared. In the failure test, directory
 * creation is made to fail by a FaultInjectingFileSystem wrapped around the current file system.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/DestinationDevices.h"
#include "devices/DeviceTestSupport.h"
#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/MessageBox.h"

namespace tarnwall {
namespace {

using namespace platform;
namespace stdfs = std::filesystem;

class VerifyDestination : public ::testing::Test {
protected:
  test::DeviceDrives drives;
  TScriptedMessageBox box;
  TScopedMessageBox useBox{box};
  TMirrorItemList list;
  // A reference into list; members initialise in declaration order, so it must stay below list or
  // it would bind into an unconstructed list.
  TMirrorItem& item = *list.Add();

  // Joins the caption and text of each recorded question as "Caption: Text", in asking order, so
  // one comparison checks both.
  std::vector<std::string> Asked() const {
    std::vector<std::string> texts;
    for (const auto& q : box.Questions()) texts.push_back(q.Request.Caption + ": " + q.Request.Text);
    return texts;
  }
};

TEST_F(VerifyDestination, CodesAndQuestions) {
  const std::string created = "Destination path does not exist: Do you want to create destination path "
                              "'\\\\nas\\backup\\new\\' ?";
  const std::string createdOnDrive = "Destination path does not exist: Do you want to create destination path "
                                     "'X:\\items\\daily\\' ?";
  struct Case {
    const char* path;
    int keep;
    TModalResult answer; // mrNone: no question expected
    int code;
    bool validated;
    bool onDrive = false; // the question names X:\items\daily\, not the share
  } cases[] = {
      {"", 1, mrNone, 5, false},
      {"X:\\", 2, mrNone, 13, false},            // a drive root with generations
      {"\\\\nas\\backup", 2, mrNone, 13, false}, // a share root with generations
      {"X:\\", 1, mrNone, 0, true},
      // A missing folder is made only on request, on a drive as on a share.
      {"X:/items/daily", 2, mrNo, 7, false, true},
      {"X:/items/daily", 2, mrYes, 0, true, true},
      {"\\\\nas\\backup\\new", 1, mrNo, 7, false},
      {"\\\\nas\\backup\\new", 1, mrYes, 0, true},
      // Only the last folder is made: a missing one above it is a disk that
      // is not there.
      {"X:/gone/daily", 1, mrYes, 6, false, true},
  };
  // Only the parent of X:/items/daily is made, so that case finds its parent while X:/gone/daily
  // does not.
  stdfs::create_directories(drives.Host("items"));
  for (const Case& c : cases) {
    // Cleared each round so that Asked shows only the questions of the current case.
    box.Clear();
    item.SetDestinationPath(c.path);
    item.KeepNOlderBackups = c.keep;
    // An answer is scripted only where a question is expected; any other question would show up in
    // Unscripted.
    if (c.answer != mrNone) box.SetNextAnswer(c.answer);
    EXPECT_EQ(item.VerifyDestination(), c.code) << c.path;
    EXPECT_EQ(item.DestinationValidated, c.validated) << c.path;
    std::string question = c.onDrive ? createdOnDrive : created;
    // For the gone case the expected text names gone instead of items; the replace swaps exactly
    // the five letters of "items".
    if (std::string(c.path).find("gone") != std::string::npos) question.replace(question.find("items"), 5, "gone");
    EXPECT_EQ(Asked(), c.answer == mrNone ? std::vector<std::string>{} : std::vector<std::string>{question}) << c.path;
    EXPECT_EQ(box.Unscripted(), 0u);
    // On a drive, answering No must leave the folder unmade on the host side.
    if (c.answer == mrNo && c.onDrive) {
      EXPECT_FALSE(stdfs::exists(drives.Host("items/daily"))) << c.path << ": made unasked";
    }
  }
  // After the loop the Yes answers have made items/daily and share/new, while the case whose
  // parent was missing made nothing.
  EXPECT_TRUE(stdfs::is_directory(drives.Host("items/daily")));
  EXPECT_FALSE(stdfs::exists(drives.Host("gone")));
  EXPECT_TRUE(stdfs::is_directory(drives.Host("share/new")));
  EXPECT_EQ(box.Questions().at(0).Request.Icon, miQuestion);
  EXPECT_EQ(box.Questions().at(0).Request.Buttons, mbYesNo);

  // Validated already: nothing is looked at.
  box.Clear();
  // R: is an empty removable drive that otherwise throws, yet a true DestinationValidated returns
  // 0 without any question or device access.
  item.SetDestinationPath("R:\\");
  item.DestinationValidated = true;
  EXPECT_EQ(item.VerifyDestination(), 0);
  EXPECT_TRUE(Asked().empty());
}

// A refused folder creation, after a Yes, returns the same code as a path whose parent is missing
// and leaves the item unvalidated.
TEST_F(VerifyDestination, FailuresWhileCreatingAndConnecting) {
  FaultInjectingFileSystem faults(Fs());
  ScopedFileSystem use(faults);
  faults.FailAlways(FaultOp::CreateDirectory, ERROR_ACCESS_DENIED);
  item.SetDestinationPath("\\\\nas\\backup\\refused\\");
  box.SetNextAnswer(mrYes);
  EXPECT_EQ(item.VerifyDestination(), 6);
  EXPECT_FALSE(item.DestinationValidated);

  // An empty removable drive is reported by throwing EDestinationDeviceException, not by a return
  // code.
  item.SetDestinationPath("R:\\backup\\"); // an empty removable drive
  EXPECT_THROW(item.VerifyDestination(), EDestinationDeviceException);
  EXPECT_EQ(box.Unscripted(), 0u);
}

// An FTP path is turned into slash form with leading and trailing slashes even when the user
// declines; No returns 0 without validating.
TEST_F(VerifyDestination, FtpItemsAskBeforeConnecting) {
  item.IsFTPItem = true;
  item.SetDestinationPath("backup\\site");
  box.SetNextAnswer(mrNo);
  EXPECT_EQ(item.VerifyDestination(), 0);
  EXPECT_EQ(item.DestinationPath(), "/backup/site/");
  EXPECT_FALSE(item.DestinationValidated);
  EXPECT_EQ(Asked(), std::vector<std::string>{"Confirm connection to server: Connect to the FTP server to verify the "
                                              "destination path ?"});
  // Yes makes it try to connect with empty server and user names, which must throw; the message is
  // compared exactly as the code words it.
  box.SetNextAnswer(mrYes);
  try {
    item.VerifyDestination();
    ADD_FAILURE() << "connected to a server without a name";
  } catch (const EDestinationDeviceException& e) {
    EXPECT_EQ(e.Message(), "Unable to establish connection to FTP server: , user: , on port 21 (UserName emtpy)");
  }
  EXPECT_EQ(box.Unscripted(), 0u);
}

} // namespace
} // namespace tarnwall
