// The registry the system expects, kept in an SQLite database in the
// program's folder (TARNWALL_HOME/registry.sqlite).
//
// Hives HKEY_CLASSES_ROOT, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE hold trees
// of keys; a key holds typed values, the unnamed ("") one being the key's
// default value. Key and value names compare without regard to ASCII letter
// case; the case of first creation is kept and shown. Subkeys and values
// enumerate in creation order; overwriting a value keeps its place.
//
// Every write is one transaction: a value is replaced whole or not at all.
// Several processes may use the same database at once (write-ahead log and a
// busy timeout): they wait for each other, never corrupt it.
//
// Failures of the database itself raise ERegistryException with SQLite's text.
// One TRegistryStore or TRegistry belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "platform/WinError.h"

struct sqlite3;

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(ERegistryException, Exception);

namespace platform {

using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// Value types. Other type numbers are kept as they come, with raw bytes.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;

// "HKEY_CURRENT_USER"; "" for an unknown handle.
const char* HiveName(HKEY Hive);
// Accepts "HKCU"/"HKEY_CURRENT_USER" (any letter case) and the other two.
std::optional<HKEY> HiveFromName(std::string_view Name);

// TARNWALL_HOME/registry.sqlite.
std::string RegistryDatabasePath();

struct TRegValue {
  uint32_t Type = REG_NONE;
  std::vector<uint8_t> Data;
};

// One connection to the registry database; key handles are row ids, valid
// until the key is deleted (by anyone).
class TRegistryStore {
public:
  using KeyId = int64_t;

  explicit TRegistryStore(const std::string& DatabasePath = RegistryDatabasePath());
  ~TRegistryStore();
  TRegistryStore(const TRegistryStore&) = delete;
  TRegistryStore& operator=(const TRegistryStore&) = delete;

  // Path segments are separated by '\'; empty segments are ignored, so a
  // leading '\' changes nothing and "" is the hive itself.
  std::optional<KeyId> FindKey(HKEY Hive, std::string_view Path);
  // Creates the missing keys of Path in one transaction.
  KeyId CreateKey(HKEY Hive, std::string_view Path);
  // Removes the key with all its subkeys and values; false if it is missing.
  // The hive itself cannot be deleted.
  bool DeleteKey(HKEY Hive, std::string_view Path);
  bool KeyAlive(KeyId Key);

  std::optional<TRegValue> QueryValue(KeyId Key, std::string_view Name);
  // Raises ERegistryException when the key no longer exists.
  void SetValue(KeyId Key, std::string_view Name, uint32_t Type, const uint8_t* Data, size_t Size);
  bool DeleteValue(KeyId Key, std::string_view Name);

  // Index-based enumeration in creation order: ERROR_SUCCESS, or
  // ERROR_NO_MORE_ITEMS past the end.
  WinError EnumKey(KeyId Key, uint32_t Index, std::string& Name);
  WinError EnumValue(KeyId Key, uint32_t Index, std::string& Name, TRegValue* Value);
  std::vector<std::string> SubKeyNames(KeyId Key);
  std::vector<std::string> ValueNames(KeyId Key);

  // Holds a read snapshot while alive, so that a walk over many keys sees
  // one consistent state.
  class TSnapshot {
  public:
    explicit TSnapshot(TRegistryStore& Store);
    ~TSnapshot();
    TSnapshot(const TSnapshot&) = delete;
    TSnapshot& operator=(const TSnapshot&) = delete;

  private:
    TRegistryStore& store_;
    bool active_ = false;
  };

private:
  void Exec(const char* Sql);
  [[noreturn]] static void Fail(const std::string& What);
  std::optional<KeyId> FindChild(KeyId Parent, std::string_view Name);

  sqlite3* db_ = nullptr;
  int snapshotDepth_ = 0;
};

// The registry accessor: one hive, at most one open key. Paths are relative
// to the open key unless they start with '\' or no key is open.
class TRegistry {
public:
  explicit TRegistry(HKEY RootKey = HKEY_CURRENT_USER);
  // Shares another accessor's database connection (must outlive this one).
  TRegistry(TRegistryStore& Store, HKEY RootKey);
  ~TRegistry();

  HKEY RootKey() const { return root_; }
  // Closes the open key, as changing the hive must.
  void SetRootKey(HKEY Hive);

  bool OpenKey(std::string_view Path, bool CanCreate);
  bool OpenKeyReadOnly(std::string_view Path) { return OpenKey(Path, false); }
  void CloseKey();
  bool KeyExists(std::string_view Path);
  bool DeleteKey(std::string_view Path);
  bool HasCurrentKey() const { return current_.has_value(); }
  // Full path of the open key inside the hive, without a leading '\'.
  const std::string& CurrentPath() const { return currentPath_; }
  std::optional<TRegistryStore::KeyId> CurrentKey() const { return current_; }

  // Value operations on the open key; without one they raise
  // ERegistryException.
  bool ValueExists(std::string_view Name);
  int GetDataSize(std::string_view Name); // -1: no such value
  std::optional<TRegValue> ReadValue(std::string_view Name);
  void WriteValue(std::string_view Name, uint32_t Type, const uint8_t* Data, size_t Size);
  bool DeleteValue(std::string_view Name);

  // Strings are stored with their terminating zero; missing: "".
  std::string ReadString(std::string_view Name);
  void WriteString(std::string_view Name, std::string_view Value);
  // A missing value or one of another type raises ERegistryException.
  int32_t ReadInteger(std::string_view Name);
  void WriteInteger(std::string_view Name, int32_t Value);
  bool ReadBool(std::string_view Name) { return ReadInteger(Name) != 0; }
  void WriteBool(std::string_view Name, bool Value) { WriteInteger(Name, Value ? 1 : 0); }
  std::vector<uint8_t> ReadBinaryData(std::string_view Name);
  void WriteBinaryData(std::string_view Name, const void* Data, size_t Size);

  std::vector<std::string> GetValueNames();
  std::vector<std::string> GetKeyNames();

  TRegistryStore& Store() { return *store_; }

private:
  TRegistryStore::KeyId Current();
  std::string Resolve(std::string_view Path) const;

  std::unique_ptr<TRegistryStore> owned_;
  TRegistryStore* store_;
  HKEY root_;
  std::optional<TRegistryStore::KeyId> current_;
  std::string currentPath_;
};

} // namespace platform
} // namespace tarnwall
