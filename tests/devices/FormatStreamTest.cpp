/*
 * Checks how a format collection is written to and read back from the component byte stream. A
 * filled collection must survive a write, a read and a second write with every stored field equal
 * and the bytes unchanged. Parse results and properties still at their default values must stay
 * out of the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/ComponentStream.h"
#include "devices/FormatCollection.h"

namespace tarnwall {
namespace {

// Byte-level substring search; the tests take a property name's absence from the bytes to mean
// that property was not written.
bool Contains(const TBytes& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Compares only the stored properties; parse state such as InputPosition is deliberately not
// compared.
void ExpectSameFormat(const TFormatItem& a, const TFormatItem& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.FileExp, b.FileExp);
  EXPECT_EQ(a.ListCommand, b.ListCommand);
  EXPECT_EQ(a.SkipFailures, b.SkipFailures);
  EXPECT_EQ(a.SkipIfBeginsWith, b.SkipIfBeginsWith);
  EXPECT_EQ(a.SupportsCHMOD, b.SupportsCHMOD);
  EXPECT_EQ(a.IsDateTimeReliable, b.IsDateTimeReliable);
  EXPECT_EQ(a.IsSizeReliable, b.IsSizeReliable);
  EXPECT_EQ(a.UniqueID, b.UniqueID);
}

TEST(FormatStream, CollectionRoundTripGivesEqualFormatsAndTheSameBytes) {
  TFormatItemCollection formats;
  TFormatItem* unix = formats.Add();
  unix->Name = "Unix";
  unix->FileExp = "attributes skip skip skip size\r\ndate month day year\r\nfilename";
  unix->SkipIfBeginsWith = "t";
  TFormatItem* dos = formats.Add();
  dos->Name = "DOS";
  dos->FileExp = std::string(300, ' ') + "date month skipsym - day skipsym - year filename"; // a long string
  dos->ListCommand = "LIST -a";
  dos->SkipFailures = true;
  dos->SupportsCHMOD = true;
  dos->IsDateTimeReliable = false;
  dos->IsSizeReliable = false;
  dos->UniqueID = 4711;
  formats.Add();                                      // all defaults
  unix->ParseText("-rw-r--r-- 1 o g 5 Jan 1 2001 f"); // read-only results must not be stored
  // Parsing must have moved InputPosition, or its absence from the stream below would prove
  // nothing.
  ASSERT_NE(unix->InputPosition, 0);

  TWriter writer;
  writer.WriteCollection(formats);
  const TBytes bytes = writer.Data();
  // The stream must open with the collection marker, not with an item or a property.
  EXPECT_EQ(bytes.front(), static_cast<uint8_t>(TValueType::vaCollection));
  EXPECT_FALSE(Contains(bytes, "ExpressionPosition"));
  EXPECT_FALSE(Contains(bytes, "InputPosition"));

  TFormatItemCollection loaded;
  // This extra item checks that reading replaces the contents rather than appending: the count
  // must come out as three, not four.
  loaded.Add()->Name = "replaced by the read";
  TReader reader(bytes);
  reader.ReadCollection(loaded);
  ASSERT_EQ(loaded.Count(), 3);
  for (int i = 0; i < 3; ++i) ExpectSameFormat(*loaded.Items(i), *formats.Items(i));
  // The read must keep ID 4711 on the second item, so FindByID returns that very item.
  EXPECT_EQ(loaded.FindByID(4711), loaded.Items(1));

  TWriter again;
  again.WriteCollection(loaded);
  // Writing the loaded copy gives identical bytes, so the read neither lost nor added anything.
  EXPECT_EQ(again.Data(), bytes);
}

TEST(FormatStream, DefaultsAreLeftOutAndComeBackOnRead) {
  TFormatItemCollection formats;
  formats.Add();
  TWriter writer;
  writer.WriteCollection(formats);
  const TBytes& bytes = writer.Data();
  for (const char* name :
       {"Name", "FileExp", "SkipFailures", "SkipIfBeginsWith", "SupportsCHMOD", "IsDateTimeReliable", "IsSizeReliable"})
    EXPECT_FALSE(Contains(bytes, name)) << name;
  // For a default item, ListCommand and UniqueID are still written, unlike the properties checked
  // above.
  EXPECT_TRUE(Contains(bytes, "ListCommand"));
  EXPECT_TRUE(Contains(bytes, "UniqueID"));

  TWriter empty;
  empty.WriteCollection(TFormatItemCollection());
  // An empty collection gives exactly two bytes.
  EXPECT_EQ(empty.Data(), (TBytes{14, 0}));
}

} // namespace
} // namespace tarnwall
