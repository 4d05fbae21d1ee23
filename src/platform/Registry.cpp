/*
 * Keeps a Windows-style registry in a SQLite database: keys form a tree in reg_keys linked by
 * parent id under three fixed hive rows, and values belong to keys in reg_values, with names
 * matched case-insensitively through an ASCII-lowercased fold column. TRegistryStore owns the
 * connection and reads or writes by key id; a TSnapshot pins one read transaction across nested
 * scopes, and CreateKey switches to a savepoint while one is open. TRegistry keeps one current key
 * of a chosen hive, resolves relative paths against it, and encodes strings, little-endian DWORDs
 * and binary data into stored values.
 */
#include "platform/Registry.h"

#include <sqlite3.h>

#include "platform/Home.h"

namespace tarnwall::platform {

namespace {

// Hive roots are fixed rows, so that every other key has a parent.
constexpr TRegistryStore::KeyId kRootCR = 1, kRootCU = 2, kRootLM = 3;
// A writer waits this long for another process before giving up.
constexpr int kBusyTimeoutMs = 60000;
// Enforced only by CreateKey, so lookups accept deeper paths and simply fail to find them.
constexpr int kMaxKeyDepth = 512;

// With foreign_keys on, deleting a key row cascades to its whole subtree and all their values; the
// unique indexes reject two children or two values whose names differ only in ASCII case. INSERT
// OR IGNORE lets the schema run on every open.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_child ON reg_keys(parent, fold);
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES
  (1, NULL, 'HKEY_CLASSES_ROOT', ''),
  (2, NULL, 'HKEY_CURRENT_USER', ''),
  (3, NULL, 'HKEY_LOCAL_MACHINE', '');
)sql";

// Only A-Z are lowered, so Key and KEY match but non-ASCII letters differing in case do not.
std::string Fold(std::string_view s) {
  std::string f(s);
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

std::vector<std::string_view> Segments(std::string_view Path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('\\', start);
    if (end == std::string_view::npos) end = Path.size();
    if (end > start) parts.push_back(Path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Any hive other than the three throws rather than mapping to a row.
TRegistryStore::KeyId RootOf(HKEY Hive) {
  switch (Hive) {
  case HKEY_CLASSES_ROOT:
    return kRootCR;
  case HKEY_CURRENT_USER:
    return kRootCU;
  case HKEY_LOCAL_MACHINE:
    return kRootLM;
  }
  throw ERegistryException("Invalid registry hive " + std::to_string(Hive));
}

// A prepared statement, finalized on every path.
class TStatement {
public:
  TStatement(sqlite3* Db, const char* Sql) : db_(Db) {
    if (sqlite3_prepare_v2(Db, Sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw ERegistryException(std::string("Registry database error: ") + sqlite3_errmsg(Db));
  }
  ~TStatement() { sqlite3_finalize(stmt_); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  TStatement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  TStatement& Bind(int i, std::string_view v) {
    // An empty view still binds "" so the NOT NULL text columns get empty text; SQLITE_TRANSIENT
    // makes SQLite copy, so temporary Fold results may die after binding.
    Check(sqlite3_bind_text(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  TStatement& BindBlob(int i, const uint8_t* p, size_t n) {
    // Zero-length data binds from this static byte so the column holds an empty blob, not NULL,
    // which data NOT NULL would reject.
    static const uint8_t empty = 0;
    Check(sqlite3_bind_blob64(stmt_, i, n ? p : &empty, n, SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Check(rc);
    return false;
  }
  int64_t Int(int c) { return sqlite3_column_int64(stmt_, c); }
  std::string Text(int c) {
    const auto* p = sqlite3_column_text(stmt_, c);
    // Length comes from column_bytes, so embedded NULs survive; a NULL column gives an empty
    // string.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)))
             : std::string();
  }
  std::vector<uint8_t> Blob(int c) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
    const int n = sqlite3_column_bytes(stmt_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw ERegistryException(std::string("Registry database error: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

const char* HiveName(HKEY Hive) {
  switch (Hive) {
  case HKEY_CLASSES_ROOT:
    return "HKEY_CLASSES_ROOT";
  case HKEY_CURRENT_USER:
    return "HKEY_CURRENT_USER";
  case HKEY_LOCAL_MACHINE:
    return "HKEY_LOCAL_MACHINE";
  }
  return "";
}

std::optional<HKEY> HiveFromName(std::string_view Name) {
  const std::string f = Fold(Name);
  if (f == "hkcr" || f == "hkey_classes_root") return HKEY_CLASSES_ROOT;
  if (f == "hkcu" || f == "hkey_current_user") return HKEY_CURRENT_USER;
  if (f == "hklm" || f == "hkey_local_machine") return HKEY_LOCAL_MACHINE;
  return std::nullopt;
}

std::string RegistryDatabasePath() { return TarnwallHome() + "/registry.sqlite"; }

// ---------------------------------------------------------------------------

TRegistryStore::TRegistryStore(const std::string& DatabasePath) {
  // NOMUTEX leaves the connection without its own locking, so one store must not be used from two
  // threads at once.
  const int rc = sqlite3_open_v2(DatabasePath.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle that must be closed; without one only the result code
    // can be described.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw ERegistryException("Unable to open the registry database " + DatabasePath + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
    // The write lock is taken before the schema runs, so processes opening a new database at the
    // same time create it one after another.
    Exec("BEGIN IMMEDIATE");
    try {
      Exec(kSchema);
      Exec("COMMIT");
    } catch (...) {
      // The rollback's own result is not checked, so the original exception propagates.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

TRegistryStore::~TRegistryStore() { sqlite3_close(db_); }

void TRegistryStore::Exec(const char* Sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, Sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    // sqlite3_exec allocates the message, so it is freed before Fail throws.
    sqlite3_free(err);
    Fail(msg);
  }
}

void TRegistryStore::Fail(const std::string& What) { throw ERegistryException("Registry database error: " + What); }

std::optional<TRegistryStore::KeyId> TRegistryStore::FindChild(KeyId Parent, std::string_view Name) {
  TStatement s(db_, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  s.Bind(1, Parent).Bind(2, Fold(Name));
  if (s.Step()) return s.Int(0);
  return std::nullopt;
}

std::optional<TRegistryStore::KeyId> TRegistryStore::FindKey(HKEY Hive, std::string_view Path) {
  KeyId id = RootOf(Hive);
  for (std::string_view part : Segments(Path)) {
    std::optional<KeyId> child = FindChild(id, part);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

TRegistryStore::KeyId TRegistryStore::CreateKey(HKEY Hive, std::string_view Path) {
  const std::vector<std::string_view> parts = Segments(Path);
  if (parts.size() > kMaxKeyDepth) throw ERegistryException("Registry key path too deep: " + std::string(Path));
  for (std::string_view part : parts)
    if (part.size() > 255) throw ERegistryException("Registry key name too long: " + std::string(part));
  // An existing key is returned without taking the write lock.
  if (auto found = FindKey(Hive, Path)) return *found;

  // Inside a TSnapshot a transaction is already open and BEGIN would fail, so a savepoint nests in
  // it instead.
  Exec(snapshotDepth_ > 0 ? "SAVEPOINT create_key" : "BEGIN IMMEDIATE");
  try {
    KeyId id = RootOf(Hive);
    for (std::string_view part : parts) {
      // Segments are looked up again under the lock, since another process may have created some
      // after FindKey.
      if (std::optional<KeyId> child = FindChild(id, part)) {
        id = *child;
        continue;
      }
      TStatement s(db_, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      s.Bind(1, id).Bind(2, part).Bind(3, Fold(part));
      s.Step();
      // The new row's id becomes the parent for the next segment.
      id = sqlite3_last_insert_rowid(db_);
    }
    Exec(snapshotDepth_ > 0 ? "RELEASE create_key" : "COMMIT");
    return id;
  } catch (...) {
    if (snapshotDepth_ > 0) {
      // ROLLBACK TO undoes the inserts but leaves the savepoint open, so RELEASE is needed to end
      // it.
      sqlite3_exec(db_, "ROLLBACK TO create_key; RELEASE create_key", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

bool TRegistryStore::DeleteKey(HKEY Hive, std::string_view Path) {
  std::optional<KeyId> id = FindKey(Hive, Path);
  // A hive root is never deleted; any other key takes its subkeys and values with it through the
  // cascade.
  if (!id || *id == RootOf(Hive)) return false;
  TStatement s(db_, "DELETE FROM reg_keys WHERE id = ?1");
  s.Bind(1, *id);
  s.Step();
  // sqlite3_changes counts only rows this DELETE removed directly, so cascaded rows do not add to
  // it.
  return sqlite3_changes(db_) > 0;
}

bool TRegistryStore::KeyAlive(KeyId Key) {
  TStatement s(db_, "SELECT 1 FROM reg_keys WHERE id = ?1");
  s.Bind(1, Key);
  return s.Step();
}

std::optional<TRegValue> TRegistryStore::QueryValue(KeyId Key, std::string_view Name) {
  TStatement s(db_, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
  s.Bind(1, Key).Bind(2, Fold(Name));
  if (!s.Step()) return std::nullopt;
  return TRegValue{static_cast<uint32_t>(s.Int(0)), s.Blob(1)};
}

void TRegistryStore::SetValue(KeyId Key, std::string_view Name, uint32_t Type, const uint8_t* Data, size_t Size) {
  if (Name.size() > 16383) throw ERegistryException("Registry value name too long");
  // One statement: the old data is replaced whole or stays. The first
  // spelling of the name and the value's place in the enumeration are kept.
  TStatement s(db_, "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  // Type is widened to int64 so values above INT32_MAX are stored without turning negative.
  s.Bind(1, Key).Bind(2, Name).Bind(3, Fold(Name)).Bind(4, static_cast<int64_t>(Type)).BindBlob(5, Data, Size);
  try {
    s.Step();
  } catch (const ERegistryException&) {
    // A failed insert whose key row is gone is reported as a deleted open key; other errors
    // rethrow unchanged.
    if (!KeyAlive(Key)) throw ERegistryException("Registry key was deleted while open");
    throw;
  }
}

bool TRegistryStore::DeleteValue(KeyId Key, std::string_view Name) {
  TStatement s(db_, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
  s.Bind(1, Key).Bind(2, Fold(Name));
  s.Step();
  return sqlite3_changes(db_) > 0;
}

WinError TRegistryStore::EnumKey(KeyId Key, uint32_t Index, std::string& Name) {
  // Rows come in id order, which is creation order; Index is an OFFSET, so a key deleted between
  // calls shifts later ones down by one.
  TStatement s(db_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  s.Bind(1, Key).Bind(2, static_cast<int64_t>(Index));
  if (!s.Step()) return ERROR_NO_MORE_ITEMS;
  Name = s.Text(0);
  return ERROR_SUCCESS;
}

WinError TRegistryStore::EnumValue(KeyId Key, uint32_t Index, std::string& Name, TRegValue* Value) {
  TStatement s(db_, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  s.Bind(1, Key).Bind(2, static_cast<int64_t>(Index));
  if (!s.Step()) return ERROR_NO_MORE_ITEMS;
  Name = s.Text(0);
  if (Value) *Value = TRegValue{static_cast<uint32_t>(s.Int(1)), s.Blob(2)};
  return ERROR_SUCCESS;
}

std::vector<std::string> TRegistryStore::SubKeyNames(KeyId Key) {
  TStatement s(db_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id");
  s.Bind(1, Key);
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  return names;
}

std::vector<std::string> TRegistryStore::ValueNames(KeyId Key) {
  TStatement s(db_, "SELECT name FROM reg_values WHERE key = ?1 ORDER BY id");
  s.Bind(1, Key);
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  return names;
}

TRegistryStore::TSnapshot::TSnapshot(TRegistryStore& Store) : store_(Store) {
  // Only the outermost snapshot opens a transaction; nested ones only raise the depth.
  if (store_.snapshotDepth_++ > 0) return;
  try {
    store_.Exec("BEGIN");
    // A deferred transaction takes its snapshot at the first read.
    TStatement(store_.db_, "SELECT count(*) FROM reg_keys WHERE id = 1").Step();
    active_ = true;
  } catch (...) {
    sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The depth is restored so a later snapshot tries BEGIN again.
    --store_.snapshotDepth_;
    throw;
  }
}

TRegistryStore::TSnapshot::~TSnapshot() {
  --store_.snapshotDepth_;
  // Only the snapshot that opened the transaction ends it; the COMMIT result is not checked, so
  // the destructor never throws.
  if (active_) sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------

TRegistry::TRegistry(HKEY RootKey) : owned_(std::make_unique<TRegistryStore>()), store_(owned_.get()), root_(RootKey) {
  // An invalid hive throws here, after owned_ is built, and unique_ptr frees the store.
  RootOf(RootKey); // validates
}

// The store is borrowed and must outlive this object.
TRegistry::TRegistry(TRegistryStore& Store, HKEY RootKey) : store_(&Store), root_(RootKey) { RootOf(RootKey); }

TRegistry::~TRegistry() = default;

void TRegistry::SetRootKey(HKEY Hive) {
  RootOf(Hive);
  // The open key belongs to the old hive, so it is closed; validating first leaves state untouched
  // when the hive is invalid.
  CloseKey();
  root_ = Hive;
}

std::string TRegistry::Resolve(std::string_view Path) const {
  // Example: with Software\Foo open, Bar resolves to Software\Foo\Bar, while \Bar stays absolute
  // and Segments later drops its leading backslash.
  if ((!Path.empty() && Path.front() == '\\') || !current_ || currentPath_.empty()) return std::string(Path);
  return currentPath_ + "\\" + std::string(Path);
}

bool TRegistry::OpenKey(std::string_view Path, bool CanCreate) {
  const std::string full = Resolve(Path);
  // With CanCreate the result always holds an id or an exception is thrown.
  std::optional<TRegistryStore::KeyId> id = CanCreate ? store_->CreateKey(root_, full) : store_->FindKey(root_, full);
  if (!id) return false;
  current_ = id;
  currentPath_.clear();
  // The stored path is rebuilt from the segments, without empty ones, in the caller's spelling
  // rather than the stored key names.
  for (std::string_view part : Segments(full)) {
    if (!currentPath_.empty()) currentPath_ += '\\';
    currentPath_ += part;
  }
  return true;
}

void TRegistry::CloseKey() {
  current_.reset();
  currentPath_.clear();
}

bool TRegistry::KeyExists(std::string_view Path) { return store_->FindKey(root_, Resolve(Path)).has_value(); }

bool TRegistry::DeleteKey(std::string_view Path) { return store_->DeleteKey(root_, Resolve(Path)); }

TRegistryStore::KeyId TRegistry::Current() {
  // Every value operation goes through here, so each throws when no key is open.
  if (!current_) throw ERegistryException("No registry key is open");
  return *current_;
}

bool TRegistry::ValueExists(std::string_view Name) { return store_->QueryValue(Current(), Name).has_value(); }

int TRegistry::GetDataSize(std::string_view Name) {
  std::optional<TRegValue> v = store_->QueryValue(Current(), Name);
  // -1 marks a missing value, distinct from an empty one with size 0.
  return v ? static_cast<int>(v->Data.size()) : -1;
}

std::optional<TRegValue> TRegistry::ReadValue(std::string_view Name) { return store_->QueryValue(Current(), Name); }

void TRegistry::WriteValue(std::string_view Name, uint32_t Type, const uint8_t* Data, size_t Size) {
  store_->SetValue(Current(), Name, Type, Data, Size);
}

bool TRegistry::DeleteValue(std::string_view Name) { return store_->DeleteValue(Current(), Name); }

std::string TRegistry::ReadString(std::string_view Name) {
  std::optional<TRegValue> v = store_->QueryValue(Current(), Name);
  // A missing value reads as empty text, unlike ReadInteger and ReadBinaryData, which throw.
  if (!v) return "";
  if (v->Type != REG_SZ && v->Type != REG_EXPAND_SZ)
    throw ERegistryException("Invalid data type for '" + std::string(Name) + "'");
  std::string s(v->Data.begin(), v->Data.end());
  // Data is cut at the first NUL, dropping the terminator WriteString stores and anything after
  // it.
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

void TRegistry::WriteString(std::string_view Name, std::string_view Value) {
  std::vector<uint8_t> data(Value.begin(), Value.end());
  data.push_back(0);
  WriteValue(Name, REG_SZ, data.data(), data.size());
}

int32_t TRegistry::ReadInteger(std::string_view Name) {
  std::optional<TRegValue> v = store_->QueryValue(Current(), Name);
  if (!v || v->Type != REG_DWORD || v->Data.size() != 4)
    throw ERegistryException("Invalid data type for '" + std::string(Name) + "'");
  uint32_t u = 0;
  // Bytes are little-endian: 01 00 00 80 gives 0x80000001, which is -2147483647 as int32.
  for (int i = 0; i < 4; ++i) u |= uint32_t{v->Data[i]} << (8 * i);
  return static_cast<int32_t>(u);
}

void TRegistry::WriteInteger(std::string_view Name, int32_t Value) {
  const auto u = static_cast<uint32_t>(Value);
  // Example: -2 is stored as FE FF FF FF.
  const uint8_t data[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                           static_cast<uint8_t>(u >> 24)};
  WriteValue(Name, REG_DWORD, data, 4);
}

std::vector<uint8_t> TRegistry::ReadBinaryData(std::string_view Name) {
  std::optional<TRegValue> v = store_->QueryValue(Current(), Name);
  if (!v) throw ERegistryException("Value " + std::string(Name) + " does not exist");
  return std::move(v->Data);
}

void TRegistry::WriteBinaryData(std::string_view Name, const void* Data, size_t Size) {
  WriteValue(Name, REG_BINARY, static_cast<const uint8_t*>(Data), Size);
}

std::vector<std::string> TRegistry::GetValueNames() { return store_->ValueNames(Current()); }
std::vector<std::string> TRegistry::GetKeyNames() { return store_->SubKeyNames(Current()); }

} // namespace tarnwall::platform
