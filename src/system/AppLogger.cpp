/*
 * Keeps the activity log as a tree of TLogItem entries under one invisible root, with one
 * process-wide re-entrant lock and a live-entry counter shared by every logger. Adding calls go
 * through CreateEntry, which places the entry and may trim the oldest top-level entries by text
 * size. Dumps copy the tree under the lock with DumpLines, then emit the copy and fire events
 * without the lock. The stored form reads into a detached staging entry that LoadImpl splices in
 * only after the whole stream succeeded, restoring the stored properties on failure.
 */
#include "system/AppLogger.h"

#include "platform/Clock.h"
#include "platform/ReplaceFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "config/ComponentStream.h"

namespace tarnwall {

namespace {

constexpr const char* kModule = "AppLogger";
// Deeper nesting in a stored log is taken as garbage; real logs are a few
// levels deep, and the limit keeps the recursive reader off the stack's end.
constexpr int kMaxLoadDepth = 1000;
// ReadItems rejects any stored type ordinal above this, so it has to stay the enum's last member
// or entries of a newer type fail to load.
constexpr TLogMessageType kLastMessageType = TLogMessageType::lmtFile;

// Process-wide state, built once on first use by Module(); being a function-local static, its
// destructor runs at static destruction and reports any entries still alive then.
struct TLogModule {
  std::recursive_mutex lock;
  std::atomic<int> live{0};
  std::mutex hookLock;
  TMessageBoxHook unfreedHook = StderrMessageBox;

  ~TLogModule() {
    // The hook is copied under hookLock and called after the mutex is released, so a hook that
    // calls SetUnfreedLogItemsHook cannot deadlock.
    TMessageBoxHook hook;
    {
      std::lock_guard<std::mutex> g(hookLock);
      hook = unfreedHook;
    }
    ReportUnfreedLogItems(hook);
  }
};

TLogModule& Module() {
  static TLogModule module;
  return module;
}

using Guard = std::lock_guard<std::recursive_mutex>;

std::string ErrnoText(int Error) { return std::strerror(Error); }

} // namespace

std::recursive_mutex& LogLock() { return Module().lock; }

int LiveLogItems() { return Module().live.load(); }

// With an empty Hook nothing is shown, but the count is still returned.
int ReportUnfreedLogItems(const TMessageBoxHook& Hook) {
  int live = Module().live.load();
  if (live != 0 && Hook) Hook(std::to_string(live) + " log items unfreed", "Error", TMessageBoxIcon::Error);
  return live;
}

void SetUnfreedLogItemsHook(TMessageBoxHook Hook) {
  std::lock_guard<std::mutex> g(Module().hookLock);
  Module().unfreedHook = std::move(Hook);
}

TDateTime LoggerNow() { return platform::Now(); }

// ---- TLogItem ----

TLogItem::TLogItem(Key, TAppLogger* Logger, TLogItem* Parent, std::string Text, TLogMessageType Type)
    : logger_(Logger), parent_(Parent), text_(std::move(Text)), msgType_(Type) {
  // Every entry is counted, the roots and ReadItems' staging entries included, so LiveLogItems is
  // zero only once all loggers are gone.
  Module().live.fetch_add(1);
}

TLogItem::~TLogItem() {
  while (!children_.empty()) children_.pop_back();
  Module().live.fetch_sub(1);
}

const TPropList& TLogItem::Properties() const {
  // Built once and shared by every entry; the enumeration names are in ordinal order, and Count
  // has only a getter, so it is written but never read back.
  static const TPropList props = [] {
    TPropInfo text{"Text", TPropKind::String};
    text.GetString = [](const TPersistent& o) { return prop::As<TLogItem>(o).Text(); };
    text.SetString = [](TPersistent& o, const std::string& v) { prop::As<TLogItem>(o).SetText(v); };
    TPropInfo type{"MsgType",
                   TPropKind::Enumeration,
                   {"lmtBlank", "lmtTick", "lmtWarning", "lmtInformation", "lmtError", "lmtQuestion", "lmtFile"}};
    type.GetOrdinal = [](const TPersistent& o) -> int64_t {
      return static_cast<int64_t>(prop::As<TLogItem>(o).MsgType());
    };
    type.SetOrdinal = [](TPersistent& o, int64_t v) {
      prop::As<TLogItem>(o).SetMsgType(static_cast<TLogMessageType>(v));
    };
    TPropInfo count{"Count", TPropKind::Integer};
    count.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<TLogItem>(o).Count(); };
    return TPropList{text, type, count};
  }();
  return props;
}

std::string TLogItem::Text() const {
  Guard g(LogLock());
  return text_;
}

void TLogItem::SetText(std::string Value) {
  Guard g(LogLock());
  text_ = std::move(Value);
}

// Only the atomic store happens here, without LogLock; NotifyLogged then filters out loading and
// types other than warnings and errors.
void TLogItem::SetMsgType(TLogMessageType Value) {
  msgType_.store(Value, std::memory_order_relaxed);
  logger_->NotifyLogged(Value);
}

int TLogItem::Count() const {
  Guard g(LogLock());
  return static_cast<int>(children_.size());
}

TLogItem* TLogItem::GetChild(int Index) const {
  Guard g(LogLock());
  Assert(Index >= 0 && Index < static_cast<int>(children_.size()), "GetChild index out of bounds", kModule);
  return children_[static_cast<size_t>(Index)].get();
}

// ---- TAppLogger ----

TAppLogger::TAppLogger() : NowFunc(LoggerNow) {
  Name = "Logger";
  // The root is a real entry with text "root item"; it is never written, and only its children
  // count as top-level entries.
  root_ = NewItem(nullptr, "root item", TLogMessageType::lmtBlank);
}

TAppLogger::~TAppLogger() {
  Guard g(LogLock());
  // pending_ is freed before the root, both under the lock, so no other thread walks the tree
  // while it is being torn down.
  pending_.reset();
  root_.reset();
}

const TPropList& TAppLogger::Properties() const {
  static const TPropList props = [] {
    // Binds an integer property to an atomic member through a pointer-to-member; MaxLogSize and
    // DumpLimit are marked not stored and Progress read-only, so a stored log never changes the
    // size limits.
    auto integer = [](const char* name, std::atomic<int> TAppLogger::*field) {
      TPropInfo p{name, TPropKind::Integer};
      p.GetOrdinal = [field](const TPersistent& o) -> int64_t { return (prop::As<TAppLogger>(o).*field).load(); };
      p.SetOrdinal = [field](TPersistent& o, int64_t v) {
        (prop::As<TAppLogger>(o).*field).store(static_cast<int>(v));
      };
      return p;
    };
    TPropInfo progress = prop::ReadOnly(integer("Progress", &TAppLogger::progress_));
    TPropInfo autoTrunc{"AutoTruncLog", TPropKind::Boolean};
    autoTrunc.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<TAppLogger>(o).AutoTruncLog(); };
    autoTrunc.SetOrdinal = [](TPersistent& o, int64_t v) { prop::As<TAppLogger>(o).SetAutoTruncLog(v != 0); };
    TPropInfo message{"DumpLimitMessage", TPropKind::String};
    message.StoreEmpty = true; // the constructor's text is not empty
    message.GetString = [](const TPersistent& o) { return prop::As<TAppLogger>(o).DumpLimitMessage(); };
    message.SetString = [](TPersistent& o, const std::string& v) { prop::As<TAppLogger>(o).SetDumpLimitMessage(v); };
    TPropInfo truncated{"LastTruncated", TPropKind::Float};
    truncated.GetFloat = [](const TPersistent& o) { return prop::As<TAppLogger>(o).LastTruncated(); };
    truncated.SetFloat = [](TPersistent& o, double v) { prop::As<TAppLogger>(o).SetLastTruncated(v); };
    TPropInfo count{"Count", TPropKind::Integer};
    count.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<TAppLogger>(o).Count(); };
    return TPropList{
        prop::Integer<TAppLogger>("Left", &TAppLogger::Left),
        prop::Integer<TAppLogger>("Top", &TAppLogger::Top),
        prop::Integer<TAppLogger>("Width", &TAppLogger::Width),
        prop::Integer<TAppLogger>("Height", &TAppLogger::Height),
        prop::NotStored(integer("MaxLogSize", &TAppLogger::maxLogSize_)),
        prop::NotStored(integer("DumpLimit", &TAppLogger::dumpLimit_)),
        progress,
        autoTrunc,
        message,
        truncated,
        count,
    };
  }();
  return props;
}

TDefinedPropList TAppLogger::DefinedProperties() const {
  // The entry tree is stored as the defined property "Items" through WriteItems and ReadItems, not
  // as a published property.
  return {{"Items", [](const TPersistent& o, TWriter& w) { prop::As<TAppLogger>(o).WriteItems(w); },
           [](TPersistent& o, TReader& r) { prop::As<TAppLogger>(o).ReadItems(r); }}};
}

std::string TAppLogger::DumpLimitMessage() const {
  Guard g(LogLock());
  return dumpLimitMessage_;
}

void TAppLogger::SetDumpLimitMessage(std::string Value) {
  Guard g(LogLock());
  dumpLimitMessage_ = std::move(Value);
}

std::unique_ptr<TLogItem> TAppLogger::NewItem(TLogItem* Parent, std::string Text, TLogMessageType Type) {
  // The only place entries are constructed: TLogItem::Key is private to TLogItem, and TAppLogger
  // reaches it as a friend.
  return std::make_unique<TLogItem>(TLogItem::Key{}, this, Parent, std::move(Text), Type);
}

void TAppLogger::CheckOwn(const TLogItem* Item) const {
  Assert(Item->logger_ == this, "Log entry belongs to another logger", kModule);
}

TLogItem* TAppLogger::InsertEntry(TLogItem* Parent, std::string Text) {
  // Append false puts the entry first among Parent's children, which is how the top level stays
  // newest first.
  return CreateEntry(std::move(Text), false, nullptr, Parent);
}

TLogItem* TAppLogger::AppendEntry(TLogItem* Parent, std::string Text) {
  return CreateEntry(std::move(Text), true, nullptr, Parent);
}

TLogItem* TAppLogger::InsertEntryAfter(TLogItem* Sibling, std::string Text) {
  Assert(Sibling != nullptr, "InsertEntryAfter needs a sibling entry", kModule);
  // Append true with a Sibling makes CreateEntry insert right after Sibling in Sibling's own
  // parent, whatever Parent would be.
  return CreateEntry(std::move(Text), true, Sibling, nullptr);
}

// The type is set while the lock is still held: once it is released another
// thread may truncate the new entry away.
TLogItem* TAppLogger::InsertTypedEntry(TLogItem* Parent, std::string Text, TLogMessageType Type) {
  TLogItem* item = CreateEntry(std::move(Text), false, nullptr, Parent, Type);
  // Runs after CreateEntry released the lock, so OnLogged never fires with LogLock held unless the
  // caller holds it.
  NotifyLogged(Type);
  return item;
}

TLogItem* TAppLogger::AppendTypedEntry(TLogItem* Parent, std::string Text, TLogMessageType Type) {
  TLogItem* item = CreateEntry(std::move(Text), true, nullptr, Parent, Type);
  NotifyLogged(Type);
  return item;
}

void TAppLogger::NotifyLogged(TLogMessageType Type) {
  // While a stored log is read no event fires, so old warnings and errors do not look like new
  // ones.
  if (Loading()) return;
  if (Type != TLogMessageType::lmtWarning && Type != TLogMessageType::lmtError) return;
  if (OnLogged) OnLogged(this, Type);
}

TLogItem* TAppLogger::CreateEntry(std::string Text, bool Append, TLogItem* Sibling, TLogItem* Parent,
                                  TLogMessageType Type) {
  Guard g(LogLock());
  // Sibling takes precedence over Parent; a null Parent falls back to the root, that is the top
  // level.
  if (Sibling != nullptr) {
    CheckOwn(Sibling);
    Assert(Sibling->parent_ != nullptr, "The root entry has no siblings", kModule);
    Parent = Sibling->parent_;
  } else if (Parent != nullptr) {
    CheckOwn(Parent);
  } else {
    Parent = root_.get();
  }
  auto& list = Parent->children_;
  auto pos = Append ? list.end() : list.begin();
  if (Sibling != nullptr) {
    pos = std::find_if(list.begin(), list.end(), [Sibling](const auto& c) { return c.get() == Sibling; });
    if (Append) ++pos;
  }
  TLogItem* item = list.insert(pos, NewItem(Parent, std::move(Text), Type))->get();
  // Truncation is throttled: it runs only when more than 1.0/48 has passed on NowFunc since
  // LastTruncated; with LastTruncated still 0, the first add after NowFunc exceeds 1/48 truncates.
  // The new item is passed as Keep so this call cannot free what it returns.
  if (AutoTruncLog() && NowFunc() - LastTruncated() > 1.0 / 48) TruncateKeeping(item);
  return item;
}

void TAppLogger::ClearLog() {
  Guard g(LogLock());
  auto& top = root_->children_;
  // Walking backwards keeps the remaining indices valid after each erase; only top-level entries
  // are considered, each erase freeing a whole subtree.
  for (size_t i = top.size(); i-- > 0;)
    if (!IsHeld(top[i].get())) top.erase(top.begin() + static_cast<std::ptrdiff_t>(i));
}

bool TAppLogger::IsHeld(const TLogItem* Entry) const {
  // Linear search; the caller holds LogLock. One entry may appear several times, one per Hold.
  return std::find(held_.begin(), held_.end(), Entry) != held_.end();
}

void TAppLogger::Hold(TLogItem* Entry) {
  Guard g(LogLock());
  CheckOwn(Entry);
  // Truncation and ClearLog only look at top-level entries, so a hold below the top level would
  // protect nothing.
  Assert(Entry->parent_ == root_.get(), "Only top-level entries can be held", kModule);
  held_.push_back(Entry);
}

void TAppLogger::Release(TLogItem* Entry) {
  Guard g(LogLock());
  auto it = std::find(held_.begin(), held_.end(), Entry);
  Assert(it != held_.end(), "Release of an entry that is not held", kModule);
  // Removes a single occurrence, so an entry held twice stays protected until the second Release.
  held_.erase(it);
}

void TAppLogger::FreeEntry(TLogItem* Item) {
  Guard g(LogLock());
  CheckOwn(Item);
  Assert(Item->parent_ != nullptr, "The root entry cannot be freed", kModule);
  Assert(!IsHeld(Item), "A held entry cannot be freed", kModule);
  auto& list = Item->parent_->children_;
  auto it = std::find_if(list.begin(), list.end(), [Item](const auto& c) { return c.get() == Item; });
  Assert(it != list.end(), "Entry not found under its parent", kModule);
  list.erase(it);
}

void TAppLogger::Truncate() { TruncateKeeping(nullptr); }

// Keep (and its ancestors) survive, so that an adding call that truncates
// never frees the entry it returns.
void TAppLogger::TruncateKeeping(const TLogItem* Keep) {
  Guard g(LogLock());
  // Only entry text is counted, not depth or separators. Example: MaxLogSize 1 gives 1024;
  // top-level entries of 600 and 500 bytes reach 1100 at the second one, so stop is 1 and that
  // entry and every later one are freed. MaxLogSize 0 frees every top-level entry from the first
  // with any text.
  const int64_t limit = static_cast<int64_t>(MaxLogSize()) * 1024;
  int64_t total = 0;
  // Counting stops as soon as the limit is passed; everything from the
  // top-level entry where it stopped on is freed, so the parts of that
  // subtree not yet counted need no cutting of their own.
  auto count = [&](const auto& self, const TLogItem& item) -> void {
    total += static_cast<int64_t>(item.text_.size());
    for (const auto& child : item.children_) {
      if (total > limit) return;
      self(self, *child);
    }
  };
  auto& top = root_->children_;
  size_t stop = top.size();
  for (size_t i = 0; i < top.size(); ++i) {
    count(count, *top[i]);
    if (total > limit) {
      stop = i;
      break;
    }
  }
  const TDateTime now = NowFunc();
  // Set even when nothing is freed, which restarts the throttle in CreateEntry.
  SetLastTruncated(now);
  if (stop == top.size()) return;

  const TLogItem* keepTop = Keep;
  while (keepTop != nullptr && keepTop->parent_ != root_.get()) keepTop = keepTop->parent_;
  for (size_t i = top.size(); i-- > stop;)
    if (top[i].get() != keepTop && !IsHeld(top[i].get())) top.erase(top.begin() + static_cast<std::ptrdiff_t>(i));
  top.push_back(NewItem(root_.get(),
                        "Log was truncated @ " + FormatDateTimeC(now) + ", to " + std::to_string(total) + " bytes",
                        TLogMessageType::lmtBlank));
}

// The entries a dump shows, copied under the lock: emitting them (and the
// progress handler, which may process pending work that logs, truncates or
// clears) then runs on a copy that nothing else changes. Copying stops after
// the first entry that the limit check will refuse.
std::vector<TAppLogger::TDumpLine> TAppLogger::DumpLines(int64_t Limit) const {
  Guard g(LogLock());
  std::vector<TDumpLine> lines;
  int64_t bytes = 0;
  bool full = false;
  auto walk = [&](const auto& self, const TLogItem& item, int depth) -> void {
    if (full) return;
    // A line is copied before the limit test, so the first line over the limit is still in the
    // copy; Dump repeats the same test and refuses exactly that line, which makes cut true.
    lines.push_back({depth, item.text_, item.MsgType()});
    if (Limit > 0 && bytes > Limit) {
      full = true;
      return;
    }
    bytes += static_cast<int64_t>(item.text_.size());
    for (const auto& child : item.children_) self(self, *child, depth + 1);
  };
  // Top-level entries start at depth 0 and each child goes one deeper, in depth-first order.
  for (const auto& item : root_->children_) walk(walk, *item, 0);
  return lines;
}

// Emits the lines in order, checking the limit (and reporting progress)
// before each one. Returns true when the limit cut the dump short.
template <class Emit> bool TAppLogger::Dump(Emit&& emit) {
  const int64_t limit = static_cast<int64_t>(DumpLimit()) * 1024;
  // Progress is scaled to the larger of the two limits. Example: DumpLimit 0 and MaxLogSize 100
  // give a scale of 102400 bytes, so 51200 bytes emitted report 50. With both 0 no progress is
  // reported.
  const int64_t scale = std::max<int64_t>(DumpLimit(), MaxLogSize()) * 1024;
  int64_t bytes = 0;
  int last = 0;
  bool cut = false;
  for (const TDumpLine& line : DumpLines(limit)) {
    if (scale > 0) {
      int percent = static_cast<int>(std::lround(100.0 * static_cast<double>(bytes) / static_cast<double>(scale)));
      progress_.store(percent);
      if (percent != last) {
        last = percent;
        if (OnProgress) OnProgress(this, percent);
      }
    }
    // Example with a 1024-byte limit and lines of 800, 300 and 100 bytes: the first two are
    // emitted, reaching 1100, and the third is refused, so the dump is cut.
    if (limit > 0 && bytes > limit) {
      cut = true;
      break;
    }
    emit(line);
    bytes += static_cast<int64_t>(line.Text.size());
  }
  progress_.store(0);
  return cut;
}

void TAppLogger::AssignTo(TLogTreeView& View) {
  {
    // The guard calls EndUpdate even when emitting throws, so the view never stays in update mode.
    struct Batch {
      TLogTreeView& view;
      explicit Batch(TLogTreeView& v) : view(v) { view.BeginUpdate(); }
      ~Batch() { view.EndUpdate(); }
    } batch(View);
    View.Clear();
    std::vector<TLogTreeView::TNode> nodes; // the last node added at each depth
    bool cut = Dump([&](const TDumpLine& line) {
      // Depth-first order guarantees a node at Depth - 1 was added just before; the resize drops
      // the deeper nodes of the previous branch.
      TLogTreeView::TNode parent = line.Depth == 0 ? nullptr : nodes[static_cast<size_t>(line.Depth) - 1];
      nodes.resize(static_cast<size_t>(line.Depth) + 1);
      nodes.back() = View.AddNode(parent, line.Text, static_cast<int>(line.Type));
    });
    // The limit message is added at the top level with image index 1.
    if (cut) View.AddNode(nullptr, DumpLimitMessage(), 1);
  }
  if (OnProgress) OnProgress(this, 0);
}

void TAppLogger::DumpToStream(std::ostream& Stream) {
  Dump([&Stream](const TDumpLine& line) {
    // The dump limit message is not written to the stream; a cut only shortens the text.
    Stream << std::string(static_cast<size_t>(line.Depth) * 3, ' ') << line.Text << "\r\n";
  });
  if (OnProgress) OnProgress(this, 0);
  // Checked after all output, so any failed write earlier in the dump raises here.
  if (!Stream) throw EAppLoggerException("Unable to write the log as text");
}

// ---- Stored form ----

void TAppLogger::WriteItems(TWriter& Writer) const {
  Guard g(LogLock());
  // Each entry is written as its text, its type ordinal and a list of its children; the root
  // itself is not written, only the list of its children.
  auto record = [&Writer](const auto& self, const TLogItem& item) -> void {
    Writer.WriteString(item.text_);
    Writer.WriteInteger(static_cast<int64_t>(item.MsgType()));
    Writer.WriteListBegin();
    for (const auto& child : item.children_) self(self, *child);
    Writer.WriteListEnd();
  };
  Writer.WriteListBegin();
  for (const auto& item : root_->children_) record(record, *item);
  Writer.WriteListEnd();
}

// Entries are built in a detached staging entry and only joined to the tree
// once the whole value has been read, so a failure adds nothing.
void TAppLogger::ReadItems(TReader& Reader) {
  // Loading() reports true for the whole read and is reset even when it throws.
  struct LoadingFlag {
    std::atomic<bool>& flag;
    explicit LoadingFlag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~LoadingFlag() { flag.store(false); }
  } loading(loading_);

  auto record = [this, &Reader](const auto& self, TLogItem& parent, int depth) -> void {
    // Top-level entries are read at depth 1, so at most kMaxLoadDepth levels are accepted.
    if (depth > kMaxLoadDepth) throw EReadError("Log entries nested too deeply");
    std::string text = Reader.ReadString();
    int64_t type = Reader.ReadInteger();
    if (type < 0 || type > static_cast<int64_t>(kLastMessageType))
      throw EReadError("Invalid log message type " + std::to_string(type));
    parent.children_.push_back(NewItem(&parent, std::move(text), static_cast<TLogMessageType>(type)));
    TLogItem& item = *parent.children_.back();
    Reader.ReadListBegin();
    while (!Reader.EndOfList()) self(self, item, depth + 1);
    Reader.ReadListEnd();
  };

  std::unique_ptr<TLogItem> staging = NewItem(nullptr, std::string(), TLogMessageType::lmtBlank);
  Reader.ReadListBegin();
  while (!Reader.EndOfList()) record(record, *staging, 1);
  Reader.ReadListEnd();

  // A read outside LoadImpl splices at once; inside it the entries wait in pending_, and a second
  // "Items" in the same stream is appended to pending_ with its entries reparented.
  if (!deferSplice_) {
    Splice(std::move(staging));
  } else if (pending_ == nullptr) {
    pending_ = std::move(staging);
  } else {
    for (auto& child : staging->children_) {
      child->parent_ = pending_.get();
      pending_->children_.push_back(std::move(child));
    }
    staging->children_.clear();
  }
}

void TAppLogger::Splice(std::unique_ptr<TLogItem> Staging) {
  Guard g(LogLock());
  // Read entries are appended after the existing top-level entries, each repointed to the root as
  // parent.
  for (auto& child : Staging->children_) {
    child->parent_ = root_.get();
    root_->children_.push_back(std::move(child));
  }
  Staging->children_.clear();
}

std::vector<uint8_t> TAppLogger::SaveToBytes() const {
  // The lock is held for the whole write, so the properties and the tree come from one moment.
  Guard g(LogLock());
  TWriter writer;
  writer.WriteComponent(*this, ClassName(), Name);
  return writer.Take();
}

void TAppLogger::LoadFromBytes(const uint8_t* Data, size_t Size) { LoadImpl(Data, Size, "the activity log"); }

void TAppLogger::LoadImpl(const uint8_t* Data, size_t Size, const std::string& What) {
  // Only the stored, writable properties are saved; MaxLogSize and DumpLimit are not stored and so
  // cannot change during a read.
  struct Snapshot {
    std::string name;
    int left, top, width, height;
    bool autoTrunc;
    std::string message;
    TDateTime truncated;
  } before{Name, Left, Top, Width, Height, AutoTruncLog(), DumpLimitMessage(), LastTruncated()};
  auto restore = [&] {
    Name = before.name;
    Left = before.left;
    Top = before.top;
    Width = before.width;
    Height = before.height;
    SetAutoTruncLog(before.autoTrunc);
    SetDumpLimitMessage(before.message);
    SetLastTruncated(before.truncated);
    pending_.reset();
    deferSplice_ = false;
  };

  deferSplice_ = true;
  pending_.reset();
  try {
    TReader reader(Data, Size);
    reader.ReadComponent(*this);
  } catch (const Exception& e) {
    restore();
    // Errors of the library's Exception type are wrapped with What; anything else is rethrown
    // unchanged after the restore.
    throw EAppLoggerException("Error reading " + What + ": " + e.Message());
  } catch (...) {
    restore();
    throw;
  }
  deferSplice_ = false;
  // Reached only when the whole stream was read, so entries join the tree all at once or not at
  // all.
  if (pending_ != nullptr) Splice(std::move(pending_));
}

void TAppLogger::SaveToFile(const std::string& Path) const {
  const std::vector<uint8_t> data = SaveToBytes();
  const int error = platform::ReplaceHostFile(Path, data.data(), data.size());
  if (error != 0) throw EAppLoggerException("Error writing log file " + Path + ": " + ErrnoText(error));
}

void TAppLogger::LoadFromFile(const std::string& Path) {
  // Opening at the end lets tellg give the file size before seeking back.
  std::ifstream in(Path, std::ios::binary | std::ios::ate);
  if (!in) throw EAppLoggerException("Unable to open log file " + Path + ": " + ErrnoText(errno));
  // In one read of the size found at open (a log grows to many megabytes;
  // byte by byte it took a tenth of a short restore's time).
  const std::streamoff size = in.tellg();
  std::vector<uint8_t> data(size > 0 ? static_cast<std::size_t>(size) : 0);
  in.seekg(0);
  if (!data.empty()) in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A short read is an error, so a truncated read never reaches LoadImpl.
  if (in.bad() || static_cast<std::size_t>(in.gcount()) != data.size())
    throw EAppLoggerException("Unable to read log file " + Path);
  LoadImpl(data.data(), data.size(), "log file " + Path);
}

} // namespace tarnwall
