// The activity log: a tree of short typed text entries, one top-level entry
// per run or event, newest first.
//
// Ownership and lifetime: every entry is owned by its parent; the logger owns
// an invisible root entry ("root item") whose children are the top-level
// entries. The adding operations hand out raw pointers. Such a pointer stays
// valid until its entry (or an ancestor) is freed by Truncate (also the
// automatic truncation of AutoTruncLog, run by any adding call on any thread),
// ClearLog or the logger's destruction. Code that keeps an entry across calls
// (a copy thread's run entry) must make sure none of these runs meanwhile,
// for instance by holding LogLock() around the sequence of calls.
// The entry returned by an adding call is never freed by the automatic
// truncation that the same call performs.
//
// Thread-safety: copy threads and the main thread add entries concurrently.
// Creating and freeing entries, Truncate, ClearLog, saving, reading child
// lists and the dumps' copy of the tree hold one process-wide re-entrant lock
// (LogLock()). Setting an entry's Text takes it too; MsgType is atomic. The
// logger's properties, hooks and events are set by the main thread before
// other threads use the logger. Loading runs on one thread at a time.
//
// Events run on the thread that caused them, without the lock held: a dump
// fills the view from a copy taken under the lock, so OnProgress may process
// pending work that logs, truncates or clears.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "system/MessageBoxHook.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EAppLoggerException, Exception);

// The ordinal is also the entry's image index in a tree view.
enum class TLogMessageType : uint8_t {
  lmtBlank = 0,
  lmtTick = 1,
  lmtWarning = 2,
  lmtInformation = 3,
  lmtError = 4,
  lmtQuestion = 5,
  lmtFile = 6,
};

class TAppLogger;

class TLogItem : public TPersistent {
  struct Key {
    explicit Key() = default;
  };

public:
  // Only the logger creates entries (the key is private to it).
  TLogItem(Key, TAppLogger* Logger, TLogItem* Parent, std::string Text, TLogMessageType Type);
  // Frees the children from the last to the first.
  ~TLogItem() override;

  const char* ClassName() const override { return "TLogItem"; }
  const TPropList& Properties() const override;

  std::string Text() const;
  void SetText(std::string Value);
  TLogMessageType MsgType() const { return msgType_.load(std::memory_order_relaxed); }
  // Calls the logger's OnLogged for lmtWarning and lmtError unless it is loading.
  void SetMsgType(TLogMessageType Value);

  int Count() const;
  // Raises EAssertionFailed "GetChild index out of bounds".
  TLogItem* GetChild(int Index) const;
  TAppLogger* AppLogger() const { return logger_; }
  TLogItem* Parent() const { return parent_; }

private:
  friend class TAppLogger;
  TAppLogger* logger_;
  TLogItem* parent_;
  std::string text_;
  std::atomic<TLogMessageType> msgType_;
  std::vector<std::unique_ptr<TLogItem>> children_;
};

// The tree-view operations a dump needs; the activity window implements them.
// Node handles are the view's own; nullptr stands for the top level.
class TLogTreeView {
public:
  using TNode = void*;
  virtual ~TLogTreeView() = default;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void Clear() = 0;
  // Adds a last child of Parent with Text; ImageIndex is also the selected index.
  virtual TNode AddNode(TNode Parent, const std::string& Text, int ImageIndex) = 0;
};

using TLogProgressEvent = std::function<void(TAppLogger* Sender, int ai_prog)>;
using TLogLoggedEvent = std::function<void(TAppLogger* Sender, TLogMessageType tMsgType)>;

class TAppLogger : public TComponent {
public:
  TAppLogger();
  ~TAppLogger() override;
  const char* ClassName() const override { return "TAppLogger"; }
  const TPropList& Properties() const override;
  // "Items": the entry tree.
  TDefinedPropList DefinedProperties() const override;

  // Adding entries. A null Parent means the top level. Parent and Sibling
  // must belong to this logger.
  TLogItem* InsertEntry(TLogItem* Parent, std::string Text);       // first child
  TLogItem* AppendEntry(TLogItem* Parent, std::string Text);       // last child
  TLogItem* InsertEntryAfter(TLogItem* Sibling, std::string Text); // Sibling required
  TLogItem* InsertTypedEntry(TLogItem* Parent, std::string Text, TLogMessageType Type);
  TLogItem* AppendTypedEntry(TLogItem* Parent, std::string Text, TLogMessageType Type);

  // Frees every entry except held ones (see Hold); the root stays.
  void ClearLog();
  // Keeps the top-level entry Entry, with everything below it, from being
  // freed by Truncate, the automatic truncation and ClearLog until the
  // matching Release (holds are counted), so that a copy run may keep
  // pointers into its own entries while other threads trim the log.
  void Hold(TLogItem* Entry);
  void Release(TLogItem* Entry);
  // Frees Item and its children. Item must not be the root nor a held
  // top-level entry.
  void FreeEntry(TLogItem* Item);
  // Frees the oldest top-level entries beyond MaxLogSize kilobytes of text and
  // appends a note saying so; always sets LastTruncated.
  void Truncate();

  // Dumps: cut short after DumpLimit kilobytes of text (0 = no limit); both
  // report Progress through OnProgress and end with OnProgress(0).
  void AssignTo(TLogTreeView& View);
  // One line per entry, depth-first, 3 spaces of indentation per level, CR LF.
  void DumpToStream(std::ostream& Stream);

  // The stored form: a component stream of this logger with the entry tree.
  std::vector<uint8_t> SaveToBytes() const;
  // Reads a stored log and appends its entries to the top level. On any
  // error (EAppLoggerException with the reader's message) the logger is left
  // exactly as before: no entries and no properties of the input are kept.
  void LoadFromBytes(const uint8_t* Data, size_t Size);
  // Writes a temporary file beside Path (Path + ".tmp<pid>-<n>"), syncs it
  // and renames it over Path, so that a failure (EAppLoggerException with the
  // system's reason) leaves the previous file intact and no temporary behind.
  // Both take host paths and call POSIX directly until the platform file
  // layer exists.
  void SaveToFile(const std::string& Path) const;
  void LoadFromFile(const std::string& Path);

  // The invisible root; its children are the top-level entries.
  TLogItem* Root() const { return root_.get(); }
  // Number of top-level entries.
  int Count() const { return root_->Count(); }

  int MaxLogSize() const { return maxLogSize_.load(); }
  void SetMaxLogSize(int Value) { maxLogSize_.store(Value); }
  int DumpLimit() const { return dumpLimit_.load(); }
  void SetDumpLimit(int Value) { dumpLimit_.store(Value); }
  int Progress() const { return progress_.load(); }
  bool AutoTruncLog() const { return autoTruncLog_.load(); }
  void SetAutoTruncLog(bool Value) { autoTruncLog_.store(Value); }
  std::string DumpLimitMessage() const;
  void SetDumpLimitMessage(std::string Value);
  TDateTime LastTruncated() const { return lastTruncated_.load(); }
  void SetLastTruncated(TDateTime Value) { lastTruncated_.store(Value); }
  bool Loading() const { return loading_.load(); }

  // Inherited position and size of a control; stored, never used.
  int Left = 0, Top = 0, Width = 0, Height = 0;

  TLogProgressEvent OnProgress;
  TLogLoggedEvent OnLogged;
  // The clock ("Now"); local time. Replace it before other threads log.
  std::function<TDateTime()> NowFunc;

protected:
  using TComponent::AssignTo;

private:
  friend class TLogItem;
  TLogItem* CreateEntry(std::string Text, bool Append, TLogItem* Sibling, TLogItem* Parent,
                        TLogMessageType Type = TLogMessageType::lmtBlank);
  void NotifyLogged(TLogMessageType Type);
  std::unique_ptr<TLogItem> NewItem(TLogItem* Parent, std::string Text, TLogMessageType Type);
  void CheckOwn(const TLogItem* Item) const;
  void TruncateKeeping(const TLogItem* Keep);
  struct TDumpLine {
    int Depth;
    std::string Text;
    TLogMessageType Type;
  };
  std::vector<TDumpLine> DumpLines(int64_t Limit) const;
  template <class Emit> bool Dump(Emit&& emit);
  void WriteItems(TWriter& Writer) const;
  void ReadItems(TReader& Reader);
  void Splice(std::unique_ptr<TLogItem> Staging);
  void LoadImpl(const uint8_t* Data, size_t Size, const std::string& What);

  std::unique_ptr<TLogItem> root_;
  std::atomic<int> maxLogSize_{0};
  std::atomic<int> dumpLimit_{0};
  std::atomic<int> progress_{0};
  std::atomic<bool> autoTruncLog_{false};
  std::string dumpLimitMessage_ = "Dump limit reached";
  std::atomic<TDateTime> lastTruncated_{0};
  std::atomic<bool> loading_{false};
  // While LoadFromBytes runs, the entries read are kept here until the whole
  // stream has been read.
  bool deferSplice_ = false;
  std::unique_ptr<TLogItem> pending_;
  // Held top-level entries, one pointer per hold; under LogLock().
  std::vector<const TLogItem*> held_;
  bool IsHeld(const TLogItem* Entry) const;
};

// The lock of every logger and entry of the process; re-entrant.
std::recursive_mutex& LogLock();
// Entries alive in the process (roots included).
int LiveLogItems();
// Reports "%d log items unfreed" (caption "Error") through Hook when entries
// are alive; returns their number. Runs by itself when the process ends,
// through the hook set with SetUnfreedLogItemsHook (standard error by default).
int ReportUnfreedLogItems(const TMessageBoxHook& Hook);
void SetUnfreedLogItemsHook(TMessageBoxHook Hook);

// The current local time, the default clock of the logger.
TDateTime LoggerNow();

} // namespace tarnwall
