/*
 * Runs the list, restore and verify commands straight from the command line. RunRestoreCommand
 * acts only when one of the three verbs is present; Parse turns the arguments into a TCommand,
 * throwing TUsage on misuse. Run then reads the stored settings and items, picks the named item,
 * opens its backup store and either lists its generations or hands the request to TRestoreService.
 * Results go to Out, problems to Err. The return value is the exit status: 2 for a usage error, an
 * exception or an unknown item, 0 for a listing, else the report's status.
 */
#include "shell/RestoreCommands.h"

#include <filesystem>
#include <ostream>

#include "base/AsciiCase.h"
#include "config/ConfigurationObject.h"
#include "config/SettingPaths.h"
#include "config/Usefull.h"
#include "devices/FormatCollection.h"
#include "devices/s3/S3Settings.h"
#include "model/MirrorItemList.h"
#include "platform/DriveTable.h"
#include "platform/EventLoop.h"
#include "restore/RestoreService.h"
#include "shell/cli/ItemReports.h"
#include "system/AppLogger.h"

namespace tarnwall {

namespace {

// A misuse of the command; RunRestoreCommand prints it together with the usage synopsis, which it
// does not print for other exceptions.
struct TUsage {
  std::string Message;
};

struct TCommand {
  std::string Verb; // --list-backups, --restore, --verify
  std::string Name;
  TRestoreRequest Request;
  bool Json = false; // --list-backups --json
  std::string PasswordFile; // of an encrypted archive, instead of the item's
};

bool IsVerb(const std::string& A) { return A == "--list-backups" || A == "--restore" || A == "--verify"; }

int ParseGeneration(const std::string& Text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(Text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoi stops at the first character it cannot read, so "3x" leaves used at 1 and is refused. A
  // failed conversion sets used to 0; an empty text then passes the length test but is stopped by
  // value < 1, as are "0" and "-2".
  if (used != Text.size() || value < 1) throw TUsage{"--generation needs a number from 1 (the newest): " + Text};
  return value;
}

// A host path (made absolute) or a drive-form path, in drive form.
std::string DriveForm(const std::string& Path) {
  // Drive-form and UNC (two leading backslashes) paths pass as they are. A relative host path is
  // joined to the current folder and normalised: in /home/u, "docs/../a.txt" becomes
  // "/home/u/a.txt" before conversion.
  if (platform::StartsWithDrive(Path) || Path.rfind("\\\\", 0) == 0) return Path;
  std::string host = Path;
  if (host.empty() || host[0] != '/') {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) throw TUsage{"Unable to read the current folder: " + error.message()};
    host = (cwd / host).lexically_normal().string();
  }
  return platform::ToWindowsPath(host);
}

TCommand Parse(const std::vector<std::string>& Arguments) {
  TCommand c;
  std::size_t i = 0;
  while (i < Arguments.size()) {
    const std::string& a = Arguments[i++];
    // Takes the next argument whatever it looks like, so "--to --overwrite" uses "--overwrite" as
    // the folder.
    auto value = [&](const char* What) -> std::string {
      if (i >= Arguments.size()) throw TUsage{a + " needs " + What};
      return Arguments[i++];
    };
    if (IsVerb(a)) {
      if (!c.Verb.empty()) throw TUsage{"Only one of --list-backups, --restore and --verify at a time"};
      c.Verb = a;
      c.Name = value("the name of an item");
    } else if (a == "--generation" && c.Verb != "--list-backups") {
      c.Request.Generation = ParseGeneration(value("a number"));
    } else if (a == "--to" && c.Verb == "--restore") {
      c.Request.Folder = DriveForm(value("a folder"));
    } else if (a == "--overwrite" && c.Verb == "--restore") {
      c.Request.Overwrite = true;
    } else if (a == "--dry-run" && c.Verb == "--restore") {
      c.Request.DryRun = true;
    } else if (a == "--json" && c.Verb == "--list-backups") {
      c.Json = true;
    } else if (a == "--password-file" && c.Verb != "--list-backups") {
      c.PasswordFile = value("a file that holds the archive password");
    } else if (!a.empty() && a[0] == '-') {
      throw TUsage{"Unknown option for " + (c.Verb.empty() ? std::string("this command") : c.Verb) + ": " + a};
    } else if (c.Verb == "--restore") {
      c.Request.Paths.push_back(DriveForm(a));
    } else {
      throw TUsage{"Unexpected argument: " + a};
    }
  }
  return c;
}

std::string Host(const std::string& Path) {
  // Only paths with a backslash or a drive prefix are converted; any other path is shown as
  // stored.
  return Path.find('\\') != std::string::npos || platform::StartsWithDrive(Path) ? platform::ToHostPath(Path) : Path;
}

// The item named Name: exactly, else the one whose name equals it ignoring case.
TMirrorItem* FindItem(const TMirrorItemList& Items, const std::string& Name) {
  TMirrorItem* byCase = nullptr;
  int matches = 0;
  for (int i = 0; i < Items.Count(); ++i) {
    TMirrorItem* item = Items.GetCollectionItem(i);
    // An exact match returns at once. A match ignoring case counts only when it is the sole one,
    // so "Docs" and "DOCS" with no exact "docs" give null and the "no item named" message.
    if (item->Name == Name) return item;
    if (SameText(item->Name, Name)) {
      byCase = item;
      ++matches;
    }
  }
  return matches == 1 ? byCase : nullptr;
}

// Adds the command's entry to the activity log file; the settings stay as
// they are. Problems are reported, never fatal.
template <class TWrite> void AddToLogFile(const TConfiguration& Config, std::ostream& Err, TWrite Write) {
  if (Config.Logfile.empty()) return;
  try {
    const std::string path = HostPathOfSetting(Config.Logfile);
    TAppLogger log;
    log.SetMaxLogSize(Config.MaxLogfileSize);
    // Loads the whole existing log, adds the entry through Write and saves the whole file back.
    // With no log file configured, nothing is written.
    if (std::filesystem::exists(path)) log.LoadFromFile(path);
    Write(log);
    log.SaveToFile(path);
  } catch (const std::exception& e) {
    Err << "tarnwall: the activity log was not written: " << e.what() << "\n";
  }
}

int Run(const TCommand& C, std::ostream& Out, std::ostream& Err) {
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  TUsefull store;
  store.RecordHiveOnDestroy = false;
  TConfiguration config;
  TMirrorItemList items;
  try {
    // A failed read leaves the settings and items empty; the run then ends at the item lookup with
    // status 2.
    ReadConfiguration(store, &config);
  } catch (const std::exception&) {
    // No settings yet: no items either (reported below).
  }
  try {
    items.ReadFromStore(store, config.Encrypted);
  } catch (const std::exception&) {
  }
  {
    // The format list is read and completed while holding its lock.
    std::lock_guard lock(GlobalFormatItemsLock());
    try {
      if (store.ValueExists("FormatItems")) store.ReadCollection("FormatItems", &GlobalFormatItems(), config.Encrypted);
    } catch (const std::exception& e) {
      Err << "tarnwall: the FTP listing formats could not be read: " << e.what() << "\n";
    }
    AddReadyFormats(GlobalFormatItems());
  }
  TMirrorItem* item = FindItem(items, C.Name);
  if (item == nullptr) {
    Err << "tarnwall: there is no item named " << C.Name << "\n";
    return 2;
  }
  std::unique_ptr<TBackupStore> backups = TBackupStore::ForItem(*item, config.EmailAddress);
  backups->PasswordFile = C.PasswordFile;

  if (C.Verb == "--list-backups") {
    const std::vector<TBackupGeneration> generations = backups->Generations();
    // In JSON a date of 0 becomes null. FTP locations are server:path, the others host paths.
    if (C.Json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const TBackupGeneration& g : generations)
        list.push_back({{"number", g.Number},
                        {"date", g.Date > 0 ? nlohmann::ordered_json(IsoTime(g.Date)) : nullptr},
                        {"files", g.Files},
                        {"bytes", g.Size},
                        {"location", item->IsFTPItem ? item->FTPOptions().ServerAddr + ":" + g.Path : Host(g.Path)}});
      Out << list.dump(2) << "\n";
      return 0;
    }
    if (generations.empty()) Out << "No backups of " << item->Name << "\n";
    for (const TBackupGeneration& g : generations) {
      std::string where = item->IsFTPItem ? item->FTPOptions().ServerAddr + ":" + g.Path : Host(g.Path);
      // In the text listing an S3 item shows its bucket URL instead.
      if (item->IsS3Item) where = FormatS3Url(item->S3Options().Bucket, g.Path);
      Out << g.Number << "  " << BackupDateText(g.Date) << "  " << g.Files << " files  " << g.Size << " bytes  "
          << where << "\n";
    }
    return 0;
  }

  TRestoreService service(*item, *backups);
  if (C.Verb == "--verify") {
    const TVerifyReport report = service.Verify(C.Request.Generation);
    for (const TVerifyLine& l : report.Lines) Out << LineText(l) << "\n";
    Out << report.Compared << " files compared, " << report.Lines.size() << " differences in " << backups->Location()
        << "\n";
    AddToLogFile(config, Err, [&](TAppLogger& Log) { LogVerify(Log, *item, C.Request.Generation, report); });
    // 0 only when no difference was found and the verify was not stopped.
    return report.ExitStatus();
  }

  const TRestoreReport report = service.Restore(C.Request);
  for (const TRestoreLine& l : report.Lines) Out << LineText(l) << "\n";
  // A dry run counts the would-restore lines instead of the restored ones; "left out" adds the
  // LeftOut and Failed lines.
  Out << report.Count(C.Request.DryRun ? TRestoreAction::WouldRestore : TRestoreAction::Restored)
      << (C.Request.DryRun ? " to restore, " : " restored, ") << report.Count(TRestoreAction::Unchanged)
      << " unchanged, " << report.Count(TRestoreAction::Conflict) << " conflicts, "
      << report.Count(TRestoreAction::LeftOut) + report.Count(TRestoreAction::Failed) << " left out from "
      << backups->Location() << "\n";
  // A dry run changes nothing, so it writes no log entry.
  if (!C.Request.DryRun) AddToLogFile(config, Err, [&](TAppLogger& Log) { LogRestore(Log, *item, C.Request, report); });
  return report.ExitStatus();
}

} // namespace

bool IsRestoreCommand(const std::vector<std::string>& Arguments) {
  // A verb anywhere in the arguments makes this a restore command.
  for (const std::string& a : Arguments)
    if (IsVerb(a)) return true;
  return false;
}

std::optional<int> RunRestoreCommand(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err) {
  // nullopt lets the caller treat the arguments as the program's other options.
  if (!IsRestoreCommand(Arguments)) return std::nullopt;
  try {
    return Run(Parse(Arguments), Out, Err);
  } catch (const TUsage& u) {
    Err << "tarnwall: " << u.Message << "\n"
        << "Usage: tarnwall --list-backups NAME [--json]\n"
        << "       tarnwall --restore NAME [--generation N] [--to FOLDER] [--overwrite] [--dry-run]\n"
        << "                          [--password-file FILE] [PATH...]\n"
        << "       tarnwall --verify NAME [--generation N] [--password-file FILE]\n";
    return 2;
  } catch (const std::exception& e) {
    Err << "tarnwall: " << e.what() << "\n";
    return 2;
  }
}

} // namespace tarnwall
