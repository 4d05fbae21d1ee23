/*
 * Keeps the program's settings in a registry-like store. TUsefull holds one accessor and the hive
 * chosen by the GlobalConfiguration flag. Each operation re-applies that hive, opens the software
 * key, and closes it again through TKeyCloser. Collections and components are serialized with
 * TWriter, optionally enciphered with Blowfish, and stored as binary values; reading validates the
 * stream on a throwaway reader before filling the target. The settings backup file is a recursive
 * dump of a key tree, which TSubKeyInfo walks one key at a time.
 */
#include "config/Usefull.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Process.h"
#include "platform/ReplaceFile.h"

// Blowfish through the low-level interface: OpenSSL 3 marks it deprecated
// but keeps it, and it needs no provider set-up (the cipher object of the
// high-level interface lives in the legacy provider, which would otherwise
// have to be loaded into the process-wide library context).
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

namespace tarnwall {

using platform::HKEY;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;
using platform::TRegistry;

namespace {

constexpr const char* kModule = "Usefull";
// Nesting limit for backup files, so a damaged file cannot drive recursion without bound.
constexpr int kMaxKeyTreeDepth = 512;

void Blowfish(TBytes& Stream, std::string_view Key, int Direction) {
  Assert(!Key.empty(), "Cipher key is empty", kModule);
  // Zero-pads to whole 8-byte blocks, so 13 bytes become 16. Decryption keeps that padding, so a
  // round trip may return a longer buffer.
  Stream.resize((Stream.size() + 7) / 8 * 8, 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BF_KEY schedule;
  // Blowfish keys hold at most 72 bytes; longer keys are cut to that length.
  BF_set_key(&schedule, static_cast<int>(std::min<size_t>(Key.size(), 72)),
             reinterpret_cast<const unsigned char*>(Key.data()));
  // Each 8-byte block is ciphered on its own (ECB) and in place.
  for (size_t i = 0; i < Stream.size(); i += 8) BF_ecb_encrypt(&Stream[i], &Stream[i], &schedule, Direction);
#pragma GCC diagnostic pop
  // Wipes the expanded key schedule from the stack before returning.
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

// Closes the accessor's key on every path out of an operation.
class TKeyCloser {
public:
  explicit TKeyCloser(TRegistry& Registry) : registry_(Registry) {}
  ~TKeyCloser() { registry_.CloseKey(); }
  TKeyCloser(const TKeyCloser&) = delete;
  TKeyCloser& operator=(const TKeyCloser&) = delete;

private:
  TRegistry& registry_;
};

TBytes ReadWholeFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw ERegistryException("Unable to open file " + FileName + ": " + std::strerror(errno));
  try {
    TBytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ERegistryException("Unable to read file " + FileName);
    return data;
  } catch (const std::bad_alloc&) {
    throw EOutOfResources("Unable to alloc memory for input data");
  }
}

// Replaces each "%s", in order, with the next argument; once the arguments run out, later "%s"
// stay as written. "Unable to set value: %s on key: %s" with {"A", "K"} gives "Unable to set
// value: A on key: K".
std::string Format(const char* Pattern, std::initializer_list<std::string_view> Args) {
  std::string out;
  auto arg = Args.begin();
  for (const char* p = Pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && arg != Args.end()) {
      out += *arg++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

} // namespace

void EncryptStream(TBytes& Stream, std::string_view Key) { Blowfish(Stream, Key, BF_ENCRYPT); }
void DecryptStream(TBytes& Stream, std::string_view Key) { Blowfish(Stream, Key, BF_DECRYPT); }

// ---------------------------------------------------------------------------

TUsefull::TUsefull() : registry_(std::make_unique<TRegistry>(HKEY_CURRENT_USER)) { Loaded(); }

// Records in the machine hive which hive this instance ended on, so the next start's Loaded picks
// the same one. Errors are only printed, because a destructor must not throw.
TUsefull::~TUsefull() {
  if (!RecordHiveOnDestroy) return;
  try {
    TRegistry& reg = Registry();
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    TKeyCloser closer(reg);
    if (reg.OpenKey(SoftwareKey(), true)) reg.WriteInteger("GlobalConfiguration", GlobalConfiguration() ? 1 : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to record the settings hive: %s\n", e.what());
  }
}

const TPropList& TUsefull::Properties() const {
  // Built once. SoftwareKey is given only a getter, unlike the two string properties above it.
  static const TPropList props = [] {
    TPropList list{prop::String<TUsefull>("ApplicationName", &TUsefull::ApplicationName),
                   prop::String<TUsefull>("CompanyName", &TUsefull::CompanyName)};
    TPropInfo key{"SoftwareKey", TPropKind::String};
    key.GetString = [](const TPersistent& p) { return static_cast<const TUsefull&>(p).SoftwareKey(); };
    list.push_back(key);
    return list;
  }();
  return props;
}

TRegistry& TUsefull::Registry() {
  // Re-applies the chosen hive on every use, because ReadDefaultValue and the destructor point the
  // shared accessor elsewhere.
  registry_->SetRootKey(rootKey_);
  return *registry_;
}

void TUsefull::Loaded() {
  // Starts on the machine hive so that ValueExists and the read look for the flag there. Any
  // nonzero byte of the stored value means global.
  rootKey_ = HKEY_LOCAL_MACHINE;
  bool global = false;
  if (ValueExists("GlobalConfiguration")) {
    TRegistry& reg = Registry();
    TKeyCloser closer(reg);
    if (reg.OpenKeyReadOnly(SoftwareKey())) {
      const std::optional<platform::TRegValue> v = reg.ReadValue("GlobalConfiguration");
      global = v && std::any_of(v->Data.begin(), v->Data.end(), [](uint8_t b) { return b != 0; });
    }
  }
  SetGlobalConfiguration(global);
}

void TUsefull::SetGlobalConfiguration(bool Value) { rootKey_ = Value ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

void TUsefull::SetRootKey(HKEY Hive) {
  // rootKey_ changes only after the accessor has accepted the hive.
  registry_->SetRootKey(Hive); // validates
  rootKey_ = Hive;
}

bool TUsefull::ValueExists(std::string_view ValueName) {
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  // A missing key gives false without looking for the value.
  return reg.OpenKeyReadOnly(SoftwareKey()) && reg.ValueExists(ValueName);
}

// Serializes before touching the store, and enciphers with the collection key only after the key
// has opened.
void TUsefull::WriteCollection(std::string_view ValueName, const TCollection* Collection, bool Encrypt) {
  Assert(Collection != nullptr, "Collection not initialized - cannot write to registry", kModule);
  TWriter writer;
  writer.WriteCollection(*Collection);
  TBytes data = writer.Take();
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  if (!reg.OpenKey(SoftwareKey(), true))
    throw ERegistryException(Format("Unable to open/create key: %s", {SoftwareKey()}));
  if (Encrypt) EncryptStream(data, CollectionCipherKey);
  reg.WriteBinaryData(ValueName, data.data(), data.size());
}

void TUsefull::ReadCollection(std::string_view ValueName, TCollection* Collection, bool Decrypt) {
  Assert(Collection != nullptr, "Collection not initialized - cannot write to registry", kModule);
  TBytes data;
  ReadValueToStream(ValueName, data);
  // An empty value leaves the collection as it was.
  if (data.empty()) return;
  if (Decrypt) DecryptStream(data, CollectionCipherKey);
  // The first byte must be the collection marker; it is checked after deciphering.
  if (data[0] != static_cast<uint8_t>(TValueType::vaCollection))
    throw ERegistryException("Data in stream is not a collection");
  // Garbage must fail before the collection is emptied.
  TReader(data).SkipValue();
  TReader(data).ReadCollection(*Collection);
}

void TUsefull::WriteComponent(std::string_view ValueName, const TPersistent* Component, bool Encrypt) {
  Assert(Component != nullptr, "Component not initialized - cannot write to registry", kModule);
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  try {
    TWriter writer;
    const auto* component = dynamic_cast<const TComponent*>(Component);
    // Objects that are not components are written with an empty name.
    writer.WriteComponent(*Component, Component->ClassName(), component ? component->Name : std::string());
    TBytes data = writer.Take();
    if (!reg.OpenKey(SoftwareKey(), true))
      throw ERegistryException(Format("Unable to open/create key: %s", {SoftwareKey()}));
    if (Encrypt) EncryptStream(data, ComponentCipherKey);
    reg.WriteBinaryData(ValueName, data.data(), data.size());
  } catch (const std::exception& e) {
    // Every failure in the block, including the key not opening, comes out as ERegistryException
    // with this prefix.
    throw ERegistryException(std::string("Error writting component to registry: ") + e.what());
  }
}

void TUsefull::ReadComponent(std::string_view ValueName, TPersistent* Component, bool Decrypt) {
  Assert(Component != nullptr, "Component instance not initialized", kModule);
  TBytes data;
  ReadValueToStream(ValueName, data);
  if (Decrypt) DecryptStream(data, ComponentCipherKey);
  // Walks the whole stream on a throwaway reader first, so a damaged value raises before Component
  // is changed.
  TReader(data).SkipComponentStream();
  TReader(data).ReadComponent(*Component);
}

void TUsefull::ReadValueToStream(std::string_view ValueName, TBytes& Stream) {
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  // A missing key and a missing value raise the same error.
  if (!reg.OpenKeyReadOnly(SoftwareKey()) || !reg.ValueExists(ValueName))
    throw ERegistryException("Value: " + std::string(ValueName) + ", does not exist");
  // Another process may remove the value in between.
  std::optional<platform::TRegValue> v = reg.ReadValue(ValueName);
  if (!v) throw ERegistryException("Unable to get data size of:" + std::string(ValueName));
  // An empty value leaves Stream untouched, so the caller's buffer keeps what it held.
  if (v->Data.empty()) return;
  Stream = std::move(v->Data);
}

// ---------------------------------------------------------------------------
// Settings backup file

void TUsefull::WriteKeyTree(TWriter& Writer, const std::string& KeyPath) {
  TSubKeyInfo info(registry_->Store(), rootKey_, KeyPath);
  // Each key is written as a list of (name, type, length, bytes) entries, then a list of (subkey
  // name, subtree) pairs. ReadKeyTree reads the same layout.
  Writer.WriteListBegin();
  // Values come first because NextSubKey clears open_ at its end, after which NextValue would fail
  // its assertion.
  while (info.NextValue() != platform::ERROR_NO_MORE_ITEMS) {
    Writer.WriteString(info.ValueName);
    Writer.WriteInteger(static_cast<int32_t>(info.ValueType));
    Writer.WriteInteger(static_cast<int32_t>(info.ValueDataLength));
    Writer.WriteBuffer(info.ValueData.data(), info.ValueDataLength);
  }
  Writer.WriteListEnd();
  Writer.WriteListBegin();
  while (info.NextSubKey() != platform::ERROR_NO_MORE_ITEMS) {
    const std::string name = info.SubKeyName;
    Writer.WriteString(name);
    // Recurses depth-first; each level builds its own TSubKeyInfo on the same store.
    WriteKeyTree(Writer, KeyPath + "\\" + name);
  }
  Writer.WriteListEnd();
}

void TUsefull::SaveSettingsToFile(const std::string& FileName, bool Encrypt) {
  SaveKeyToFile(SoftwareKey(), FileName, Encrypt);
}

void TUsefull::SaveKeyToFile(const std::string& KeyPath, const std::string& FileName, bool Encrypt) {
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  if (!reg.OpenKeyReadOnly(KeyPath)) throw ERegistryException("Unable to find key: " + KeyPath);
  TWriter writer;
  {
    // The snapshot lives only while the tree is walked. Enciphering and writing the file happen
    // after it ends.
    platform::TRegistryStore::TSnapshot snapshot(reg.Store());
    WriteKeyTree(writer, KeyPath);
  }
  TBytes data = writer.Take();
  if (Encrypt) EncryptStream(data, SettingsFileCipherKey);
  // A reader sees the old file or the whole new one.
  if (const int error = platform::ReplaceHostFile(FileName, data.data(), data.size(), 0644))
    throw ERegistryException("Unable to write file " + FileName + ": " + std::strerror(error));
}

void TUsefull::ReadKeyTree(TReader& Reader, const std::string& KeyPath, int Depth) {
  // Depth counts from 0 at the loaded key, so at most 513 levels are accepted.
  if (Depth > kMaxKeyTreeDepth) throw ERegistryException(Format("Unable to open/create key: %s", {KeyPath}));
  platform::TRegistryStore& store = registry_->Store();
  // The key is created with its first value or once its tree has been read,
  // so that a damaged file does not leave new empty keys behind.
  std::optional<platform::TRegistryStore::KeyId> key;
  auto ensureKey = [&] {
    if (key) return;
    try {
      key = store.CreateKey(rootKey_, KeyPath);
    } catch (const ERegistryException&) {
      throw ERegistryException(Format("Unable to open/create key: %s", {KeyPath}));
    }
  };

  Reader.ReadListBegin();
  while (!Reader.EndOfList()) {
    const std::string name = Reader.ReadString();
    // Types were written as int32, and this restores the unsigned value: -1 comes back as
    // 4294967295.
    const auto type = static_cast<uint32_t>(static_cast<int32_t>(Reader.ReadInteger()));
    const int64_t length = Reader.ReadInteger();
    // Negative lengths are refused before any buffer is allocated.
    if (length < 0) throw EReadError("Invalid settings file: negative length of value " + name);
    TBytes data;
    try {
      data = Reader.ReadBytes(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      throw EOutOfResources("Unable to allocate memory for value: " + name);
    }
    ensureKey();
    try {
      store.SetValue(*key, name, type, data.data(), data.size());
    } catch (const ERegistryException&) {
      throw ERegistryException(Format("Unable to set value: %s on key: %s", {name, KeyPath}));
    }
  }
  Reader.ReadListEnd();
  Reader.ReadListBegin();
  while (!Reader.EndOfList()) {
    const std::string name = Reader.ReadString();
    const std::string path = KeyPath + "\\" + name;
    // A name that is empty, longer than 255 characters or holding '\' would change the path built
    // from it, so it is refused.
    if (name.empty() || name.size() > 255 || name.find('\\') != std::string::npos)
      throw ERegistryException(Format("Unable to open/create key: %s", {path}));
    ReadKeyTree(Reader, path, Depth + 1);
  }
  Reader.ReadListEnd();
  // Creates the key even when it had no values, but only after its whole subtree has been read
  // without error. Nothing here deletes values or keys, so loading merges into what is already
  // there.
  ensureKey();
}

void TUsefull::LoadSettingsFromFile(const std::string& FileName, bool Decrypt) {
  LoadKeyFromFile(SoftwareKey(), FileName, Decrypt);
}

void TUsefull::LoadKeyFromFile(const std::string& KeyPath, const std::string& FileName, bool Decrypt) {
  // The whole file is read and deciphered before the store is touched.
  TBytes data = ReadWholeFile(FileName);
  if (Decrypt) DecryptStream(data, SettingsFileCipherKey);
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  // Opening with create ensures the target key itself exists before the tree is read into it.
  if (!reg.OpenKey(KeyPath, true)) throw ERegistryException(Format("Unable to open/create key: %s", {KeyPath}));
  TReader reader(data);
  ReadKeyTree(reader, KeyPath, 0);
}

// ---------------------------------------------------------------------------

void TUsefull::SaveFormPosition(const TFormPosition& Form) {
  Assert(!Form.Name.empty(), "Form has no component name", kModule);
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  // Each form gets its own subkey named after it, holding four integer values.
  if (!reg.OpenKey(SoftwareKey() + "\\" + Form.Name, true))
    throw ERegistryException("Unable to find key: " + SoftwareKey());
  reg.WriteInteger("Left", Form.Left);
  reg.WriteInteger("Top", Form.Top);
  reg.WriteInteger("Width", Form.Width);
  reg.WriteInteger("Height", Form.Height);
}

void TUsefull::RestoreFormPosition(TFormPosition& Form) {
  if (Form.Name.empty()) return;
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  if (!reg.OpenKeyReadOnly(SoftwareKey() + "\\" + Form.Name)) return;
  TFormPosition read = Form;
  try {
    read.Left = reg.ReadInteger("Left");
    read.Top = reg.ReadInteger("Top");
    read.Width = reg.ReadInteger("Width");
    read.Height = reg.ReadInteger("Height");
  } catch (const ERegistryException&) {
    return; // an incomplete record moves nothing
  }
  Form = read;
}

void TUsefull::WriteRunEntry(bool Enabled) {
  if (ApplicationName.empty()) throw Exception("Application name not specified, cannot write Run\\ entry to registry");
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  if (!reg.OpenKey(RunKeyPath, true)) throw Exception(std::string("Unable to open key: ") + RunKeyPath);
  if (Enabled) {
    // Enabling stores this executable's path under the application's name. Disabling deletes the
    // value only if it is present, so repeating either call changes nothing.
    reg.WriteString(ApplicationName, platform::ExecutablePath());
  } else if (reg.ValueExists(ApplicationName)) {
    reg.DeleteValue(ApplicationName);
  }
}

bool TUsefull::RunEntryExists() {
  TRegistry& reg = Registry();
  TKeyCloser closer(reg);
  return reg.OpenKeyReadOnly(RunKeyPath) && reg.ValueExists(ApplicationName);
}

void TUsefull::RemoveOtherRunEntry() {
  if (!RunEntryExists()) return;
  // Uses a second accessor on the same store, pointed at the other hive, so the shared accessor
  // and rootKey_ are left as they are. Only a duplicate of an entry the current hive already has
  // is removed.
  TRegistry other(registry_->Store(), rootKey_ == HKEY_CURRENT_USER ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
  if (other.OpenKeyReadOnly(RunKeyPath) && other.ValueExists(ApplicationName)) other.DeleteValue(ApplicationName);
}

std::string TUsefull::ReadDefaultValue(HKEY Hive, std::string_view KeyPath) {
  // Points the accessor at Hive without changing rootKey_; the next Registry() call restores the
  // chosen hive. The empty name reads the key's default value.
  registry_->SetRootKey(Hive);
  TKeyCloser closer(*registry_);
  if (!registry_->OpenKeyReadOnly(KeyPath)) throw ERegistryException("Unable to find key: " + std::string(KeyPath));
  return registry_->ReadString("");
}

// ---------------------------------------------------------------------------

TSubKeyInfo::TSubKeyInfo(platform::TRegistryStore& Store, HKEY Hive, std::string_view KeyPath) : store_(&Store) {
  std::optional<platform::TRegistryStore::KeyId> key = store_->FindKey(Hive, KeyPath);
  // A constructed object therefore always starts open on an existing key.
  if (!key) throw ERegistryException("Error opening key: " + std::string(KeyPath));
  key_ = *key;
  open_ = true;
}

TSubKeyInfo::TSubKeyInfo(HKEY Hive, std::string_view KeyPath)
    : TSubKeyInfo(std::make_unique<platform::TRegistryStore>(), Hive, KeyPath) {}

// Delegates with a reference to the store first and then takes ownership. The store's address does
// not move, so store_ stays valid.
TSubKeyInfo::TSubKeyInfo(std::unique_ptr<platform::TRegistryStore> Store, HKEY Hive, std::string_view KeyPath)
    : TSubKeyInfo(*Store, Hive, KeyPath) {
  owned_ = std::move(Store);
}

platform::WinError TSubKeyInfo::NextSubKey() {
  Assert(open_, "Key not open", kModule);
  // Pre-increments, so the index names the entry just asked for.
  ++SubKeyIndex;
  LastResult = store_->EnumKey(key_, static_cast<uint32_t>(SubKeyIndex), SubKeyName);
  // The end of the subkeys closes the walk; later calls to either Next method fail their
  // assertion.
  if (LastResult == platform::ERROR_NO_MORE_ITEMS) open_ = false;
  return LastResult;
}

platform::WinError TSubKeyInfo::NextValue() {
  Assert(open_, "Key not open", kModule);
  ++ValueIndex;
  platform::TRegValue value;
  LastResult = store_->EnumValue(key_, static_cast<uint32_t>(ValueIndex), ValueName, &value);
  // On failure the type, length and data keep the previous entry's values, and open_ stays set.
  if (LastResult != platform::ERROR_SUCCESS) return LastResult;
  ValueType = value.Type;
  ValueDataLength = static_cast<uint32_t>(value.Data.size());
  ValueData = std::move(value.Data);
  return LastResult;
}

} // namespace tarnwall
