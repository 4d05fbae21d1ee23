// The settings store: every persistent object lives as a binary value (a
// component or collection stream, optionally enciphered with Blowfish) under
// the settings key SOFTWARE\<CompanyName>\<ApplicationName> of one registry
// hive. It also exports and imports the key tree as the settings backup file,
// keeps the Run entry and the positions of secondary windows.
//
// One instance per process, used from the main thread only. The registry
// accessor is opened and closed around each operation; no key stays open
// between calls.
//
// Failures: store errors raise ERegistryException with the texts below; a
// garbled, truncated or wrongly deciphered stream raises the stream reader's
// EReadError. A failing read or import never leaves a half-written value:
// each value is written in one transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "config/ComponentStream.h"
#include "platform/Registry.h"

namespace tarnwall {

// Blowfish keys: stored components, stored collections, the backup file.
inline constexpr std::string_view ComponentCipherKey = "Brickwork";
inline constexpr std::string_view CollectionCipherKey = "Tessellate";
inline constexpr std::string_view SettingsFileCipherKey = "QuiteHandyChannel";

inline constexpr const char* RunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Blowfish in ECB mode, in place, over the whole buffer. The data is padded
// with zeros to a multiple of 8 bytes (so 0 stays 0, 4097 becomes 4104);
// deciphered data therefore keeps that padding, which the stream readers
// ignore after their closing tags. Key: 1 to 72 bytes.
void EncryptStream(TBytes& Stream, std::string_view Key);
void DecryptStream(TBytes& Stream, std::string_view Key);

// Where a window was: what SaveFormPosition stores and RestoreFormPosition
// puts back, under a subkey named after the window's component name.
struct TFormPosition {
  std::string Name;
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

class TUsefull : public TComponent {
public:
  // Creates the store on HKEY_CURRENT_USER, then chooses the hive as after
  // loading (Loaded). Opens the registry database of TARNWALL_HOME.
  TUsefull();
  // Records the hive in force as "GlobalConfiguration" (0/1) under the
  // settings key of HKEY_LOCAL_MACHINE, so that the next start uses it.
  // Errors are reported on standard error, never thrown.
  ~TUsefull() override;

  const char* ClassName() const override { return "TUsefull"; }
  const TPropList& Properties() const override;

  // HKEY_LOCAL_MACHINE when "GlobalConfiguration" there is true, otherwise
  // HKEY_CURRENT_USER.
  void Loaded();

  std::string ApplicationName = "Tarnwall";
  std::string CompanyName = "ORVANE";
  // False for tools that only look at the settings: destruction then leaves
  // the hive choice alone.
  bool RecordHiveOnDestroy = true;
  std::string SoftwareKey() const { return "SOFTWARE\\" + CompanyName + "\\" + ApplicationName; }

  // True exactly when the hive in force is HKEY_LOCAL_MACHINE.
  bool GlobalConfiguration() const { return rootKey_ == platform::HKEY_LOCAL_MACHINE; }
  void SetGlobalConfiguration(bool Value);
  platform::HKEY RootKey() const { return rootKey_; }
  void SetRootKey(platform::HKEY Hive);

  // False when the settings key or the value is missing.
  bool ValueExists(std::string_view ValueName);

  void WriteCollection(std::string_view ValueName, const TCollection* Collection, bool Encrypt);
  // An empty stored value leaves the collection as it is. The stream's
  // structure is checked before the collection is emptied.
  void ReadCollection(std::string_view ValueName, TCollection* Collection, bool Decrypt);
  // Errors come back as "Error writting component to registry: " + cause.
  void WriteComponent(std::string_view ValueName, const TPersistent* Component, bool Encrypt);
  // Reads into the existing instance; its structure is checked first.
  void ReadComponent(std::string_view ValueName, TPersistent* Component, bool Decrypt);
  // The raw bytes of a value; an empty value leaves Stream untouched.
  void ReadValueToStream(std::string_view ValueName, TBytes& Stream);

  // FileName is a host path. The file is replaced whole when the export has
  // succeeded; a failure leaves any earlier file as it was.
  void SaveSettingsToFile(const std::string& FileName, bool Encrypt);
  // Values are written one by one, each atomically; on a failure what was
  // written before the failing point stays, the rest is untouched.
  void LoadSettingsFromFile(const std::string& FileName, bool Decrypt);
  // The same for any key of the hive in force (the registry tool).
  void SaveKeyToFile(const std::string& KeyPath, const std::string& FileName, bool Encrypt);
  void LoadKeyFromFile(const std::string& KeyPath, const std::string& FileName, bool Decrypt);

  void SaveFormPosition(const TFormPosition& Form);
  // Leaves Form unchanged when nothing (or not all four values) is stored.
  void RestoreFormPosition(TFormPosition& Form);

  // Enabled: the Run value ApplicationName = full path of this executable
  // (host path, from /proc/self/exe); otherwise the value is removed.
  void WriteRunEntry(bool Enabled);
  bool RunEntryExists();
  // After a move between per-user and global settings: removes the Run value
  // from the other hive when the current one has it.
  void RemoveOtherRunEntry();

  // The unnamed value of any key (file associations).
  std::string ReadDefaultValue(platform::HKEY Hive, std::string_view KeyPath);

private:
  platform::TRegistry& Registry();
  void WriteKeyTree(TWriter& Writer, const std::string& KeyPath);
  void ReadKeyTree(TReader& Reader, const std::string& KeyPath, int Depth);

  std::unique_ptr<platform::TRegistry> registry_;
  platform::HKEY rootKey_ = platform::HKEY_CURRENT_USER;
};

// Enumerates the subkeys and the values of one key, by index.
class TSubKeyInfo {
public:
  // Raises ERegistryException "Error opening key: " + KeyPath when missing.
  TSubKeyInfo(platform::TRegistryStore& Store, platform::HKEY Hive, std::string_view KeyPath);
  TSubKeyInfo(platform::HKEY Hive, std::string_view KeyPath);

  // ERROR_SUCCESS with SubKeyName filled, or ERROR_NO_MORE_ITEMS (259),
  // which also closes the key.
  platform::WinError NextSubKey();
  // ERROR_SUCCESS with the value's name, type, length and data, or 259.
  // The key must still be open.
  platform::WinError NextValue();
  bool IsOpen() const { return open_; }

  int SubKeyIndex = -1;
  int ValueIndex = -1;
  std::string SubKeyName;
  std::string ValueName;
  uint32_t ValueType = 0;
  uint32_t ValueDataLength = 0;
  TBytes ValueData;
  platform::WinError LastResult = platform::ERROR_SUCCESS;

private:
  TSubKeyInfo(std::unique_ptr<platform::TRegistryStore> Store, platform::HKEY Hive, std::string_view KeyPath);

  std::unique_ptr<platform::TRegistryStore> owned_;
  platform::TRegistryStore* store_;
  platform::TRegistryStore::KeyId key_ = 0;
  bool open_ = false;
};

} // namespace tarnwall
