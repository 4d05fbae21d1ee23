// What the configuration window decides: it edits a working copy of the live
// configuration, and OK checks the copy, asks what needs asking, writes the
// per-user choice and the Run entry and assigns the copy back. Cancel is
// simply destroying the editor: nothing is written before OK succeeds.
//
// Main thread only (the settings store and the message boxes). The live
// configuration and the store outlive the editor.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigurationObject.h"
#include "views/HostPaths.h"

namespace tarnwall {

class TUsefull;

// The priority trackbar: position 1 is "Low" (the idle class 64), position 2
// "Normal" (the normal class 32). A value that is neither shows as Normal.
inline constexpr int PriorityPositionLow = 1;
inline constexpr int PriorityPositionNormal = 2;
int PriorityPositionFor(int ThreadPriority);
int PriorityForPosition(int Position);
const char* PriorityCaption(int Position);

enum class TConfigPage { General, Directories, Internet, Network };
enum class TConfigField { None, Logfile, TempDir, ZipUtility, RegDatFile, FTPTempDir };

// The configuration's paths: log file, ZIP viewer, settings backup file, and
// the ZIP and FTP temporary folders, in the order OK checks them.
struct TConfigPathField {
  std::string TConfiguration::*Member;
  bool Folder;
  TConfigPage Page;
  TConfigField Field;
};
const std::vector<TConfigPathField>& ConfigPathFields();

// One of them, typed or as stored before, in stored form: drive and share
// forms as they are, host paths and "~/..." converted, a relative path taken
// below the program's folder, a folder with its trailing "". A ZIP viewer
// given as a bare program name stays one (it is looked up on PATH).
TTypedPath StoredConfigPath(const std::string& Text, const TConfigPathField& Field);

// Every path of Config in stored form, as the configuration window's OK
// stores them (a configuration written with host paths is read through
// this). A path the drive table cannot map is left as it is. True when
// something changed.
bool StoreConfigurationPaths(TConfiguration& Config);

struct TOkOutcome {
  bool Accepted = false; // the copy is in the live configuration: close
  // Where the user has to look when the window stays open.
  TConfigPage Page = TConfigPage::General;
  TConfigField Focus = TConfigField::None;
};

class TConfigurationEditor {
public:
  // The working copy starts as a copy of Live.
  TConfigurationEditor(TConfiguration& Live, TUsefull& Store);

  TConfiguration& Work() { return work_; }
  const TConfiguration& Live() const { return live_; }

  int PriorityPosition() const { return PriorityPositionFor(work_.ThreadPriority); }
  // The trackbar moved (by the user): writes the class of Position.
  void SetPriorityPosition(int Position) { work_.ThreadPriority = PriorityForPosition(Position); }

  // The per-user check box was set to Checked. Moving it away from the live
  // choice asks "Please confirm"; No keeps the old state. Returns the state
  // the box shows now (also the copy's SepConfigPerUser).
  bool ChangeSepConfigPerUser(bool Checked);

  // OK, in order:
  //  1. what was typed into the five path fields is stored as
  //     StoredConfigPath says (an empty field stays empty); a host path the
  //     drive table does not map: "Folder not available", stay;
  //  2. a log file that does not exist is created empty ("Cannot create
  //     logfile: ..." when that fails);
  //  3. a ZIP viewer that does not exist: "ZIP Viewer path not found", stay;
  //  4. each missing temporary folder: "Directory does not exist" (Yes/No);
  //     No stays, Yes creates it with its parents (a failure is told, stay);
  //  5. AutoRefreshLog changed: "Changed AutoRefresh log option";
  //  6. the store's hive follows SepConfigPerUser, the Run entry is written
  //     there (and the session's autostart entry with it) and removed from
  //     the other hive; a failure is told, the hive is put back and the
  //     window stays;
  //  7. the copy is assigned into the live configuration.
  // Nothing of the store is touched while the window may still stay open.
  TOkOutcome Ok();

private:
  bool EnsureFolder(std::string& Folder, const std::string& Question);
  bool WriteStoreChoices();

  TConfiguration& live_;
  TUsefull& store_;
  TConfiguration work_;
};

// The file choosers: the host folder to open in (the folder part of the
// field's text) and the name to propose; the chosen host file goes back into
// the field in drive form.
struct TFileChooserStart {
  std::string HostFolder; // "" when the text names no reachable folder
  std::string FileName;
};
TFileChooserStart FileChooserStart(const std::string& FieldText);
std::string ChosenFileToField(const std::string& HostPath);

} // namespace tarnwall
