/*
 * Turns mirror items, their run state and the application log into the text tables and JSON that
 * the command line prints. Item reports read each item's rules, options and destination kind (via
 * DestinationKindOf) and ask a TReportContext for the current time, an optional log for last runs
 * and an optional running test. Log reports first copy the chosen entries into detached TNode
 * trees while holding the log's lock, then format those copies as indented text or nested JSON.
 * Table pads every report's columns to a common width.
 */
#include "shell/cli/ItemReports.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "model/MirrorItemList.h"
#include "shell/cli/ItemOptions.h"
#include "system/AppLogger.h"
#include "views/DesktopNotices.h"
#include "views/HostPaths.h"
#include "views/MainWindowModel.h"

namespace tarnwall {

using json = nlohmann::ordered_json;

namespace {

// A non-positive time means "never" and becomes JSON null rather than a date.
json TimeOrNull(TDateTime Value) { return Value <= 0 ? json(nullptr) : json(IsoTime(Value)); }

std::string HourText(TDateTime Value) {
  char text[8];
  const long minutes = std::lround(TimeOf(Value) * 24 * 60) % (24 * 60);
  std::snprintf(text, sizeof text, "%02ld:%02ld", minutes / 60, minutes % 60);
  return text;
}

std::string Host(const std::string& Stored) { return ShownPath(Stored); }

// The rule's items of one operation, in the rule's own order; empty when it has none.
std::vector<std::string> Patterns(const TRule& Rule, TRuleOperation Operation) {
  std::vector<std::string> patterns;
  for (int i = 0; i < Rule.RuleItems().Count(); ++i) {
    const TRuleItem& item = *Rule.RuleItems().Items(i);
    if (item.Operation != Operation) continue;
    // A pattern on the name is shown as typed; other conditions in words.
    patterns.push_back(
        item.IfCond == TRuleIf::triFile && item.Operand == TRuleOperand::troMatches ? item.Text : item.Description());
  }
  return patterns;
}

// Between goes only between parts, so one part comes back unchanged and no parts give "".
std::string Joined(const std::vector<std::string>& Parts, const char* Between) {
  std::string text;
  for (const std::string& part : Parts) text += (text.empty() ? "" : Between) + part;
  return text;
}

// A disabled item shows "off" without asking NextExecutionText.
std::string NextRunText(const TMirrorItem& Item, const TReportContext& Context) {
  if (Item.Disabled) return "off";
  return NextExecutionText(Item, Context.Now);
}

// Without a log in Context the last run is judged from the item alone, through an empty
// TLastRunLog.
std::string LastRun(const TMirrorItem& Item, const TReportContext& Context) {
  return LastRunText(Item, Context.Now, Context.Log ? LastRunInLog(*Context.Log, Item.Name) : TLastRunLog{});
}

// Context.Running, when set, decides; otherwise any nonzero RunState counts as running.
bool IsRunning(const TMirrorItem& Item, const TReportContext& Context) {
  return Context.Running ? Context.Running(Item) : Item.RunState() != 0;
}

// Null for an item that never ran; otherwise its time and result word.
json LastRunJson(const TMirrorItem& Item) {
  if (Item.LastExecuted <= 0) return nullptr;
  return {{"time", IsoTime(Item.LastExecuted)}, {"result", LastResultWord(Item)}};
}

// The table's columns, each as wide as its widest cell.
std::string Table(const std::vector<std::vector<std::string>>& Rows) {
  // Rows may differ in length: a column's width is taken over the rows that reach it.
  std::vector<std::size_t> widths;
  for (const auto& row : Rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  std::string text;
  for (const auto& row : Rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Every cell but a row's last is padded to its column's width plus two spaces (a 2-character
      // cell in a 4-wide column gets 4 spaces), so lines carry no trailing blanks.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

// ---- the log ----

struct TNode {
  std::string Text;
  TLogMessageType Type;
  std::vector<TNode> Children;
};

// Searches the whole subtree, the entry included.
bool HoldsError(const TLogItem& Entry) {
  if (Entry.MsgType() == TLogMessageType::lmtError) return true;
  for (int i = 0; i < Entry.Count(); ++i)
    if (HoldsError(*Entry.GetChild(i))) return true;
  return false;
}

// Entry with its children; cut to the branches that hold an error when
// ErrorsOnly (an error keeps all it holds).
TNode Copy(const TLogItem& Entry, bool ErrorsOnly) {
  // An error entry sets whole, so its children are copied with ErrorsOnly false and keep all their
  // descendants; other entries keep only children whose subtree holds an error.
  TNode node{Entry.Text(), Entry.MsgType(), {}};
  const bool whole = !ErrorsOnly || Entry.MsgType() == TLogMessageType::lmtError;
  for (int i = 0; i < Entry.Count(); ++i) {
    const TLogItem& child = *Entry.GetChild(i);
    if (whole || HoldsError(child)) node.Children.push_back(Copy(child, !whole));
  }
  return node;
}

// When the run of Entry started, from its "Started: " line; 0 when it has none.
TDateTime StartOf(const TLogItem& Entry) {
  // Looks only at direct children; a label whose date fails to parse is skipped and the search
  // goes on with later children.
  for (int i = 0; i < Entry.Count(); ++i) {
    const std::string text = Entry.GetChild(i)->Text();
    for (const char* label : {"Started: ", "Expected start time: "})
      if (text.rfind(label, 0) == 0) try {
          return ParseSince(text.substr(std::string(label).size()));
        } catch (const std::exception&) {
        }
  }
  return 0;
}

std::vector<TNode> Chosen(const TAppLogger& Log, const TLogFilter& Filter) {
  // The lock is held for the whole walk and copy, so the tree cannot change under it.
  std::lock_guard lock(LogLock());
  std::vector<TNode> chosen;
  const TLogItem& root = *Log.Root();
  for (int i = 0; i < root.Count(); ++i) { // newest first
    const TLogItem& entry = *root.GetChild(i);
    if (Filter.Since > 0) {
      // Entries without a time of their own lie between dated ones: the
      // first dated entry before Since ends the walk.
      const TDateTime start = StartOf(entry);
      // Since entries run newest first, one dated before Since means all that follow are older;
      // undated entries (start 0) never end the walk.
      if (start > 0 && start < Filter.Since) break;
    }
    // The item and error filters skip an entry but, unlike Since, do not end the walk.
    if (!Filter.Item.empty() && !IsRunEntry(entry.Text(), Filter.Item)) continue;
    if (Filter.ErrorsOnly && !HoldsError(entry)) continue;
    chosen.push_back(Copy(entry, Filter.ErrorsOnly));
  }
  return chosen;
}

void AppendText(const TNode& Node, int Depth, std::string& Text) {
  // Three spaces of indent per level of depth.
  Text += std::string(static_cast<std::size_t>(Depth) * 3, ' ') + Node.Text + "\n";
  for (const TNode& child : Node.Children) AppendText(child, Depth + 1, Text);
}

// lmtBlank and any value not listed fall back to "plain".
const char* TypeWord(TLogMessageType Type) {
  switch (Type) {
  case TLogMessageType::lmtTick:
    return "ok";
  case TLogMessageType::lmtWarning:
    return "warning";
  case TLogMessageType::lmtInformation:
    return "information";
  case TLogMessageType::lmtError:
    return "error";
  case TLogMessageType::lmtQuestion:
    return "question";
  case TLogMessageType::lmtFile:
    return "file";
  case TLogMessageType::lmtBlank:
    break;
  }
  return "plain";
}

json NodeJson(const TNode& Node) {
  // Children is always an array, empty for a leaf, so clients need not test for its absence.
  json children = json::array();
  for (const TNode& child : Node.Children) children.push_back(NodeJson(child));
  return {{"text", Node.Text}, {"type", TypeWord(Node.Type)}, {"children", std::move(children)}};
}

} // namespace

// Local time with its numeric offset, such as "2026-12-14T08:30:00+0100" (no colon in the offset).
std::string IsoTime(TDateTime Value) {
  const std::time_t t = DateTimeToTimeT(Value);
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

std::string LastResultWord(const TMirrorItem& Item) {
  // "" both for an item never run and for a state not listed.
  if (Item.LastExecuted <= 0) return "";
  switch (Item.LastExecutionState) {
  case stCompleted:
    return "completed";
  case stWarning:
    return "warnings";
  case stError:
    return "error";
  }
  return "";
}

std::string ScheduleText(const TMirrorItem& Item) {
  // Disabled items show "off" whatever their timing.
  if (Item.Disabled) return "off";
  std::vector<std::string> parts;
  // The timed part appears unless every rule runs on change; intervals of 24 hours or more show
  // the hour of the next run ("mon, wed" days then " at 12:00"), shorter ones " every 6 h".
  if (!Item.AllRulesOFC()) {
    std::string timed = DaysText(Item.Options().OnDays);
    timed += Item.EffectiveInterval() >= 24 ? " at " + HourText(Item.NextExecution)
                                            : " every " + std::to_string(Item.EffectiveInterval()) + " h";
    parts.push_back(timed);
  }
  // The quiet time is shown only when the delay is enabled and positive; otherwise plain "on
  // change". Both parts join with ", ".
  if (Item.NumberOfOFCRules() > 0)
    parts.push_back(Item.DelayIntervalEnabled && Item.DelayInterval > 0
                        ? "on change (" + std::to_string(Item.DelayInterval) + " min quiet)"
                        : "on change");
  return Joined(parts, ", ");
}

// Copy type, then the destination kind's word, as in "ZIP, FTP".
std::string ItemKindText(const TMirrorItem& Item) {
  return std::string(Item.Options().CopyType == moctZIP ? "ZIP" : "mirror") + ", " +
         std::string(DestinationKindOf(Item).Word);
}

std::string ItemsTable(const TMirrorItemList& Items, const TReportContext& Context) {
  // An empty list prints a hint on adding an item instead of a header-only table.
  if (Items.Count() == 0) return "No backup items yet: tarnwall items add NAME --source DIR --dest DEST\n";
  std::vector<std::vector<std::string>> rows{
      {"NAME", "KIND", "SOURCES", "DESTINATION", "SCHEDULE", "LAST RUN", "NEXT RUN"}};
  for (int i = 0; i < Items.Count(); ++i) {
    const TMirrorItem& item = *Items.GetCollectionItem(i);
    std::vector<std::string> sources;
    // Each rule contributes one source folder, all joined into one cell.
    for (int r = 0; r < item.Rules().Count(); ++r) sources.push_back(Host(item.Rules().Items(r)->SourceDirectory));
    // A running item shows "running" in place of its last run.
    rows.push_back({item.Name, ItemKindText(item), Joined(sources, ", "), DestinationKindOf(item).Shown(item),
                    ScheduleText(item), IsRunning(item, Context) ? "running" : LastRun(item, Context),
                    NextRunText(item, Context)});
  }
  return Table(rows);
}

json ItemJson(const TMirrorItem& Item, const TReportContext& Context) {
  json sources = json::array();
  for (int r = 0; r < Item.Rules().Count(); ++r) {
    const TRule& rule = *Item.Rules().Items(r);
    sources.push_back({{"folder", Host(rule.SourceDirectory)},
                       {"subfolders", rule.IncludeSubdirs},
                       {"on_change", rule.OnFileChange},
                       {"include", Patterns(rule, TRuleOperation::trtInclude)},
                       {"exclude", Patterns(rule, TRuleOperation::trtExclude)}});
  }
  json days = json::array();
  // Bit d of OnDays is DayWords()[d], Monday at bit 0, so OnDays 5 lists "mon" and "wed".
  for (std::size_t d = 0; d < DayWords().size(); ++d)
    if (Item.Options().OnDays & (1u << d)) days.push_back(DayWords()[d]);
  // Null when no program is set; parameters follow the program after one space.
  auto command = [](const std::string& Program, const std::string& Params) -> json {
    if (Program.empty()) return nullptr;
    return Params.empty() ? Host(Program) : Host(Program) + " " + Params;
  };
  // encrypted is true only for ZIP items; change_delay_minutes is 0 while the delay is disabled;
  // next_run is null for disabled items.
  json item{{"name", Item.Name},
            {"enabled", !Item.Disabled},
            {"copy_type", Item.Options().CopyType == moctZIP ? "zip" : "mirror"},
            {"destination_kind", std::string(DestinationKindOf(Item).Word)},
            {"destination", DestinationKindOf(Item).Shown(Item)},
            {"sources", std::move(sources)},
            {"encrypted", Item.Options().CopyType == moctZIP && Item.EncryptArchive},
            {"keep", Item.KeepNOlderBackups},
            {"delete_missing", Item.DeleteDeletedFiles},
            {"days", std::move(days)},
            {"every_hours", Item.EffectiveInterval()},
            {"change_delay_minutes", Item.DelayIntervalEnabled ? Item.DelayInterval : 0},
            {"schedule", ScheduleText(Item)},
            {"before", command(Item.Options().BeforeProg, Item.Options().BeforeParams)},
            {"after", command(Item.Options().AfterProg, Item.Options().AfterParams)},
            {"running", IsRunning(Item, Context)},
            {"last_run", LastRunJson(Item)},
            {"next_run", Item.Disabled ? json(nullptr) : TimeOrNull(Item.NextExecution)}};
  // Details, when the kind has them, go under its word in lower case, so "FTP" gives the "ftp"
  // key.
  if (const TDestinationKind& kind = DestinationKindOf(Item); kind.Details) {
    std::string word(kind.Word);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    item[word] = kind.Details(Item);
  }
  return item;
}

json ItemsJson(const TMirrorItemList& Items, const TReportContext& Context) {
  json items = json::array();
  for (int i = 0; i < Items.Count(); ++i) items.push_back(ItemJson(*Items.GetCollectionItem(i), Context));
  return items;
}

std::string ItemText(const TMirrorItem& Item, const TReportContext& Context) {
  std::vector<std::vector<std::string>> rows;
  // Each label gets a colon and the pair becomes a two-column row for Table.
  auto row = [&rows](std::string Label, std::string Value) {
    rows.push_back({std::move(Label) + ":", std::move(Value)});
  };
  row("Name", Item.Name);
  row("Enabled", Item.Disabled ? "no (runs only when asked)" : "yes");
  row("Kind", ItemKindText(Item));
  for (int r = 0; r < Item.Rules().Count(); ++r) {
    const TRule& rule = *Item.Rules().Items(r);
    std::string text = Host(rule.SourceDirectory);
    text += rule.IncludeSubdirs ? " (with subfolders" : " (without subfolders";
    text += rule.OnFileChange ? ", watched for changes)" : ")";
    row("Source", text);
    // The include row is always shown, even when empty; the exclude row only when there is a
    // pattern.
    row("  include", Joined(Patterns(rule, TRuleOperation::trtInclude), " "));
    const std::vector<std::string> excluded = Patterns(rule, TRuleOperation::trtExclude);
    if (!excluded.empty()) row("  exclude", Joined(excluded, " "));
  }
  row("Destination", DestinationKindOf(Item).Shown(Item));
  const TDestinationKind& kind = DestinationKindOf(Item);
  const json details = kind.Details ? kind.Details(Item) : json::object();
  for (const auto& [key, value] : details.items())
    row("  " + key, value.is_boolean()  ? (value.get<bool>() ? "yes" : "no")
                    : value.is_string() ? value.get<std::string>()
                                        : value.dump());
  // Only encrypted ZIP items get this row; an empty PasswordFile means the keyring holds the
  // password.
  if (Item.Options().CopyType == moctZIP && Item.EncryptArchive)
    row("Encrypted", Item.PasswordFile.empty() ? "yes (AES-256; password in the desktop keyring)"
                                               : "yes (AES-256; password in " + Host(Item.PasswordFile) + ")");
  row("Backups kept", std::to_string(Item.KeepNOlderBackups));
  row("Delete missing", Item.DeleteDeletedFiles ? "yes (files no longer on the source are deleted)" : "no");
  row("Schedule", ScheduleText(Item));
  if (!Item.Options().BeforeProg.empty())
    row("Before", Host(Item.Options().BeforeProg) +
                      (Item.Options().BeforeParams.empty() ? "" : " " + Item.Options().BeforeParams));
  if (!Item.Options().AfterProg.empty())
    row("After",
        Host(Item.Options().AfterProg) + (Item.Options().AfterParams.empty() ? "" : " " + Item.Options().AfterParams));
  row("Last run", IsRunning(Item, Context) ? "running" : LastRun(Item, Context));
  row("Next run", NextRunText(Item, Context));
  return Table(rows);
}

std::string ProgressLine(const TMirrorItem::TRunProgress& Progress) {
  // Falls back to the count of files done when ProgressText has nothing to say.
  std::string text = ProgressText(Progress);
  if (text.empty()) text = std::to_string(Progress.FilesDone) + " files";
  if (!Progress.CurrentFile.empty()) text += ": " + ShownPath(Progress.CurrentFile);
  return text;
}

std::string StatusText(const TMirrorItemList& Items, const TReportContext& Context) {
  if (Items.Count() == 0) return "No backup items yet\n";
  std::vector<std::vector<std::string>> rows{{"NAME", "NOW", "LAST RUN", "NEXT RUN"}};
  for (int i = 0; i < Items.Count(); ++i) {
    const TMirrorItem& item = *Items.GetCollectionItem(i);
    std::string now = "idle";
    if (IsRunning(item, Context)) {
      const std::string status = item.StatusText();
      now = "running: " + ProgressLine(item.Progress());
      // While the total is still 0, a non-empty status text replaces the progress line.
      if (!status.empty() && item.Progress().FilesTotal == 0) now = "running: " + ShownPathsIn(status);
    }
    rows.push_back({item.Name, now, LastRun(item, Context), NextRunText(item, Context)});
  }
  return Table(rows);
}

json StatusJson(const TMirrorItemList& Items, const TReportContext& Context) {
  json items = json::array();
  for (int i = 0; i < Items.Count(); ++i) {
    const TMirrorItem& item = *Items.GetCollectionItem(i);
    const bool running = IsRunning(item, Context);
    // Progress stays null for an item that is not running.
    json progress = nullptr;
    if (running) {
      const TMirrorItem::TRunProgress p = item.Progress();
      progress = {{"files_done", p.FilesDone},
                  {"files_total", p.FilesTotal},
                  {"bytes_done", p.BytesDone},
                  {"bytes_total", p.BytesTotal},
                  {"current_file", p.CurrentFile.empty() ? std::string() : ShownPath(p.CurrentFile)},
                  {"status", ShownPathsIn(item.StatusText())}};
    }
    items.push_back({{"name", item.Name},
                     {"enabled", !item.Disabled},
                     {"running", running},
                     {"progress", std::move(progress)},
                     {"last_run", LastRunJson(item)},
                     {"next_run", item.Disabled ? json(nullptr) : TimeOrNull(item.NextExecution)}});
  }
  // The list is wrapped in an object under "items".
  return {{"items", std::move(items)}};
}

TDateTime ParseSince(const std::string& Text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = ' ';
  // n counts fields read: 3 is a date alone; 6 is date and minutes, seconds staying 0; 7 adds
  // seconds; 4 or 5 are rejected.
  const int n = std::sscanf(Text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  // The separator must be a space or 'T' whenever a time follows, as in "2026-12-14T08:30".
  if ((n != 3 && n < 6) || (n > 3 && sep != ' ' && sep != 'T') || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
      mi > 59 || s > 59)
    throw Exception("'" + Text + "' is not a date (2026-12-14 or \"2026-12-14 08:30\")");
  std::tm local{};
  local.tm_year = y - 1900;
  local.tm_mon = mo - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = mi;
  local.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  local.tm_isdst = -1;
  return TimeTToDateTime(std::mktime(&local));
}

// Text and JSON both go through Chosen, so the same filter picks the same entries for either.
std::string LogText(const TAppLogger& Log, const TLogFilter& Filter) {
  std::string text;
  for (const TNode& node : Chosen(Log, Filter)) AppendText(node, 0, text);
  return text;
}

json LogJson(const TAppLogger& Log, const TLogFilter& Filter) {
  json entries = json::array();
  for (const TNode& node : Chosen(Log, Filter)) entries.push_back(NodeJson(node));
  return entries;
}

} // namespace tarnwall
