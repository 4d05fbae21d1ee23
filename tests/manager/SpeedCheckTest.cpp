#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devices/DestinationDevices.h"
#include "devices/DeviceTestSupport.h"
#include "devices/ftp/FtpClientServers.h"
#include "manager/SpeedCheck.h"
#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "platform/MessageBox.h"

namespace tarnwall {
namespace {

using namespace platform;
using test::ScopedHome;
using test::TempDir;
namespace stdfs = std::filesystem;

TEST(SpeedCheck, TransferRateInUnits) {
  EXPECT_DOUBLE_EQ(TransferRate(1048576, 2.0, suKilobytes), 512.0);
  EXPECT_DOUBLE_EQ(TransferRate(1048576, 2.0, suBytes), 524288.0);
  EXPECT_DOUBLE_EQ(TransferRate(1048576, 0.5, suMegabytes), 2.0);
  EXPECT_DOUBLE_EQ(TransferRate(1024, 0.0, suKilobytes), 1000.0); // no time counts as a millisecond
}

TEST(SpeedCheck, MeasuresALocalDeviceAndCleansUp) {
  test::DeviceDrives drives;
  TScriptedMessageBox box;
  TScopedMessageBox useBox(box);
  // The temporary test file goes to a folder of our own.
  drives.WriteFile("tmp/.keep", "");
  const char* previousTmp = std::getenv("TMPDIR");
  const std::string savedTmp = previousTmp != nullptr ? previousTmp : "";
  ::setenv("TMPDIR", drives.Host("tmp").c_str(), 1);

  TSpeedLimitCollection limits;
  TSpeedLimitInfo& entry = *limits.Add();
  entry.Name = "X:\\";
  entry.Units = suBytes;
  EXPECT_GT(MeasureSpeed(entry, 0), 0.0); // copies once even with no time
  if (previousTmp != nullptr)
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(stdfs::exists(drives.Host("QZSpeedTest")));                        // the test file is removed again
  EXPECT_EQ(std::distance(stdfs::directory_iterator(drives.Host("tmp")), {}), 1); // only .keep
  EXPECT_TRUE(box.Questions().empty());

  entry.Name = "R:\\"; // no medium
  EXPECT_EQ(MeasureSpeed(entry, 0), 0.0);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(
      box.Questions()[0].Request.Text,
      "Destination device R:\\, is not available (Device R: not loaded, please insert disk/volume in the device)");
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Error getting speed");
  EXPECT_EQ(box.Questions()[0].Request.Icon, miExclamation);
}

TEST(SpeedCheck, FtpEntries) {
  TSpeedLimitCollection limits;
  TSpeedLimitInfo& entry = *limits.Add();
  entry.Name = "ftp://example.test";
  EXPECT_THROW(MeasureSpeed(entry, 0), EGeneralError); // no item behind the entry

  ScopedHome home;
  TScriptedMessageBox box;
  TScopedMessageBox useBox(box);
  TempDir root;
  test::PyFtpServer server(root.Path(), "speed", "pw");
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.IsFTPItem = true;
  item.SetDestinationPath("/backup/");
  item.FTPOptions().ServerAddr = "127.0.0.1";
  item.FTPOptions().Port = server.Port();
  item.FTPOptions().UserName = "speed";
  item.FTPOptions().Password = "pw";
  entry.Item = &item;
  entry.Units = suBytes;
  EXPECT_GT(MeasureSpeed(entry, 1), 8192.0); // at least one 8 KB copy in at most a second or so
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root.Path()), {}), 0); // /QZSpeedTest is removed again
  EXPECT_TRUE(box.Questions().empty());

  item.FTPOptions().Password = "wrong";
  EXPECT_EQ(MeasureSpeed(entry, 0), 0.0);
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_EQ(
      box.Questions()[0].Request.Text.rfind("Destination device ftp://example.test, is not available (Unable to "
                                            "establish connection to FTP server: 127.0.0.1, user: speed, on port " +
                                                std::to_string(server.Port()) + " (530",
                                            0),
      0u)
      << box.Questions()[0].Request.Text;

  // An item that logs in with the configured e-mail address is measured with it.
  item.FTPOptions().Password.clear();
  item.FTPOptions().UseConfigEMAILAsPassword = true;
  EXPECT_GT(MeasureSpeed(entry, 0, nullptr, "pw"), 0.0);
  ASSERT_FALSE(server.Logins().empty());
  EXPECT_EQ(server.Logins().back(), std::make_pair(std::string("speed"), std::string("pw")));
  EXPECT_EQ(box.Questions().size(), 1u); // nothing new to complain about
}

} // namespace
} // namespace tarnwall
