// The configuration window, one picture per page. The Network page shows a
// drive, a share of the share table, an FTP item and a user-defined name; the
// window edits a copy of its own, so the program's configuration stays as it
// was.
#include <QCheckBox>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "Screenshots.h"
#include "app/ConfigurationDialog.h"
#include "platform/DriveTable.h"
#include "platform/Home.h"

namespace {

using namespace tarnwall;

// The sample home gets a share when its table has none.
void EnsureSampleShare() {
  if (!platform::CurrentDriveTable()->Shares.empty()) return;
  const std::string folder = platform::TarnwallHome() + "/nas-backup";
  std::filesystem::create_directories(folder);
  const bool exists = std::filesystem::exists(platform::DriveTableFile());
  std::ofstream table(platform::DriveTableFile(), std::ios::app);
  if (!exists) table << "drive C: fixed /\n";
  table << "share \\\\nas\\backup \"" << folder << "\"\n";
}

const tarnwall::shots::TRegisterShot shot("60-configuration", [](tarnwall::shots::TShotContext& C) {
  EnsureSampleShare();
  TConfiguration configuration;
  configuration.Assign(&C.Shell.Configuration);
  configuration.PerformSpeedCheck = true;
  if (configuration.SpeedLimit().FindByName("\\\\ARCHIVE\\WEEKLY\\") == nullptr) {
    TSpeedLimitInfo& user = *configuration.SpeedLimit().Add();
    user.Name = "\\\\ARCHIVE\\WEEKLY\\";
    user.UsedDefined = true;
  }
  TSpeedLimitInfo* share = configuration.SpeedLimit().FindByName("\\\\NAS\\BACKUP\\");
  if (share == nullptr) {
    share = configuration.SpeedLimit().Add();
    share->Name = "\\\\NAS\\BACKUP\\";
  }
  share->ObeyLimit = true;
  share->Threshold = 512;

  TMirrorItemList items;
  TMirrorItem& ftp = *items.Add();
  ftp.Name = "Web site";
  ftp.IsFTPItem = true;
  ftp.FTPOptions().ServerAddr = "ftp.example.org";

  app::TConfigurationDialog dialog(configuration, items, C.Shell.Common.Helper, &C.MainWindow);
  dialog.show();
  dialog.ShowPage(app::TConfigurationDialog::pgGeneral);
  C.Save(dialog, "configuration-general");
  dialog.ShowPage(app::TConfigurationDialog::pgDirectories);
  C.Save(dialog, "configuration-directories");
  dialog.ShowPage(app::TConfigurationDialog::pgInternet);
  C.Save(dialog, "configuration-internet");
  dialog.ShowPage(app::TConfigurationDialog::pgNetwork);
  dialog.resize(860, dialog.height()); // the devices' host folders in full
  if (auto* tree = dialog.findChild<QTreeWidget*>(QStringLiteral("tvDevices"))) {
    const auto found = tree->findItems(QStringLiteral("\\\\NAS\\BACKUP\\"), Qt::MatchExactly | Qt::MatchRecursive);
    if (!found.isEmpty()) tree->setCurrentItem(found.first());
  }
  C.Save(dialog, "configuration-network");
  dialog.reject();
});

} // namespace
