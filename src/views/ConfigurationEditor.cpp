#include "views/ConfigurationEditor.h"

#include <memory>
#include <optional>
#include <vector>

#include "config/PathRoutines.h"
#include "config/Usefull.h"
#include "platform/Autostart.h"
#include "platform/DriveTable.h"
#include "platform/FileSystem.h"
#include "platform/Home.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "views/DeviceTree.h"
#include "views/HostPaths.h"

namespace tarnwall {

using namespace platform;

namespace {

constexpr int IdleClass = 64;
constexpr int NormalClass = 32;

// Creates Folder and every missing folder above it. True when it exists.
bool CreateFolderTree(const std::string& Folder) {
  std::vector<std::string> missing;
  std::string path = RemoveTrailingSlash(Folder);
  while (!path.empty() && !Fs().DirectoryExists(AddTrailingBackslash(path))) {
    missing.push_back(path);
    const std::string parent = RemoveTrailingSlash(ExtractPathPart(path));
    if (parent.size() >= path.size()) break;
    path = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const WinError err = Fs().CreateDirectory(*it);
    if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return false;
  }
  return Fs().DirectoryExists(AddTrailingBackslash(Folder));
}

} // namespace

int PriorityPositionFor(int ThreadPriority) {
  return ThreadPriority == IdleClass ? PriorityPositionLow : PriorityPositionNormal;
}

int PriorityForPosition(int Position) { return Position == PriorityPositionLow ? IdleClass : NormalClass; }

const char* PriorityCaption(int Position) { return Position == PriorityPositionLow ? "Low" : "Normal"; }

TConfigurationEditor::TConfigurationEditor(TConfiguration& Live, TUsefull& Store) : live_(Live), store_(Store) {
  work_.Assign(&Live);
}

bool TConfigurationEditor::ChangeSepConfigPerUser(bool Checked) {
  if (Checked != live_.SepConfigPerUser) {
    const bool perUserNow = live_.SepConfigPerUser;
    const std::string text = std::string("Warning: Existing ") + (perUserNow ? "local" : "global") +
                             " settings will be copied " +
                             (perUserNow ? "as the global" : "to the current users local") + " settings" + "\r" +
                             "This will take place when you click OK on the configuration dialog" + "\r\r" +
                             "Are you sure you want to do this?";
    if (ShowMessageBox(text, "Please confirm", mbYesNo, miQuestion) != mrYes) Checked = !Checked;
  }
  work_.SepConfigPerUser = Checked;
  return Checked;
}

bool TConfigurationEditor::EnsureFolder(std::string& Folder, const std::string& Question) {
  if (Folder.empty() || Fs().DirectoryExists(Folder)) return true;
  if (ShowMessageBox(Question + "\"" + Folder + "\"" + " ?", "Directory does not exist", mbYesNo, miQuestion) != mrYes)
    return false;
  if (CreateFolderTree(Folder)) return true;
  ShowMessageBox("Cannot create directory: " + Folder, "Directory does not exist", mbOK, miExclamation);
  return false;
}

bool TConfigurationEditor::WriteStoreChoices() {
  const bool wasGlobal = store_.GlobalConfiguration();
  try {
    store_.SetGlobalConfiguration(!work_.SepConfigPerUser);
    store_.WriteRunEntry(work_.StartWithWindows);
    store_.RemoveOtherRunEntry();
    // The session starts the program through its autostart entry, which
    // follows the Run entry.
    SyncAutostartEntry(work_.StartWithWindows ? std::optional<std::string>(ExecutablePath()) : std::nullopt,
                       TarnwallHome());
    return true;
  } catch (const std::exception& e) {
    store_.SetGlobalConfiguration(wasGlobal);
    ShowMessageBox(e.what(), "Configuration", mbOK, miError);
    return false;
  }
}

TOkOutcome TConfigurationEditor::Ok() {
  TOkOutcome stay;
  struct TField {
    std::string& Text;
    bool Folder;
    TConfigPage Page;
    TConfigField Field;
  };
  const TField fields[] = {
      {work_.Logfile, false, TConfigPage::Directories, TConfigField::Logfile},
      {work_.ZipFileUtility, false, TConfigPage::Directories, TConfigField::ZipUtility},
      {work_.RegistryDataFile, false, TConfigPage::Directories, TConfigField::RegDatFile},
      {work_.ZipTempDir, true, TConfigPage::Directories, TConfigField::TempDir},
      {work_.FTPTempDir, true, TConfigPage::Internet, TConfigField::FTPTempDir},
  };
  for (const TField& f : fields) {
    const TTypedPath typed = AcceptTypedPath(f.Text, f.Folder);
    if (!typed.Mapped()) {
      ShowMessageBox(typed.Message, "Folder not available", mbOK, miExclamation);
      return {false, f.Page, f.Field};
    }
    f.Text = typed.Path;
  }

  if (!work_.Logfile.empty() && !Fs().FileExists(work_.Logfile)) {
    std::unique_ptr<FileHandle> file;
    WinError err = Fs().CreateFile(work_.Logfile, GENERIC_WRITE, 0, CREATE_NEW, file);
    if (err == ERROR_SUCCESS) err = file->Close();
    if (err != ERROR_SUCCESS)
      ShowMessageBox("Cannot create logfile: " + work_.Logfile + ", Please specify a different name", "Tarnwall", mbOK,
                     miExclamation);
  }

  if (!work_.ZipFileUtility.empty() && !Fs().FileExists(work_.ZipFileUtility)) {
    ShowMessageBox("The specified ZIP viewing utility does not exist, please correct it", "ZIP Viewer path not found",
                   mbOK, miExclamation);
    return {false, TConfigPage::Directories, TConfigField::ZipUtility};
  }

  if (!EnsureFolder(work_.ZipTempDir, "Create Temporary directory "))
    return {false, TConfigPage::Directories, TConfigField::TempDir};
  if (!EnsureFolder(work_.FTPTempDir, "Create Temporary FTP directory "))
    return {false, TConfigPage::Internet, TConfigField::FTPTempDir};

  if (work_.AutoRefreshLog != live_.AutoRefreshLog)
    ShowMessageBox("If the log window is open, you must close and reopen it for the changes to take effect",
                   "Changed AutoRefresh log option", mbOK, miInformation);

  if (!WriteStoreChoices()) return stay;
  live_.Assign(&work_);
  // The link of an FTP entry to its item is for this window's measurements;
  // the live entries must not keep pointers to items that may be deleted.
  for (int i = 0; i < live_.SpeedLimit().Count(); ++i) live_.SpeedLimit().Items(i)->Item = nullptr;
  return {true, TConfigPage::General, TConfigField::None};
}

TFileChooserStart FileChooserStart(const std::string& FieldText) {
  TFileChooserStart start;
  start.FileName = ExtractNamePart(StoredFormOf(FieldText, false));
  const std::string folder = ExtractPathPart(StoredFormOf(FieldText, false));
  if (folder.empty()) return start;
  try {
    start.HostFolder = ToHostPath(folder);
  } catch (const std::exception&) {
    // A drive or share that is not in the table: the chooser opens where it likes.
  }
  return start;
}

std::string ChosenFileToField(const std::string& HostPath) { return StoredFormOf(HostPath, false); }

} // namespace tarnwall
