// The settings of an item as command-line options: one table that the
// parser, `--help`, the bash completion and the path rewriting of a command
// handed to a resident instance all read.
//
//   ItemOptions()        what every item takes (--source, --zip, --days ...)
//   DestinationKinds()   what --dest may name: a folder, ftp://..., and the
//                        options that kind alone takes (--password-file ...)
//
// A new destination kind is one entry of DestinationKinds() (its scheme, its
// options, how it fills an item, how it shows one and its own settings); a
// new item setting is one entry of ItemOptions() and its line in
// ApplyItemOptions. Parsing, --help, completion and the reports follow. Secrets come from files (--password-file),
// never from the command line itself, which every user sees in the process
// list.
//
// ApplyItemOptions fills an item from the values given; a value that is
// wrong raises EOptionValue naming the option. Main thread (the drive table
// maps folders; the listing formats are read under their lock).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Exceptions.h"
#include "model/MirrorItem.h"

namespace tarnwall {

class TMirrorItemList;

// A wrong value: Option is the option as typed on the command line
// ("--keep"), or "" for the item as a whole.
class EOptionValue : public Exception {
public:
  EOptionValue(std::string Option, const std::string& Message)
      : Exception(Option.empty() ? Message : Option + ": " + Message), Option_(std::move(Option)) {}
  const std::string& Option() const { return Option_; }

private:
  std::string Option_;
};

// What the shell completes for a value (and what a client makes absolute
// before it hands a command to a resident instance).
enum class TValueKind { None, Text, Folder, File, Number, Days, Destination, ItemName };

enum class TArity { Flag, One, Many };

// The values given, by option name ("--source"); a flag given holds one "".
using TOptionValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct TItemOption {
  std::string_view Name; // "--source"
  TArity Arity = TArity::One;
  TValueKind Kind = TValueKind::Text;
  std::string_view ValueName; // "DIR"
  std::string_view Help;
};

// Every item setting the command line takes, in the help's order.
const std::vector<TItemOption>& ItemOptions();

// A destination kind: a folder (Scheme "") or a URL scheme.
struct TDestinationKind {
  std::string_view Scheme;          // "ftp" for "ftp://user@host/folder"; "" for a folder
  std::string_view Word;            // as `items` shows it: "local", "FTP"
  std::string_view Form;            // as the help shows it: "ftp://USER@HOST[:PORT]/FOLDER"
  std::vector<TItemOption> Options; // taken only with this kind
  // Whether Item is of this kind.
  std::function<bool(const TMirrorItem& Item)> Is;
  // Sets the destination from Text (the whole --dest value) and this kind's
  // options; raises EOptionValue. Called also on `items edit` with the
  // item's own kind and no --dest (Text empty) when only this kind's
  // options are given.
  std::function<void(TMirrorItem& Item, const std::string& Text, const TOptionValues& Values)> Apply;
  // The destination in words, as a user would type it again.
  std::function<std::string(const TMirrorItem& Item)> Shown;
  // This kind's own settings (never a secret: whether one is set), shown by
  // `items show` and under the kind's word in its JSON ("ftp": {...}); may
  // be empty.
  std::function<nlohmann::ordered_json(const TMirrorItem& Item)> Details;
};

const std::vector<TDestinationKind>& DestinationKinds();
// The kind of Item (the folder kind for anything not claimed by another).
const TDestinationKind& DestinationKindOf(const TMirrorItem& Item);
// Every option the table knows, item options first, each name once.
std::vector<const TItemOption*> AllItemOptions();
const TItemOption* FindItemOption(std::string_view Name);

// A new item as the editor makes one (every day at noon, generations kept).
void PrepareCommandLineItem(TMirrorItem& Item);

// Applies Values to Item. Adding: Item is new and --source and --dest are
// required. Raises EOptionValue.
void ApplyItemOptions(TMirrorItem& Item, const TOptionValues& Values, bool Adding);

// The checks the item editor makes on OK, without questions: the name
// against List (Original, the item edited, does not count), folders that no
// drive maps, Validate, the source folders and the programs. Raises
// EOptionValue naming the option that holds the wrong value.
void CheckItem(TMirrorItem& Item, const TMirrorItemList& List, const TMirrorItem* Original);

// The days as typed ("mon,tue"); raises EOptionValue.
TMirrorOptionsDays ParseDays(const std::string& Text);
// The days in words: "every day", "Mon, Wed", "no day".
std::string DaysText(TMirrorOptionsDays Days);
// Three-letter day names, lower case, Monday first.
const std::vector<std::string>& DayWords();

// A secret read from File: its first line. Raises EOptionValue for Option.
std::string ReadSecretFile(const std::string& Option, const std::string& File);

} // namespace tarnwall
