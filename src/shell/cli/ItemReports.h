// What `tarnwall items`, `items show`, `status` and `log` print: texts for
// people and JSON for scripts. The JSON field names are stable (the README
// lists them): fields may be added, none renamed or dropped.
//
// Times in JSON are local times with their offset ("2026-12-14T12:00:00+0100"),
// null where there is none. No secret is ever part of a report (an FTP
// password shows as "password_set").
//
// Main thread (items are read while no command changes them).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/DateTime.h"
#include "model/MirrorItem.h"

namespace tarnwall {

class TAppLogger;
class TMirrorItemList;

// What a report needs besides the items: the activity log (null when there
// is none) and whether an item runs now.
struct TReportContext {
  const TAppLogger* Log = nullptr;
  TDateTime Now = 0;
  std::function<bool(const TMirrorItem&)> Running;
};

std::string IsoTime(TDateTime Value);
// "completed", "warnings", "error"; "" for an item that never ran.
std::string LastResultWord(const TMirrorItem& Item);
// "every day at 12:00", "Mon, Fri every 6 h", "on change (5 min quiet)",
// "off" for a disabled item.
std::string ScheduleText(const TMirrorItem& Item);
// "mirror" or "ZIP", then the destination kind: "mirror, local".
std::string ItemKindText(const TMirrorItem& Item);

// The table of `tarnwall items`.
std::string ItemsTable(const TMirrorItemList& Items, const TReportContext& Context);
nlohmann::ordered_json ItemJson(const TMirrorItem& Item, const TReportContext& Context);
nlohmann::ordered_json ItemsJson(const TMirrorItemList& Items, const TReportContext& Context);
// Every setting of Item in words, host paths.
std::string ItemText(const TMirrorItem& Item, const TReportContext& Context);

// `tarnwall status`: what runs with its progress, the last result and the
// next run of each item.
std::string StatusText(const TMirrorItemList& Items, const TReportContext& Context);
nlohmann::ordered_json StatusJson(const TMirrorItemList& Items, const TReportContext& Context);
// One line of a running item's progress: "12 of 340 files, 1.2 MB of 80 MB: /x".
std::string ProgressLine(const TMirrorItem::TRunProgress& Progress);

// The activity log's entries chosen by `tarnwall log`.
struct TLogFilter {
  std::string Item;        // the runs of this item only ("": all entries)
  TDateTime Since = 0;     // entries from this moment on (0: all)
  bool ErrorsOnly = false; // entries with an error, cut to the branches that hold one
};
// Raises Exception for a date it cannot read ("2026-12-14", "2026-12-14 08:30").
TDateTime ParseSince(const std::string& Text);
std::string LogText(const TAppLogger& Log, const TLogFilter& Filter);
nlohmann::ordered_json LogJson(const TAppLogger& Log, const TLogFilter& Filter);

} // namespace tarnwall
