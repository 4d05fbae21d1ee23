// The sub-commands of the program, for servers and scripts:
//
//   tarnwall items [--json]                    the items as a table
//   tarnwall items show NAME [--json]          every setting of one item
//   tarnwall items add NAME --source DIR... --dest DEST [OPTION]...
//   tarnwall items edit NAME [OPTION]...
//   tarnwall items remove|enable|disable NAME...
//   tarnwall items rename OLD NEW
//   tarnwall run NAME...                       run now and wait
//   tarnwall status [--json]                   what runs, last and next runs
//   tarnwall log [--item NAME] [--since DATE] [--errors] [--json]
//   tarnwall completion bash                   the completion script
//
// ParseCommand reads the words with CLI11 from the one table of item
// options (ItemOptions.h); `--help` works on every sub-command. A wrong
// option or value ends with status 2 and a message that names the option,
// and nothing is saved.
//
// The commands on items work on a TItemHost: the items of a resident
// instance (the command was handed to it, so that the items have one writer)
// or those of the store, read and written by the command itself while it
// holds the instance lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/cli/ItemOptions.h"

namespace tarnwall {

class TAppLogger;
class TMirrorItemList;

// What a command prints and its exit status.
struct TCommandResult {
  int Status = 0;
  std::string Out;
  std::string Err;
};

struct TCommand {
  std::string Verb; // "items", "items show", "items add", ..., "run", "status", "log", "completion"
  std::vector<std::string> Names;
  TOptionValues Values; // the item options given
  bool Json = false;
  bool NamesOnly = false; // items --names: one name a line (for completion)
  std::string LogItem;
  std::string Since;
  bool ErrorsOnly = false;
};

// Whether Arguments (without the program's name) start with a sub-command.
bool IsSubcommand(const std::vector<std::string>& Arguments);

// The command, or the result to end with: `--help` (status 0) or a usage
// error (status 2, the message names the option).
struct TParsed {
  std::optional<TCommand> Command;
  TCommandResult Result;
};
TParsed ParseCommand(const std::vector<std::string>& Arguments);

// Arguments with every folder and file value (by the option table) made
// absolute against the current folder: a command handed to another process
// means the same there.
std::vector<std::string> WithAbsolutePaths(const std::vector<std::string>& Arguments);

// Where the item commands find the items.
class TItemHost {
public:
  virtual ~TItemHost() = default;
  virtual TMirrorItemList& Items() = 0;
  // The activity log, for the last runs' texts; null when there is none.
  virtual const TAppLogger* Log() = 0;
  virtual bool IsRunning(const TMirrorItem& Item) = 0;
  // After Item was added or changed (CopyTypeChanged: mirror <-> ZIP): the
  // scheduler looks at it again.
  virtual void Changed(TMirrorItem& Item, bool Added, bool CopyTypeChanged) = 0;
  // Before Item is removed.
  virtual void Removing(TMirrorItem& Item) = 0;
  // Writes the items; raises on failure.
  virtual void Save() = 0;
};

// Runs an item command (every verb but "run", "log" and "completion") on Host.
TCommandResult RunItemCommand(const TCommand& Command, TItemHost& Host);

// The activity log command on the log file of the settings.
TCommandResult RunLogCommand(const TCommand& Command);

// The bash completion script, generated from the same tables.
std::string BashCompletion();

} // namespace tarnwall
