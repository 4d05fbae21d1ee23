/*
 * Edits a working copy of the configuration and copies it to the live one only when Ok passes
 * every check. Ok first rewrites the path fields through the shared table, then checks files and
 * folders (offering to create missing folders), then writes the per-user and autostart choices to
 * the store, and only then assigns the copy. A failed check returns the page and field to focus
 * and leaves the live configuration untouched. The same path table serves loading and the file
 * chooser helpers.
 */
#include "views/ConfigurationEditor.h"

#include <memory>
#include <optional>
#include <vector>

#include "config/PathRoutines.h"
#include "config/SettingPaths.h"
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
  // missing collects the deepest folder first, so the reverse loop below creates each parent
  // before its child.
  std::vector<std::string> missing;
  std::string path = RemoveTrailingSlash(Folder);
  while (!path.empty() && !Fs().DirectoryExists(AddTrailingBackslash(path))) {
    missing.push_back(path);
    const std::string parent = RemoveTrailingSlash(ExtractPathPart(path));
    // A parent that is no shorter, as at a root, ends the walk so it cannot loop.
    if (parent.size() >= path.size()) break;
    path = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const WinError err = Fs().CreateDirectory(*it);
    // A folder that already exists by now counts as created.
    if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return false;
  }
  // The final check also covers a walk that stopped at a missing root with nothing created.
  return Fs().DirectoryExists(AddTrailingBackslash(Folder));
}

} // namespace

// Only the idle class maps to the low position; any other priority shows as normal and is saved
// back as the normal class.
int PriorityPositionFor(int ThreadPriority) {
  return ThreadPriority == IdleClass ? PriorityPositionLow : PriorityPositionNormal;
}

int PriorityForPosition(int Position) { return Position == PriorityPositionLow ? IdleClass : NormalClass; }

const char* PriorityCaption(int Position) { return Position == PriorityPositionLow ? "Low" : "Normal"; }

// Every edit goes to work_ until Ok copies it back.
TConfigurationEditor::TConfigurationEditor(TConfiguration& Live, TUsefull& Store) : live_(Live), store_(Store) {
  work_.Assign(&Live);
}

bool TConfigurationEditor::ChangeSepConfigPerUser(bool Checked) {
  // Changing the mode asks first; on No the box is flipped back, so the return value is what the
  // caller should show.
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
  // Declining to create the folder counts as a failure, so Ok stays on that field.
  if (Folder.empty() || Fs().DirectoryExists(Folder)) return true;
  if (ShowMessageBox(Question + "\"" + Folder + "\"" + " ?", "Directory does not exist", mbYesNo, miQuestion) != mrYes)
    return false;
  if (CreateFolderTree(Folder)) return true;
  ShowMessageBox("Cannot create directory: " + Folder, "Directory does not exist", mbOK, miExclamation);
  return false;
}

bool TConfigurationEditor::WriteStoreChoices() {
  // The previous global flag is kept so that a throw in any later step can restore it.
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
  for (const TConfigPathField& f : ConfigPathFields()) {
    // Each path field is rewritten to its stored form before the other checks; an unmappable path
    // stops Ok on that field's page.
    const TTypedPath typed = StoredConfigPath(work_.*f.Member, f);
    if (!typed.Mapped()) {
      ShowMessageBox(typed.Message, "Folder not available", mbOK, miExclamation);
      return {false, f.Page, f.Field};
    }
    work_.*f.Member = typed.Path;
  }

  // A missing log file is created empty once to prove the name usable; failure only warns and does
  // not stop Ok.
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

  // Compared with the live value, so the note appears only when the option really changes.
  if (work_.AutoRefreshLog != live_.AutoRefreshLog)
    ShowMessageBox("If the log window is open, you must close and reopen it for the changes to take effect",
                   "Changed AutoRefresh log option", mbOK, miInformation);

  // The store is written before the live copy changes, so a store failure keeps the dialog open
  // with the live configuration as it was.
  if (!WriteStoreChoices()) return stay;
  live_.Assign(&work_);
  // The link of an FTP entry to its item is for this window's measurements;
  // the live entries must not keep pointers to items that may be deleted.
  for (int i = 0; i < live_.SpeedLimit().Count(); ++i) live_.SpeedLimit().Items(i)->Item = nullptr;
  return {true, TConfigPage::General, TConfigField::None};
}

const std::vector<TConfigPathField>& ConfigPathFields() {
  using C = TConfiguration;
  static const std::vector<TConfigPathField> fields = {
      {&C::Logfile, false, TConfigPage::Directories, TConfigField::Logfile},
      {&C::ZipFileUtility, false, TConfigPage::Directories, TConfigField::ZipUtility},
      {&C::RegistryDataFile, false, TConfigPage::Directories, TConfigField::RegDatFile},
      {&C::ZipTempDir, true, TConfigPage::Directories, TConfigField::TempDir},
      {&C::FTPTempDir, true, TConfigPage::Internet, TConfigField::FTPTempDir},
  };
  return fields;
}

TTypedPath StoredConfigPath(const std::string& Text, const TConfigPathField& Field) {
  // A ZIP utility typed as a bare program name is kept exactly as typed.
  if (Field.Field == TConfigField::ZipUtility && IsBareProgramName(Text)) return {Text, {}};
  // Text with no host form, no drive and no leading backslash is relative: "logs/x.txt" becomes
  // the program folder + "/logs/x.txt" before it is accepted.
  const bool relative = !Text.empty() && !IsHostForm(Text) && !StartsWithDrive(Text) && Text[0] != '\\';
  return AcceptTypedPath(relative ? TarnwallHome() + "/" + Text : Text, Field.Folder);
}

// Returns true when any field was rewritten; unmappable values stay as they are instead of failing
// the load.
bool StoreConfigurationPaths(TConfiguration& Config) {
  bool changed = false;
  for (const TConfigPathField& f : ConfigPathFields()) {
    std::string& value = Config.*f.Member;
    const TTypedPath typed = StoredConfigPath(value, f);
    if (typed.Mapped() && typed.Path != value) {
      value = typed.Path;
      changed = true;
    }
  }
  return changed;
}

// The chooser starts with the stored form's name part and its folder turned into a host path.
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

// A chosen host path goes back into the field in its stored form.
std::string ChosenFileToField(const std::string& HostPath) { return StoredFormOf(HostPath, false); }

} // namespace tarnwall
