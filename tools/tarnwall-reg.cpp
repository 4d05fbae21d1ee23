// tarnwall-reg: looks at and changes the registry of TARNWALL_HOME, and
// exports and imports settings backup files.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/ComponentStream.h"
#include "config/Usefull.h"
#include "platform/Registry.h"
#include "views/SettingsText.h"

namespace {

using namespace tarnwall;
using namespace tarnwall::platform;

// Printed by --help; its contents must match what Run and TTool accept.
const char* const kUsage = R"(Usage: tarnwall-reg [--hive HKCU|HKLM|HKCR] [--key KEY] COMMAND [ARGS]

Works on the registry of TARNWALL_HOME. The hive defaults to the one the
program uses (HKLM when "GlobalConfiguration" is set there, else HKCU); the
key defaults to the settings key SOFTWARE\ORVANE\Tarnwall. Use '' as NAME for
the key's unnamed (default) value.

Commands:
  list                        values (name, type, size) and subkeys of the key;
                              the settings key lists empty until something
                              is stored, another key must exist
  get NAME                    a value: binary as raw bytes, string as text,
                              integer in decimal
  set NAME --type binary|string|dword [VALUE]
                              writes a value, creating the key; binary VALUE
                              is hex; without VALUE, binary and string data
                              come from standard input
  set NAME --text [--encrypt] writes a component or collection stream from
                              the text that dump prints, read from standard
                              input. Items and Configuration are stored as
                              the windows store them: folders and files in
                              drive form (host paths and ~/ converted), and
                              an item that the item editor would refuse is
                              named with the reason; nothing is stored then
  delete NAME                 removes a value
  export FILE [--encrypt]     writes the key tree as a settings backup file
  import FILE [--decrypt]     reads a settings backup file into the key
  dump NAME [--decrypt]       shows a stored component or collection stream
                              as indented text
  --help                      this text

Exit status: 0 on success, 1 on a failure, 2 on a usage error.
)";

// Thrown for a bad command line; main prints it with a pointer to --help and exits with 2, while
// any other exception exits with 1.
struct TUsageError {
  std::string message;
};

// A type with no name here is shown by its number, for example 7 as "type 7".
std::string TypeName(uint32_t Type) {
  switch (Type) {
  case REG_NONE:
    return "REG_NONE";
  case REG_SZ:
    return "REG_SZ";
  case REG_EXPAND_SZ:
    return "REG_EXPAND_SZ";
  case REG_BINARY:
    return "REG_BINARY";
  case REG_DWORD:
    return "REG_DWORD";
  }
  return "type " + std::to_string(Type);
}

// Reads standard input to its end as raw bytes, with nothing trimmed, so a final newline is kept.
TBytes ReadStdin() {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return TBytes(all.begin(), all.end());
}

// White space is dropped anywhere, so "0a ff" and "0aff" both give {0x0a, 0xff}; an odd digit
// count is refused before any digit is checked, and empty text gives no bytes.
TBytes ParseHex(const std::string& Text) {
  std::string digits;
  for (char c : Text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2 != 0) throw TUsageError{"binary VALUE must be an even number of hex digits"};
  TBytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      throw TUsageError{"binary VALUE must be hex digits"};
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Base 0, so "0x" marks hex and a leading 0 marks octal; anything from INT32_MIN to UINT32_MAX is
// accepted, and values above INT32_MAX keep their bits, so "4294967295" is stored as -1. Trailing
// characters leave used short of the size, and stoll failing sets used to 0, so both are refused.
int32_t ParseDword(const std::string& Text) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(Text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != Text.size() || Text.empty() || v < INT32_MIN || v > UINT32_MAX)
    throw TUsageError{"dword VALUE must be a 32-bit integer: " + Text};
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// An empty write is skipped; a short write throws, so main exits with 1.
void WriteAll(const void* Data, size_t Size) {
  if (Size != 0 && std::fwrite(Data, 1, Size, stdout) != Size) throw Exception("Unable to write to standard output");
}

class TTool {
public:
  // The hive is the one given with --hive, else the one usefull_ reports; that hive is set on both
  // usefull_ and reg_, so exports, imports and direct reads all work on the same tree.
  TTool(std::optional<HKEY> Hive, std::optional<std::string> Key) : reg_(store_, HKEY_CURRENT_USER) {
    usefull_.RecordHiveOnDestroy = false;
    hive_ = Hive ? *Hive : usefull_.RootKey();
    usefull_.SetRootKey(hive_);
    settingsKey_ = !Key.has_value();
    key_ = Key ? *Key : usefull_.SoftwareKey();
    reg_.SetRootKey(hive_);
  }

  // Output begins with the hive and key path, then one indented line per value and per subkey.
  void List() {
    // A fresh home has no settings yet: that is an empty key, not an error.
    // A key named with --key must exist, so that a mistyped name shows.
    if (settingsKey_ && !reg_.KeyExists("\\" + key_)) {
      std::printf("%s\n", Where().c_str());
      std::printf("values:\nsubkeys:\n");
      return;
    }
    OpenExisting();
    std::printf("%s\\%s\n", HiveName(hive_), reg_.CurrentPath().c_str());
    std::printf("values:\n");
    for (const std::string& name : reg_.GetValueNames()) {
      // A value that cannot be read is left out of the listing.
      const std::optional<TRegValue> v = reg_.ReadValue(name);
      if (!v) continue;
      std::printf("  %-32s %-13s %zu\n", name.empty() ? "(default)" : name.c_str(), TypeName(v->Type).c_str(),
                  v->Data.size());
    }
    std::printf("subkeys:\n");
    for (const std::string& name : reg_.GetKeyNames()) std::printf("  %s\n", name.c_str());
  }

  void Get(const std::string& Name) {
    const TRegValue v = Value(Name);
    // Shown as a decimal integer only when the type is dword and the data is exactly 4 bytes; any
    // other type, or a dword of another size, is written out as raw bytes.
    if (v.Type == REG_DWORD && v.Data.size() == 4) {
      std::printf("%d\n", reg_.ReadInteger(Name));
    } else if (v.Type == REG_SZ || v.Type == REG_EXPAND_SZ) {
      std::printf("%s\n", reg_.ReadString(Name).c_str());
    } else {
      WriteAll(v.Data.data(), v.Data.size());
    }
  }

  // The VALUE is parsed before the key is opened, so a bad VALUE fails with a usage error without
  // creating the key.
  void Set(const std::string& Name, const std::string& Type, const std::optional<std::string>& Value) {
    if (Type == "dword") {
      if (!Value) throw TUsageError{"set --type dword needs a VALUE"};
      const int32_t v = ParseDword(*Value);
      OpenCreating();
      reg_.WriteInteger(Name, v);
    } else if (Type == "string") {
      // Without VALUE the string is standard input exactly as read, with any final newline
      // included.
      const TBytes in = Value ? TBytes(Value->begin(), Value->end()) : ReadStdin();
      OpenCreating();
      reg_.WriteString(Name, std::string(in.begin(), in.end()));
    } else if (Type == "binary") {
      const TBytes in = Value ? ParseHex(*Value) : ReadStdin();
      OpenCreating();
      reg_.WriteBinaryData(Name, in.data(), in.size());
    } else {
      throw TUsageError{"--type must be binary, string or dword"};
    }
  }

  // The inverse of Dump.
  void SetText(const std::string& Name, bool Encrypt) {
    // Standard input is the indented text that Dump prints, turned back into a stream.
    const TBytes in = ReadStdin();
    TBytes stream = TextToStream(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    // Items and the configuration are held to what the windows store.
    if (settingsKey_) stream = CheckedSettingsStream(Name, stream);
    // The cipher key is chosen from the stream kind before the stream is enciphered, the same
    // choice Dump makes when it deciphers.
    if (Encrypt) EncryptStream(stream, IsComponent(stream) ? ComponentCipherKey : CollectionCipherKey);
    OpenCreating();
    reg_.WriteBinaryData(Name, stream.data(), stream.size());
  }

  void Delete(const std::string& Name) {
    // Reading the value first makes a missing name fail with "Value not found" instead of passing
    // silently.
    Value(Name);
    reg_.DeleteValue(Name);
  }

  // Both go through usefull_ on key_, the whole key tree, not just one value.
  void Export(const std::string& File, bool Encrypt) { usefull_.SaveKeyToFile(key_, File, Encrypt); }
  void Import(const std::string& File, bool Decrypt) { usefull_.LoadKeyFromFile(key_, File, Decrypt); }

  void Dump(const std::string& Name, bool Decrypt) {
    TBytes data = Value(Name).Data;
    if (Decrypt) {
      // Components and collections have keys of their own: take the one
      // whose result starts as its stream must.
      TBytes asComponent = data, asCollection = data;
      DecryptStream(asComponent, ComponentCipherKey);
      DecryptStream(asCollection, CollectionCipherKey);
      if (IsComponent(asComponent)) {
        data = std::move(asComponent);
      } else if (IsCollection(asCollection)) {
        data = std::move(asCollection);
      } else {
        throw Exception("Value " + Name + " does not decipher to a component or collection stream");
      }
    } else if (!IsComponent(data) && !IsCollection(data)) {
      throw Exception("Value " + Name + " is no component or collection stream (enciphered? try --decrypt)");
    }
    const std::string text = StreamToText(data.data(), data.size());
    WriteAll(text.data(), text.size());
  }

private:
  // A component stream begins with the four bytes TPF0.
  static bool IsComponent(const TBytes& Data) { return Data.size() >= 4 && std::memcmp(Data.data(), "TPF0", 4) == 0; }
  // A collection stream begins with the vaCollection value-type byte.
  static bool IsCollection(const TBytes& Data) {
    return !Data.empty() && Data[0] == static_cast<uint8_t>(TValueType::vaCollection);
  }

  std::string Where() const { return std::string(HiveName(hive_)) + "\\" + key_; }

  // The leading backslash makes key_ a path from the hive's root, whatever key was open before.
  void OpenExisting() {
    if (!reg_.OpenKeyReadOnly("\\" + key_)) throw Exception("Key not found: " + Where());
  }
  void OpenCreating() {
    if (!reg_.OpenKey("\\" + key_, true)) throw Exception("Unable to create key: " + Where());
  }
  // Opens the key read-only and throws naming the value, or "(default)" for the unnamed one, and
  // the key when either is missing.
  TRegValue Value(const std::string& Name) {
    OpenExisting();
    std::optional<TRegValue> v = reg_.ReadValue(Name);
    if (!v) throw Exception("Value not found: " + (Name.empty() ? std::string("(default)") : Name) + " in " + Where());
    return std::move(*v);
  }

  TUsefull usefull_;
  TRegistryStore store_;
  TRegistry reg_;
  HKEY hive_ = HKEY_CURRENT_USER;
  std::string key_;
  bool settingsKey_ = true; // no --key given
};

int Run(int argc, char** argv) {
  std::optional<HKEY> hive;
  std::optional<std::string> key, type;
  bool encrypt = false, decrypt = false, text = false;
  std::vector<std::string> args;
  bool optionsEnded = false;
  // Options and positional words may come in any order; the first positional word is the command.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // "--" is dropped and ends the options: every word after it, even one that starts with "--",
    // is positional.
    if (optionsEnded || a == "--") {
      if (optionsEnded) args.push_back(a);
      optionsEnded = true;
      continue;
    }
    // Takes the next word as the option's value and moves i past it; a missing value is a usage
    // error.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw TUsageError{a + " needs a value"};
      return argv[++i];
    };
    // Help returns at once with exit 0, but only options before it have been checked.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--hive") {
      const std::string h = next();
      hive = HiveFromName(h);
      if (!hive) throw TUsageError{"unknown hive " + h + " (HKCU, HKLM or HKCR)"};
    } else if (a == "--key") {
      key = next();
    } else if (a == "--type") {
      type = next();
    } else if (a == "--text") {
      text = true;
    } else if (a == "--encrypt") {
      encrypt = true;
    } else if (a == "--decrypt") {
      decrypt = true;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      throw TUsageError{"unknown option " + a};
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) throw TUsageError{"no command given"};
  const std::string command = args[0];
  // Bounds the number of words after the command; args holds at least the command here, so size()
  // - 1 cannot wrap.
  auto need = [&](size_t min, size_t max) {
    if (args.size() - 1 < min || args.size() - 1 > max) throw TUsageError{"wrong number of arguments for " + command};
  };
  // Every combination of options is checked before the TTool is built, so a usage error never
  // touches the registry.
  if ((encrypt && command != "export" && !(command == "set" && text)) ||
      (decrypt && command != "import" && command != "dump"))
    throw TUsageError{"--encrypt goes with export and set --text, --decrypt with import and dump"};
  if ((type || text) && command != "set") throw TUsageError{"--type and --text go with set"};
  if (type && text) throw TUsageError{"set takes either --type or --text"};

  if (command != "list" && command != "get" && command != "set" && command != "delete" && command != "export" &&
      command != "import" && command != "dump")
    throw TUsageError{"unknown command " + command};

  // The hive and key are only resolved here, after the command line has passed every check.
  TTool tool(hive, key);
  if (command == "list") {
    need(0, 0);
    tool.List();
  } else if (command == "get") {
    need(1, 1);
    tool.Get(args[1]);
  } else if (command == "set") {
    if (text) {
      need(1, 1);
      tool.SetText(args[1], encrypt);
    } else {
      need(1, 2);
      if (!type) throw TUsageError{"set needs --type binary|string|dword, or --text"};
      tool.Set(args[1], *type, args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
  } else if (command == "delete") {
    need(1, 1);
    tool.Delete(args[1]);
  } else if (command == "export") {
    need(1, 1);
    tool.Export(args[1], encrypt);
  } else if (command == "import") {
    need(1, 1);
    tool.Import(args[1], decrypt);
  } else {
    need(1, 1);
    tool.Dump(args[1], decrypt);
  }
  // Output is buffered, so a failed write can show up only at the flush; it then fails with exit
  // 1.
  if (std::fflush(stdout) != 0) throw Exception("Unable to write to standard output");
  return 0;
}

} // namespace

// Exit 2 for usage errors, 1 for any other failure, 0 otherwise.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "tarnwall-reg: %s\nTry 'tarnwall-reg --help'.\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall-reg: %s\n", e.what());
    return 1;
  }
}
