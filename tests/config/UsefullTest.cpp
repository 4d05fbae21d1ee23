/*
 * Exercises the settings store TUsefull through the registry API. The tests cover the block cipher
 * for stored values, components and collections written as binary values with or without
 * encryption, the settings backup file and how it fails, the choice of root hive, the Run entry,
 * form positions and subkey enumeration. TThing is a small component with an enumeration, a string
 * and an owned collection of TRow items, all serialised through its property list. Each fixture
 * test gets its own scoped home.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "config/Usefull.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using namespace platform;

using test::Hex;

using test::FromHex;

// Reads the whole file as raw bytes, with no newline translation.
TBytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixed int underlying type lets static_cast<TMode>(7) hold a value outside the named members
// with defined behaviour.
enum TMode : int { mFast, mSlow }; // fixed type: the test stores an invalid member

class TThing : public TComponent {
public:
  const char* ClassName() const override { return "TThing"; }
  // The property list is built once and shared by every instance. Each entry binds a stored name
  // to a member, with default values of true for Active and mFast for Mode, and Rows is exposed as
  // a collection object.
  const TPropList& Properties() const override {
    static const TPropList props{
        prop::Boolean<TThing>("Active", &TThing::Active, true),
        prop::Enumeration<TThing, TMode>("Mode", &TThing::Mode, {"mFast", "mSlow"}, mFast),
        prop::String<TThing>("Title", &TThing::Title),
        prop::Object<TThing>("Rows", TPropKind::Collection, [](TThing& t) { return &t.Rows; }),
    };
    return props;
  }
  // A collection item with one string property; it takes over the base constructors so that the
  // owned collection can create it.
  class TRow : public TCollectionItem {
  public:
    using TCollectionItem::TCollectionItem;
    const char* ClassName() const override { return "TRow"; }
    const TPropList& Properties() const override {
      static const TPropList props{prop::String<TRow>("Text", &TRow::Text)};
      return props;
    }
    std::string Text;
  };
  bool Active = true;
  TMode Mode = mFast;
  std::string Title;
  // The collection owns its TRow items and is given this component as its owner, with "TRow" as
  // the item class name.
  TOwnedCollection<TRow> Rows{"TRow", this};
};

// --- Cipher ---------------------------------------------------------------

TEST(Cipher, SizesArePaddedToWholeBlocksAndDecipherBack) {
  // The sizes cover empty, exactly one block, a page, a page plus one byte and a size under two
  // blocks. Each ciphertext is rounded up to a multiple of 8, so 13 becomes 16 and 4097 becomes
  // 4104.
  for (size_t n : {size_t{0}, size_t{8}, size_t{4096}, size_t{4097}, size_t{13}}) {
    TBytes data(n);
    // A varying byte pattern, so a first block that came out unchanged would be noticed.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    TBytes c = data;
    EncryptStream(c, ComponentCipherKey);
    EXPECT_EQ(c.size(), (n + 7) / 8 * 8) << n;
    if (n >= 8) {
      EXPECT_NE(Hex(TBytes(c.begin(), c.begin() + 8)), Hex(TBytes(data.begin(), data.begin() + 8)));
    }
    // Deciphering gives back the data followed by zero padding up to the enciphered size, not the
    // original length.
    DecryptStream(c, ComponentCipherKey);
    TBytes padded = data;
    padded.resize(c.size(), 0);
    EXPECT_EQ(c, padded) << n;
  }
  // An empty buffer stays empty under the collection key; no padding block is added.
  EXPECT_EQ(TBytes(), [] {
    TBytes e;
    EncryptStream(e, CollectionCipherKey);
    return e;
  }());
}

// Published variable-key-length vectors for the key lengths the store uses
// (9, 10 and 17 bytes), plus the 16-byte one.
TEST(Cipher, MatchesTheStandardVectorsForEveryKeyLength) {
  const TBytes key = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677");
  const struct {
    size_t length;
    const char* cipher;
  } cases[] = {{9, "15750e7a4f4ec577"}, {10, "122ba70b3ab64ae0"}, {16, "93142887ee3be15c"}, {17, "03429e838ce2d14b"}};
  for (const auto& c : cases) {
    TBytes block = FromHex("fedcba9876543210");
    // Only the first length bytes of the one key are used in each case, so a single key string
    // tests every key length.
    EncryptStream(block, std::string_view(reinterpret_cast<const char*>(key.data()), c.length));
    EXPECT_EQ(Hex(block), c.cipher) << c.length;
  }
}

// The independent command-line cipher agrees on a multi-block stream with a
// short last chunk (it takes 16-byte keys only, zero-padding shorter ones).
TEST(Cipher, AgreesWithTheOpenSslCommand) {
  // The test is skipped, not failed, when no openssl command is present.
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "openssl command not available";
  test::TempDir dir;
  // The fixed seed gives the same random data on every run.
  std::mt19937 rng(7);
  TBytes data(4097);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string key = "0123456789ABCDEF";
  TBytes padded = data;
  // openssl runs with -nopad, so the file is zero-padded to 4104 bytes, the next multiple of 8
  // above 4097, which matches EncryptStream's own padding.
  padded.resize(4104, 0);
  {
    std::ofstream out(dir / "plain", std::ios::binary);
    out.write(reinterpret_cast<const char*>(padded.data()), static_cast<std::streamsize>(padded.size()));
  }
  std::string keyHex = Hex(TBytes(key.begin(), key.end()));
  // The ECB mode of the bf cipher is used, so each 8-byte block is enciphered on its own, as it is
  // in EncryptStream.
  const std::string cmd = "openssl enc -bf-ecb -nopad -K " + keyHex + " -provider legacy -provider default -in " +
                          (dir / "plain") + " -out " + (dir / "cipher") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // EncryptStream pads the 4097 bytes itself, so both outputs are 4104 bytes long.
  EncryptStream(data, key);
  EXPECT_EQ(Hex(data), Hex(ReadFile(dir / "cipher")));
}

// --- Stored objects -----------------------------------------------------------

class UsefullTest : public ::testing::Test {
protected:
  test::ScopedHome home;
};

// Each pass writes the same component. The plain form must match TWriter's bytes exactly, the
// encrypted form must differ from them and fill whole 8-byte blocks, and both must read back.
TEST_F(UsefullTest, ComponentsRoundTripPlainAndEnciphered) {
  TUsefull store;
  TThing a;
  a.Active = false;
  a.Title = "t";
  a.Rows.Add()->Text = "r";
  for (bool encrypt : {false, true}) {
    store.WriteComponent("Configuration", &a, encrypt);
    TBytes stored;
    store.ReadValueToStream("Configuration", stored);
    TWriter w;
    w.WriteComponent(a, "TThing", "");
    if (encrypt) {
      EXPECT_NE(Hex(stored), Hex(w.Data()));
      EXPECT_EQ(stored.size() % 8, 0u);
    } else {
      EXPECT_EQ(Hex(stored), Hex(w.Data()));
    }
    TThing b;
    // The encrypt flag must match the one used for the write; b starts from its defaults, so
    // Active being false shows the value was read.
    store.ReadComponent("Configuration", &b, encrypt);
    EXPECT_FALSE(b.Active);
    EXPECT_EQ(b.Title, "t");
    ASSERT_EQ(b.Rows.Count(), 1);
    EXPECT_EQ(b.Rows.Items(0)->Text, "r");
  }
}

// A wrong key or a wrong encryption setting fails the reader and leaves both
// the object and the stored value as they were.
TEST_F(UsefullTest, WrongKeyFailsWithoutChangingAnything) {
  TUsefull store;
  TThing a;
  a.Title = "secret";
  a.Rows.Add()->Text = "row";
  store.WriteComponent("Items", &a, true);
  store.WriteCollection("FormatItems", &a.Rows, true);
  TBytes before, beforeColl;
  store.ReadValueToStream("Items", before);
  store.ReadValueToStream("FormatItems", beforeColl);

  TThing b;
  b.Title = "mine";
  b.Rows.Add()->Text = "keep";
  // Enciphered data read as plain must throw EReadError for a component, while the collection read
  // is only required to throw an Exception.
  EXPECT_THROW(store.ReadComponent("Items", &b, false), EReadError);
  EXPECT_THROW(store.ReadCollection("FormatItems", &b.Rows, false), Exception);
  store.WriteComponent("Plain", &a, false);
  // The opposite mismatch, plain data read as enciphered, also fails.
  EXPECT_THROW(store.ReadComponent("Plain", &b, true), EReadError);
  // b keeps its own title and single row, which shows a failed read applies nothing.
  EXPECT_EQ(b.Title, "mine");
  ASSERT_EQ(b.Rows.Count(), 1);
  EXPECT_EQ(b.Rows.Items(0)->Text, "keep");

  TBytes after, afterColl;
  store.ReadValueToStream("Items", after);
  store.ReadValueToStream("FormatItems", afterColl);
  // The stored values are compared byte for byte, which shows a failed read never writes back.
  EXPECT_EQ(after, before);
  EXPECT_EQ(afterColl, beforeColl);
}

TEST_F(UsefullTest, CollectionsAndTheirErrors) {
  TUsefull store;
  TThing a;
  store.WriteCollection("ListViewCollection", &a.Rows, false);
  TBytes stored;
  store.ReadValueToStream("ListViewCollection", stored);
  // An empty collection written plain is stored as exactly these two bytes.
  EXPECT_EQ(Hex(stored), "0e00");

  a.Rows.Add()->Text = "x";
  store.WriteCollection("ListViewCollection", &a.Rows, true);
  TThing b;
  store.ReadCollection("ListViewCollection", &b.Rows, true);
  ASSERT_EQ(b.Rows.Count(), 1);
  EXPECT_EQ(b.Rows.Items(0)->Text, "x");

  {
    // The raw registry writes create an empty value and a two-byte value that is not a collection.
    TRegistry reg(store.RootKey());
    reg.OpenKey(store.SoftwareKey(), false);
    reg.WriteBinaryData("Empty", nullptr, 0);
    const uint8_t notColl[] = {1, 0};
    reg.WriteBinaryData("NotColl", notColl, 2);
  }
  store.ReadCollection("Empty", &b.Rows, false); // untouched
  EXPECT_EQ(b.Rows.Count(), 1);
  // An empty value holds no component, so the component reader rejects it even though the
  // collection reader ignores it.
  EXPECT_THROW(store.ReadComponent("Empty", &b, false), EReadError);

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Every call must throw. Assertion failures carry their text in AssertMessage and other errors
  // carry it in Message, so both handlers compare against the same expected string.
  const Case cases[] = {
      {[&] { store.ReadCollection("NotColl", &b.Rows, false); }, "Data in stream is not a collection"},
      {[&] { store.ReadCollection("Missing", &b.Rows, false); }, "Value: Missing, does not exist"},
      {[&] { store.ReadComponent("Missing", &b, false); }, "Value: Missing, does not exist"},
      {[&] { store.WriteCollection("X", nullptr, false); }, "Collection not initialized - cannot write to registry"},
      {[&] { store.ReadCollection("X", nullptr, false); }, "Collection not initialized - cannot write to registry"},
      {[&] { store.WriteComponent("X", nullptr, false); }, "Component not initialized - cannot write to registry"},
      {[&] { store.ReadComponent("X", nullptr, false); }, "Component instance not initialized"},
      {[&] {
         // 7 is not one of the two enumeration names, so the write fails while it serialises Mode.
         b.Mode = static_cast<TMode>(7);
         store.WriteComponent("Bad", &b, false);
       },
       "Error writting component to registry: Value 7 of TThing.Mode is no member of its enumeration"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.AssertMessage(), c.message);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // The failed write leaves no Bad value, and value names are matched without regard to case.
  EXPECT_FALSE(store.ValueExists("Bad"));
  EXPECT_TRUE(store.ValueExists("listviewcollection"));
}

// --- Settings backup file ---------------------------------------------------

void FillTree(TUsefull& store) {
  TRegistry reg(store.RootKey());
  reg.OpenKey(store.SoftwareKey(), true);
  const uint8_t bin[] = {1, 2};
  reg.WriteBinaryData("A", bin, 2);
  TBytes big(300, 0xAB);
  reg.WriteBinaryData(std::string(260, 'n'), big.data(), big.size());
  reg.WriteString("", "default");
  const uint8_t raw[] = {9, 9, 9};
  reg.WriteValue("Odd", 11, raw, 3);
  reg.OpenKey("Sub", true);
  reg.WriteInteger("Left", 5);
  // A backslash path creates both levels, which leaves Empty with no values and no subkeys.
  reg.OpenKey("Deeper\\Empty", true);
}

TEST_F(UsefullTest, BackupFileLayoutIsExact) {
  TUsefull store;
  {
    TRegistry reg(store.RootKey());
    reg.OpenKey(store.SoftwareKey(), true);
    const uint8_t bin[] = {1, 2};
    reg.WriteBinaryData("A", bin, 2);
    reg.OpenKey("Sub", true);
    reg.WriteInteger("Left", 5);
  }
  test::TempDir dir;
  // The tree holds only A and Sub\\Left, so the expected bytes are the whole file.
  store.SaveSettingsToFile(dir / "s.qzs", false);
  EXPECT_EQ(Hex(ReadFile(dir / "s.qzs")), "01"
                                          "060141"
                                          "0203"
                                          "0202"
                                          "0102"
                                          "00"
                                          "01"
                                          "0603537562"
                                          "01"
                                          "06044c656674"
                                          "0204"
                                          "0204"
                                          "05000000"
                                          "00"
                                          "0100"
                                          "00");
}

TEST_F(UsefullTest, BackupFileRoundTripsByteForByteInAFreshHome) {
  test::TempDir dir;
  for (bool encrypt : {false, true}) {
    // Each pass saves from one fresh home and loads into another, so the load starts without the
    // first tree.
    const std::string first = dir / (encrypt ? "enc1" : "plain1"), second = dir / (encrypt ? "enc2" : "plain2");
    {
      test::ScopedHome one;
      TUsefull store;
      FillTree(store);
      store.SaveSettingsToFile(first, encrypt);
    }
    {
      test::ScopedHome two;
      TUsefull store;
      store.LoadSettingsFromFile(first, encrypt);
      TRegistry reg(store.RootKey());
      // Even a subkey with no values or subkeys must survive the round trip.
      ASSERT_TRUE(reg.OpenKey(store.SoftwareKey() + "\\Sub\\Deeper\\Empty", false));
      store.SaveSettingsToFile(second, encrypt);
    }
    // The second save must reproduce the first file exactly, covering value order, names, types
    // and data.
    EXPECT_EQ(ReadFile(first), ReadFile(second)) << encrypt;
  }
  EXPECT_NE(ReadFile(dir / "plain1"), ReadFile(dir / "enc1"));
}

// An import stops at the first element that is not as described: values read
// before it stay set, nothing after it is touched and no value is half written.
TEST_F(UsefullTest, DamagedBackupFileStopsWithoutHalfWrittenValues) {
  TUsefull store;
  {
    TRegistry reg(store.RootKey());
    reg.OpenKey(store.SoftwareKey(), true);
    reg.WriteInteger("A", 1);
    reg.WriteInteger("B", 2);
  }
  test::TempDir dir;
  // A = 7 is complete; B claims 4 bytes and has 2.
  const TBytes file = FromHex("01"
                              "060141"
                              "0204"
                              "0204"
                              "07000000"
                              "060142"
                              "0204"
                              "0204"
                              "0900");
  {
    std::ofstream out(dir / "bad", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  // The load throws after it has set A to 7, and B keeps 2 because its short value is never
  // written.
  EXPECT_THROW(store.LoadSettingsFromFile(dir / "bad", false), EReadError);
  TRegistry reg(store.RootKey());
  reg.OpenKey(store.SoftwareKey(), false);
  EXPECT_EQ(reg.ReadInteger("A"), 7);
  EXPECT_EQ(reg.ReadInteger("B"), 2);

  // Enciphered file restored without deciphering (and the other way round):
  // garbage from the first byte, nothing changes.
  FillTree(store);
  store.SaveSettingsToFile(dir / "enc", true);
  store.SaveSettingsToFile(dir / "plain", false);
  reg.WriteInteger("A", 70);
  reg.CloseKey();
  // A file read with the wrong encryption setting fails before any value changes, so A stays 70.
  EXPECT_THROW(store.LoadSettingsFromFile(dir / "enc", false), Exception);
  EXPECT_THROW(store.LoadSettingsFromFile(dir / "plain", true), Exception);
  reg.OpenKey(store.SoftwareKey(), false);
  EXPECT_EQ(reg.ReadInteger("A"), 70);

  // Every truncation of a good file fails cleanly or imports a prefix.
  const TBytes good = ReadFile(dir / "plain");
  // Every seventh prefix of the file, starting from the empty one, must raise EReadError.
  for (size_t n = 0; n < good.size(); n += 7) {
    std::ofstream(dir / "cut", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(n));
    EXPECT_THROW(store.LoadSettingsFromFile(dir / "cut", false), EReadError) << n;
  }
}

TEST_F(UsefullTest, SaveNeedsTheSettingsKeyAndKeepsAnEarlierFile) {
  TUsefull store;
  test::TempDir dir;
  const std::string file = dir.WriteFile("old.qzs", "earlier backup");
  // With no settings key the save throws ERegistryException, and the existing file of the same
  // name stays as it was.
  try {
    store.SaveSettingsToFile(file, false);
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Unable to find key: SOFTWARE\\ORVANE\\Tarnwall");
  }
  EXPECT_EQ(dir.ReadFile("old.qzs"), "earlier backup");
  // Loading a file that does not exist also throws ERegistryException.
  EXPECT_THROW(store.LoadSettingsFromFile(dir / "missing", false), ERegistryException);
}

TEST_F(UsefullTest, SaveRemovesWhatAKilledSaveLeftBehind) {
  TUsefull store;
  FillTree(store);
  test::TempDir dir;
  // A partial temporary file named after the target and backdated by an hour must be gone after a
  // save, leaving only the target.
  test::Backdate(dir.WriteFile("s.qzs.tarnwall-tmp-4242-0", "partial"), 3600);
  store.SaveSettingsToFile(dir / "s.qzs", true);
  EXPECT_EQ(test::HostListing(dir.Path()), std::vector<std::string>{"s.qzs"});
}

// --- Hive choice, Run entry, windows -----------------------------------------

TEST_F(UsefullTest, HiveComesFromGlobalConfigurationUnderLocalMachine) {
  {
    TUsefull store;
    // A store in a fresh home starts under HKEY_CURRENT_USER with global configuration off.
    EXPECT_EQ(store.RootKey(), HKEY_CURRENT_USER);
    EXPECT_FALSE(store.GlobalConfiguration());
    store.SetGlobalConfiguration(true);
  } // destruction records the choice
  {
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("SOFTWARE\\ORVANE\\Tarnwall", false));
    EXPECT_EQ(reg.ReadInteger("GlobalConfiguration"), 1);
    TRegistry user(HKEY_CURRENT_USER);
    // The flag is written under HKEY_LOCAL_MACHINE only, never into the user hive.
    EXPECT_FALSE(user.KeyExists("SOFTWARE\\ORVANE\\Tarnwall\\GlobalConfiguration"));
  }
  {
    TUsefull store;
    EXPECT_EQ(store.RootKey(), HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(store.GlobalConfiguration());
    store.SetRootKey(HKEY_CURRENT_USER); // as the configuration may do
  }
  // Setting the root key back to HKEY_CURRENT_USER is also recorded when the store is destroyed,
  // so the next store starts there again.
  TUsefull store;
  EXPECT_EQ(store.RootKey(), HKEY_CURRENT_USER);
}

TEST_F(UsefullTest, RunEntryLivesInOneHive) {
  TUsefull store;
  // WriteRunEntry writes to the current root key. RemoveOtherRunEntry deletes the entry from the
  // other hive only when the current hive has one, so the first call removes nothing and the
  // second removes the HKEY_LOCAL_MACHINE entry.
  EXPECT_FALSE(store.RunEntryExists());
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  store.WriteRunEntry(true);
  store.SetRootKey(HKEY_CURRENT_USER);
  store.RemoveOtherRunEntry(); // no entry here: nothing is removed
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(store.RunEntryExists());

  store.SetRootKey(HKEY_CURRENT_USER);
  store.WriteRunEntry(true);
  EXPECT_TRUE(store.RunEntryExists());
  TRegistry reg(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("software\\microsoft\\windows\\currentversion\\run", false));
  // The entry's value is the path of the running executable.
  EXPECT_EQ(reg.ReadString("Tarnwall"), std::filesystem::read_symlink("/proc/self/exe").string());
  store.RemoveOtherRunEntry();
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(store.RunEntryExists());

  store.SetRootKey(HKEY_CURRENT_USER);
  // WriteRunEntry(false) removes the entry, and calling it again with no entry present does not
  // throw.
  store.WriteRunEntry(false);
  EXPECT_FALSE(store.RunEntryExists());
  store.WriteRunEntry(false); // nothing to remove

  // An empty ApplicationName makes WriteRunEntry throw; the name is set again afterwards.
  store.ApplicationName.clear();
  try {
    store.WriteRunEntry(true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Application name not specified, cannot write Run\\ entry to registry");
  }
  store.ApplicationName = "Tarnwall";
}

TEST_F(UsefullTest, FormPositionsAndDefaultValues) {
  TUsefull store;
  TFormPosition untouched{"TActivityForm", 1, 2, 3, 4};
  // With nothing saved yet, restoring leaves the given position as it was.
  store.RestoreFormPosition(untouched);
  EXPECT_EQ(untouched.Left, 1);

  store.SaveFormPosition({"TActivityForm", -10, 20, 640, 480});
  // The form is found by class name without regard to case, and a negative Left is kept.
  TFormPosition back{"tactivityform"};
  store.RestoreFormPosition(back);
  EXPECT_EQ(back.Left, -10);
  EXPECT_EQ(back.Top, 20);
  EXPECT_EQ(back.Width, 640);
  EXPECT_EQ(back.Height, 480);

  {
    TRegistry reg(HKEY_CLASSES_ROOT);
    reg.OpenKey(".qzs", true);
    reg.WriteString("", "Tarnwall.Settings");
  }
  // ReadDefaultValue reads the unnamed value under any root key given to it and matches the key
  // name without regard to case. It throws for a missing key and leaves the store's own root key
  // unchanged.
  EXPECT_EQ(store.ReadDefaultValue(HKEY_CLASSES_ROOT, ".QZS"), "Tarnwall.Settings");
  EXPECT_THROW(store.ReadDefaultValue(HKEY_CLASSES_ROOT, ".none"), ERegistryException);
  EXPECT_EQ(store.RootKey(), HKEY_CURRENT_USER);
  EXPECT_TRUE(store.ValueExists("") == false);
}

TEST_F(UsefullTest, SubKeyInfoEnumeratesAndClosesAtTheEnd) {
  TUsefull store;
  FillTree(store);
  try {
    // Opening a missing key throws from the constructor.
    TSubKeyInfo missing(HKEY_CURRENT_USER, "SOFTWARE\\Nope");
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Error opening key: SOFTWARE\\Nope");
  }
  TSubKeyInfo info(HKEY_CURRENT_USER, store.SoftwareKey());
  std::vector<std::string> values;
  while (info.NextValue() == ERROR_SUCCESS) values.push_back(info.ValueName);
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(info.LastResult, ERROR_NO_MORE_ITEMS);
  // Subkeys are enumerated on their own. Once the last one has been passed the key is closed, and
  // any further call fails an assertion.
  EXPECT_EQ(info.NextSubKey(), ERROR_SUCCESS);
  EXPECT_EQ(info.SubKeyName, "Sub");
  EXPECT_EQ(info.NextSubKey(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(info.IsOpen());
  EXPECT_THROW(info.NextValue(), EAssertionFailed);
}

} // namespace
} // namespace tarnwall
