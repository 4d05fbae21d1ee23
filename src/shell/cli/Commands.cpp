/*
 * Turns command words into a TCommand and runs it. Verbs() is the one table that drives the CLI11
 * parser, the usage hints and the generated bash completion. Each of them joins a verb's own
 * options with the shared item options through OptionsOf. RunItemCommand splits reports from
 * changes. A change validates a scratch copy of the item and checks every named item before the
 * first one is touched, then saves once through the TItemHost. The log command reads the settings
 * only to find the log file.
 */
#include "shell/cli/Commands.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/AsciiCase.h"
#include "config/ConfigurationObject.h"
#include "config/SettingPaths.h"
#include "config/Usefull.h"
#include "model/MirrorItemList.h"
#include "platform/Clock.h"
#include "platform/Home.h"
#include "shell/cli/ItemReports.h"
#include "system/AppLogger.h"

namespace tarnwall {

namespace {

// A sub-command: its words, what its arguments are, and its own options.
struct TVerb {
  std::string_view Path;      // "items show"
  std::string_view Arguments; // "NAME", "NAME...", "OLD NEW", ""
  // Picks the completion for the positional words; None means the verb takes none.
  TValueKind ArgumentKind = TValueKind::None;
  bool TakesItemOptions = false;
  std::vector<TItemOption> Options;
  std::string_view Help;
};

const TItemOption JsonOption{"--json", TArity::Flag, TValueKind::None, "", "as JSON (field names in the README)"};

// Order matters: "items" must come before the "items ..." rows, so that Add registers the "items"
// level with its own help and verb, not those of its first child.
const std::vector<TVerb>& Verbs() {
  static const std::vector<TVerb> verbs{
      {"items",
       "",
       TValueKind::None,
       false,
       {JsonOption, {"--names", TArity::Flag, TValueKind::None, "", ""}},
       "the backup items as a table"},
      {"items show", "NAME", TValueKind::ItemName, false, {JsonOption}, "every setting of an item"},
      {"items add", "NAME", TValueKind::Text, true, {}, "a new item"},
      {"items edit", "NAME", TValueKind::ItemName, true, {}, "changes the settings given"},
      {"items remove", "NAME...", TValueKind::ItemName, false, {}, "removes items (their backups stay)"},
      {"items enable", "NAME...", TValueKind::ItemName, false, {}, "runs on the item's schedule again"},
      {"items disable", "NAME...", TValueKind::ItemName, false, {}, "no runs by schedule or change"},
      {"items rename", "OLD NEW", TValueKind::ItemName, false, {}, "gives an item a new name"},
      {"run", "NAME...", TValueKind::ItemName, false, {}, "runs items now and waits for them (0/1/2 by the worst)"},
      {"status", "", TValueKind::None, false, {JsonOption}, "what runs now, the last and next run of each item"},
      {"log",
       "",
       TValueKind::None,
       false,
       {{"--item", TArity::One, TValueKind::ItemName, "NAME", "only the runs of this item"},
        {"--since", TArity::One, TValueKind::Text, "DATE", "only from DATE on (2026-12-14 or \"2026-12-14 08:30\")"},
        {"--errors", TArity::Flag, TValueKind::None, "", "only entries with errors"},
        JsonOption},
       "the activity log as indented text"},
      {"completion", "SHELL", TValueKind::Text, false, {}, "prints the completion script (bash)"},
  };
  return verbs;
}

// The verb's own options come first, then the shared item options when TakesItemOptions is set;
// parsing, help and completion all use this order.
std::vector<const TItemOption*> OptionsOf(const TVerb& Verb) {
  std::vector<const TItemOption*> options;
  for (const TItemOption& option : Verb.Options) options.push_back(&option);
  if (Verb.TakesItemOptions)
    for (const TItemOption* option : AllItemOptions()) options.push_back(option);
  return options;
}

std::string Description(const TItemOption& Option) {
  std::string help(Option.Help);
  if (Option.Name == "--dest") {
    help += ":";
    for (const TDestinationKind& kind : DestinationKinds()) help += " " + std::string(kind.Form);
  }
  return help;
}

// One parse: the CLI11 application built from the tables, with the storage
// its options write to.
class TParser {
public:
  TParser() : app_("Backups without windows: items, runs, status and the activity log.", "tarnwall") {
    app_.require_subcommand(1);
    app_.set_help_flag("-h,--help", "this text");
    for (const TVerb& verb : Verbs()) Add(verb);
  }

  TParsed Parse(const std::vector<std::string>& Arguments) {
    // CLI11's vector overload of parse takes the words last-first, so the arguments are reversed.
    std::vector<std::string> reversed(Arguments.rbegin(), Arguments.rend());
    std::ostringstream out, err;
    TParsed parsed;
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // CLI11 reports --help as a ParseError with a success exit code; app_.exit writes the help
      // text into out and err, and the result has status 0.
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        app_.exit(e, out, err);
        parsed.Result = {0, out.str(), err.str()};
        return parsed;
      }
      // Any other parse error gives status 2, CLI11's message and a pointer to the chosen verb's
      // help.
      parsed.Result = {2, "", "tarnwall: " + std::string(e.what()) + "\n" + UsageHint()};
      return parsed;
    }
    TCommand command;
    const TVerb* verb = Chosen();
    command.Verb = std::string(verb->Path);
    command.Names = names_[verb->Path];
    for (const TItemOption* option : OptionsOf(*verb)) {
      CLI::Option* given = options_[{verb->Path, option->Name}];
      // Only options given on the command line land in Values; a flag is recorded as a single
      // empty string.
      if (given == nullptr || given->count() == 0) continue;
      if (option->Arity == TArity::Flag)
        command.Values[std::string(option->Name)] = {""};
      else
        command.Values[std::string(option->Name)] = values_[{verb->Path, option->Name}];
    }
    // take moves the verb-specific options out of Values into their own fields, so Values ends up
    // holding only item options, and of several values the last is used. Example: `log --item A
    // --json` yields LogItem "A", Json true and an empty Values.
    auto take = [&command](const char* Name) {
      auto at = command.Values.find(Name);
      if (at == command.Values.end()) return std::optional<std::string>();
      std::string value = at->second.empty() ? std::string() : at->second.back();
      command.Values.erase(at);
      return std::optional<std::string>(value);
    };
    command.Json = take("--json").has_value();
    command.NamesOnly = take("--names").has_value();
    command.ErrorsOnly = take("--errors").has_value();
    command.LogItem = take("--item").value_or("");
    command.Since = take("--since").value_or("");
    parsed.Command = std::move(command);
    return parsed;
  }

private:
  using TKey = std::pair<std::string_view, std::string_view>;

  // Walks the words of the path and creates each missing sub-command level. For "items show" the
  // "items" level already exists from the earlier row, so only "show" is added and mapped in subs_
  // to this verb.
  void Add(const TVerb& Verb) {
    CLI::App* app = &app_;
    std::string_view rest = Verb.Path;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string word(rest.substr(0, space));
      CLI::App* sub = nullptr;
      try {
        // get_subcommand throws OptionNotFound when the word is not yet a sub-command; that is how
        // a new level is detected.
        sub = app->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
        sub = app->add_subcommand(word, std::string(Verb.Help));
        // Allows at most one deeper sub-command, so `items` alone is valid and `items show`
        // selects one child.
        sub->require_subcommand(0, 1);
        subs_[sub] = &Verb;
      }
      app = sub;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    std::vector<std::string>& names = names_[Verb.Path];
    if (Verb.Arguments == "OLD NEW") {
      // A single positional named OLD takes both words, so Names holds OLD then NEW, and Change
      // reads NEW at index 1.
      app->add_option("OLD", names, "the item's name now")->required()->expected(2);
    } else if (!Verb.Arguments.empty()) {
      // NAME... leaves the count open; a single NAME or SHELL is held to exactly one value.
      const bool many = Verb.Arguments.find("...") != std::string_view::npos;
      CLI::Option* positional = app->add_option(many ? "NAME" : std::string(Verb.Arguments), names,
                                                Verb.Arguments == "SHELL" ? "bash" : "the item's name");
      positional->required();
      if (!many) positional->expected(1);
    }
    for (const TItemOption* option : OptionsOf(Verb)) {
      CLI::Option* added = nullptr;
      const std::string name(option->Name);
      std::string description = Description(*option);
      if (option->Arity == TArity::Flag) {
        added = app->add_flag(name)->description(description);
      } else {
        // Valued options write into values_ under the pair (verb path, option name), so the same
        // option on two verbs keeps separate storage.
        added = app->add_option(name, values_[{Verb.Path, option->Name}], description);
        added->type_name(std::string(option->ValueName));
        if (option->Arity == TArity::One) added->expected(1);
      }
      // An empty group hides the option from CLI11's help; the completion script likewise skips
      // options without help text.
      if (option->Help.empty()) added->group("");
      options_[{Verb.Path, option->Name}] = added;
    }
  }

  // The deepest sub-command given.
  const TVerb* Chosen() const {
    // Follows the first chosen sub-command down to the deepest; after a successful parse,
    // require_subcommand(1) keeps this from returning null.
    const CLI::App* app = &app_;
    const TVerb* verb = nullptr;
    for (;;) {
      const std::vector<CLI::App*> subs = app->get_subcommands();
      if (subs.empty()) return verb;
      app = subs.front();
      verb = subs_.at(app);
    }
  }

  // Does the same walk as Chosen, over whatever CLI11 parsed before it failed; with no sub-command
  // the hint names only `tarnwall --help`. Example: an error in `items edit` gives "Run 'tarnwall
  // items edit --help' for its options."
  std::string UsageHint() const {
    const TVerb* verb = nullptr;
    const CLI::App* app = &app_;
    for (std::vector<CLI::App*> subs = app->get_subcommands(); !subs.empty(); subs = app->get_subcommands()) {
      app = subs.front();
      verb = subs_.at(const_cast<CLI::App*>(app));
    }
    return "Run 'tarnwall " + (verb ? std::string(verb->Path) + " " : std::string()) + "--help' for its options.\n";
  }

  CLI::App app_;
  std::map<const CLI::App*, const TVerb*> subs_;
  std::map<std::string_view, std::vector<std::string>> names_;
  std::map<TKey, std::vector<std::string>> values_;
  std::map<TKey, CLI::Option*> options_;
};

TCommandResult Failure(const std::string& Message) { return {2, "", "tarnwall: " + Message + "\n"}; }

// The item named Name: exactly, else the only one whose name equals it
// ignoring case; null when none.
TMirrorItem* FindItem(const TMirrorItemList& Items, const std::string& Name) {
  // Example: with items "Home" and "HOME", asking for "home" finds nothing because two names match
  // ignoring case, while "Home" finds the first by exact match.
  if (TMirrorItem* exact = Items.FindByName(Name)) return exact;
  TMirrorItem* found = nullptr;
  for (int i = 0; i < Items.Count(); ++i)
    if (SameText(Items.GetCollectionItem(i)->Name, Name)) {
      if (found != nullptr) return nullptr;
      found = Items.GetCollectionItem(i);
    }
  return found;
}

// The items Names name, all of them or an exception.
std::vector<TMirrorItem*> Named(const TMirrorItemList& Items, const std::vector<std::string>& Names) {
  std::vector<TMirrorItem*> found;
  for (const std::string& name : Names) {
    TMirrorItem* item = FindItem(Items, name);
    if (item == nullptr) throw EOptionValue("", "there is no item named " + name);
    found.push_back(item);
  }
  return found;
}

// An item a window edits or a run uses is not changed under it.
void CheckChangeable(TMirrorItem& Item, TItemHost& Host) {
  // Change runs both checks before any change, so a busy item fails the command with nothing
  // modified.
  if (Host.IsRunning(Item)) throw EOptionValue("", Item.Name + " is running: change it once the run has ended");
  if (Item.EditDialog != nullptr) throw EOptionValue("", Item.Name + " is open in an item window: close it first");
}

std::string Dumped(const nlohmann::ordered_json& Json) { return Json.dump(2) + "\n"; }

TCommandResult Report(const TCommand& C, TItemHost& Host) {
  const TReportContext context{Host.Log(), platform::Now(),
                               [&Host](const TMirrorItem& Item) { return Host.IsRunning(Item); }};
  TMirrorItemList& items = Host.Items();
  // `items --names` prints bare names, one per line, which the completion script's _tarnwall_items
  // reads.
  if (C.Verb == "items" && C.NamesOnly) {
    std::string names;
    for (int i = 0; i < items.Count(); ++i) names += items.GetCollectionItem(i)->Name + "\n";
    return {0, names, ""};
  }
  if (C.Verb == "items") return {0, C.Json ? Dumped(ItemsJson(items, context)) : ItemsTable(items, context), ""};
  if (C.Verb == "status") return {0, C.Json ? Dumped(StatusJson(items, context)) : StatusText(items, context), ""};
  // For `items show`, Names has exactly one entry, so front() is the item, or Named has already
  // thrown.
  const TMirrorItem& item = *Named(items, C.Names).front();
  return {0, C.Json ? Dumped(ItemJson(item, context)) : ItemText(item, context), ""};
}

TCommandResult Change(const TCommand& C, TItemHost& Host) {
  TMirrorItemList& items = Host.Items();
  // scratch holds the work copy that the options are applied to and that CheckItem validates; the
  // real list changes only after the checks pass.
  TMirrorItemList scratch;
  std::string said;
  if (C.Verb == "items add") {
    TMirrorItem& work = *scratch.Add();
    PrepareCommandLineItem(work);
    work.Name = C.Names.front();
    ApplyItemOptions(work, C.Values, true);
    CheckItem(work, items, nullptr);
    // Only a checked item reaches the real list; Host.Changed with Added set lets the host take
    // the new item in.
    TMirrorItem& added = *items.Add();
    added.Assign(&work);
    Host.Changed(added, true, false);
    said = "Added " + added.Name;
  } else if (C.Verb == "items edit" || C.Verb == "items rename") {
    TMirrorItem& original = *Named(items, {C.Names.front()}).front();
    CheckChangeable(original, Host);
    TMirrorItem& work = *scratch.Add();
    work.Assign(&original);
    // Disabled is copied explicitly besides Assign, so an edit or a rename keeps the item enabled
    // or disabled as it was.
    work.Disabled = original.Disabled;
    if (C.Verb == "items rename")
      work.Name = C.Names.at(1);
    else
      ApplyItemOptions(work, C.Values, false);
    CheckItem(work, items, &original);
    // Compared before Assign overwrites original, so the host learns whether the item switched
    // between mirror and ZIP.
    const bool copyTypeChanged = work.Options().CopyType != original.Options().CopyType;
    // Built before Assign, while original.Name still holds the old name.
    said = C.Verb == "items rename" ? "Renamed " + original.Name + " to " + work.Name : "Changed " + original.Name;
    original.Assign(&work);
    Host.Changed(original, false, copyTypeChanged);
  } else {
    const std::vector<TMirrorItem*> chosen = Named(items, C.Names);
    // Every named item is checked first, so one running or open item fails the whole command
    // before any item is removed or toggled.
    for (TMirrorItem* item : chosen) CheckChangeable(*item, Host);
    for (TMirrorItem* item : chosen) {
      said += (said.empty() ? "" : "\n");
      if (C.Verb == "items remove") {
        said += "Removed " + item->Name + " (its backups stay where they are)";
        Host.Removing(*item);
        items.Delete(item);
        continue;
      }
      item->Disabled = C.Verb == "items disable";
      said += (item->Disabled ? "Disabled " : "Enabled ") + item->Name;
      Host.Changed(*item, false, false);
    }
  }
  // One save follows all the changes; a Save that throws lands in RunItemCommand and is reported
  // with status 2.
  Host.Save();
  return {0, said + "\n", ""};
}

} // namespace

bool IsSubcommand(const std::vector<std::string>& Arguments) {
  // Only the first word of each verb counts, so "items show" matches on "items".
  if (Arguments.empty()) return false;
  for (const TVerb& verb : Verbs())
    if (verb.Path.substr(0, verb.Path.find(' ')) == Arguments.front()) return true;
  return false;
}

TParsed ParseCommand(const std::vector<std::string>& Arguments) { return TParser().Parse(Arguments); }

std::vector<std::string> WithAbsolutePaths(const std::vector<std::string>& Arguments) {
  std::vector<std::string> result = Arguments;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  bool inPaths = false; // after a folder or file option, up to the next option
  bool single = false;
  for (std::string& word : result) {
    // An option word decides how the words after it are treated; with `--opt=value`, only the name
    // before "=" is looked up, and the word itself stays as given.
    if (!word.empty() && word.front() == '-') {
      const std::string name = word.substr(0, word.find('='));
      const TItemOption* option = FindItemOption(name);
      inPaths = option != nullptr && (option->Kind == TValueKind::Folder || option->Kind == TValueKind::File);
      single = option != nullptr && option->Arity == TArity::One;
      continue;
    }
    // "~" stays: the drive table's own reading of it is the user's home.
    if (inPaths && !error && !word.empty() && word.front() != '/' && word.front() != '~' &&
        word.find("://") == std::string::npos)
      word = (cwd / word).lexically_normal().string();
    // --before/--after carry a command line: only its program is a path.
    if (single) inPaths = false;
  }
  // The destination is a folder unless it is a URL.
  for (std::size_t i = 0; i + 1 < result.size(); ++i)
    if (result[i] == "--dest" && !error && !result[i + 1].empty() && result[i + 1].front() != '/' &&
        result[i + 1].front() != '~' && result[i + 1].find("://") == std::string::npos)
      result[i + 1] = (cwd / result[i + 1]).lexically_normal().string();
  return result;
}

// Items, items show and status are reports, as in Serve and RunSubcommand; every other verb that
// reaches here is a change.
TCommandResult RunItemCommand(const TCommand& Command, TItemHost& Host) {
  try {
    if (Command.Verb == "items" || Command.Verb == "items show" || Command.Verb == "status")
      return Report(Command, Host);
    return Change(Command, Host);
  } catch (const EOptionValue& e) {
    // Nothing was saved: the checks come before every change.
    return Failure(e.what());
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
}

TCommandResult RunLogCommand(const TCommand& Command) {
  TLogFilter filter;
  filter.Item = Command.LogItem;
  filter.ErrorsOnly = Command.ErrorsOnly;
  try {
    if (!Command.Since.empty()) filter.Since = ParseSince(Command.Since);
  } catch (const std::exception& e) {
    return Failure(std::string("--since: ") + e.what());
  }
  try {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    TConfiguration config;
    try {
      ReadConfiguration(store, &config);
    } catch (const std::exception&) {
      // No settings yet: the log is where a first start puts it.
    }
    // An empty Logfile means the default file in the tarnwall home; otherwise the setting is
    // mapped to a host path.
    const std::string path =
        config.Logfile.empty() ? platform::TarnwallHome() + "/QZ-Log.Log" : HostPathOfSetting(config.Logfile);
    TAppLogger log;
    // When there is no log file yet, the log is empty and is printed with status 0.
    if (std::filesystem::exists(path)) log.LoadFromFile(path);
    return {0, Command.Json ? Dumped(LogJson(log, filter)) : LogText(log, filter), ""};
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
}

std::string BashCompletion() {
  auto words = [](const std::vector<std::string>& List) {
    std::string text;
    for (const std::string& w : List) text += (text.empty() ? "" : " ") + w;
    return text;
  };
  auto valueCompletion = [](TValueKind Kind) -> std::string {
    switch (Kind) {
    case TValueKind::Folder:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
    case TValueKind::File:
    case TValueKind::Destination:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
    case TValueKind::Days:
      // Days completes the part after the last comma and keeps the rest as a prefix. Example: cur
      // "mon,tu" gives the prefix "mon," and the word "tu", so the reply is "mon,tue".
      return "COMPREPLY=($(compgen -P \"${cur%\"${cur##*,}\"}\" -W \"mon tue wed thu fri sat sun\" -- \"${cur##*,}\"))";
    case TValueKind::ItemName:
      return "_tarnwall_items";
    default:
      return "COMPREPLY=()";
    }
  };
  // Verbs without a space are top-level words; the rest are children of `items`, completed after
  // "items" by their second word.
  std::vector<std::string> top, itemsSubs;
  for (const TVerb& verb : Verbs()) {
    const std::string path(verb.Path);
    if (path.find(' ') == std::string::npos) {
      top.push_back(path);
    } else {
      itemsSubs.push_back(path.substr(path.find(' ') + 1));
    }
  }
  // In the script, at is the word index of a verb's first positional: 2, or 3 once the second word
  // is a known child of items.
  std::string script =
      R"SH(# bash completion for tarnwall; generated by `tarnwall completion bash`.
_tarnwall_items() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" items --names 2>/dev/null)" -- "$cur"))
}
_tarnwall() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} verb at=2
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W ")SH" +
      words(top) +
      R"SH( --help --version -check -force -runitem --headless --list-backups --restore --verify" -- "$cur"))
    return
  fi
  verb=${COMP_WORDS[1]}
  if [[ $verb == items ]] && ((COMP_CWORD > 2)); then
    case " )SH" +
      words(itemsSubs) + R"SH( " in
    *" ${COMP_WORDS[2]} "*) verb="items ${COMP_WORDS[2]}"; at=3 ;;
    esac
  fi
  case "$verb|$prev" in
)SH";
  // One case arm per valued option of each verb, keyed "verb|option", so the word after such an
  // option completes as that option's kind.
  for (const TVerb& verb : Verbs())
    for (const TItemOption* option : OptionsOf(verb))
      if (option->Arity != TArity::Flag)
        script += "  \"" + std::string(verb.Path) + "|" + std::string(option->Name) + "\") " +
                  valueCompletion(option->Kind) + "; return ;;\n";
  script += "  esac\n  if [[ $cur == -* ]]; then\n    case \"$verb\" in\n";
  // For a word starting with "-", the choices are --help and every option with help text; hidden
  // ones such as --names are left out.
  for (const TVerb& verb : Verbs()) {
    std::vector<std::string> names{"--help"};
    for (const TItemOption* option : OptionsOf(verb))
      if (!option->Help.empty()) names.push_back(std::string(option->Name));
    script +=
        "    \"" + std::string(verb.Path) + "\") COMPREPLY=($(compgen -W \"" + words(names) + "\" -- \"$cur\")) ;;\n";
  }
  script +=
      "    esac\n    return\n  fi\n  case \"$verb\" in\n  items) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W \"" +
      words(itemsSubs) + "\" -- \"$cur\")) ;;\n";
  // For positional arguments, a single-name verb completes only at position at, and a NAME... verb
  // completes at every later word; verbs whose ArgumentKind is None get no arm.
  for (const TVerb& verb : Verbs()) {
    if (verb.ArgumentKind == TValueKind::None) continue;
    const bool many = verb.Arguments.find("...") != std::string_view::npos;
    std::string completion =
        verb.Arguments == "SHELL" ? "COMPREPLY=($(compgen -W bash -- \"$cur\"))" : valueCompletion(verb.ArgumentKind);
    // One name: only the first word after the sub-command; OLD NEW: the first.
    script +=
        "  \"" + std::string(verb.Path) + "\") " + (many ? "" : "((COMP_CWORD == at)) && ") + completion + " ;;\n";
  }
  script += "  esac\n}\ncomplete -F _tarnwall tarnwall\n";
  return script;
}

} // namespace tarnwall
