// The stored form of items and configuration must match streams written by
// an independent implementation of the same format, byte for byte.
#include <gtest/gtest.h>

#include "config/ComponentStream.h"
#include "config/ConfigurationObject.h"
#include "model/MirrorItemList.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Reads one stored stream from tests/data/streams under the source tree named by
// TARNWALL_SOURCE_DIR, so the fixtures are found wherever the test binary runs.
std::string Fixture(const std::string& name) {
  return test::ReadHostFile(std::string(TARNWALL_SOURCE_DIR) + "/tests/data/streams/" + name);
}

// Copies the characters of a string into TBytes one for one, so fixture text and writer output can
// be compared as byte sequences.
TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Writes obj as a single top-level component under the class name cls with an empty component
// name, then takes the bytes the writer has built up.
TBytes Write(const TPersistent& obj, const char* cls) {
  TWriter w;
  w.WriteComponent(obj, cls, "");
  return w.Take();
}

// A load followed by a write must give back the very same bytes: every value in the stream
// survives the round trip, and the writer emits properties in the same order and form as the
// fixture.
TEST(StoredForm, FixturesReloadAndRewriteByteExact) {
  for (const char* name : {"items-empty.bin", "items-two.bin"}) {
    const TBytes stored = Bytes(Fixture(name));
    TMirrorItemList list;
    TReader r(stored);
    r.ReadComponent(list);
    EXPECT_EQ(Write(list, "TMirrorItemList"), stored) << name;
  }
  const TBytes stored = Bytes(Fixture("configuration-new.bin"));
  TConfiguration config;
  TReader r(stored);
  r.ReadComponent(config);
  EXPECT_EQ(Write(config, "TConfiguration"), stored);
}

// Objects built in code, with no load at all, must write the fixture bytes, so a default
// TConfiguration and an empty list already match the stored defaults.
TEST(StoredForm, ObjectsBuiltInCodeWriteTheFixtureBytes) {
  EXPECT_EQ(Write(TConfiguration(), "TConfiguration"), Bytes(Fixture("configuration-new.bin")));
  TMirrorItemList list;
  EXPECT_EQ(Write(list, "TMirrorItemList"), Bytes(Fixture("items-empty.bin")));

  TMirrorItem& docs = *list.Add();
  docs.Name = "Docs";
  TRule* rule = docs.Rules().Add();
  rule->SourceDirectory = "C:\\Data\\Docs\\";
  rule->IncludeSubdirs = true;
  rule->OnFileChange = false;
  rule->RuleItems().Add()->Text = "*.doc";
  TRuleItem* exclude = rule->RuleItems().Add();
  exclude->Operation = TRuleOperation::trtExclude;
  exclude->IfCond = TRuleIf::triPath;
  exclude->Operand = TRuleOperand::troContains;
  exclude->Text = "temp";
  // Called after the rules and their rule items are in place and before the write, so anything it
  // derives from them is part of what the item writes.
  docs.RebuildCommonPrefixes();
  docs.SetDestinationPath("D:\\Backup\\");
  docs.Options().OnDays = DayBit(dtMonday) | DayBit(dtWednesday) | DayBit(dtSunday);
  docs.Options().Forced = true;
  docs.LastExecutionState = stCompleted;
  docs.LastExecuted = 0;
  docs.NextExecution = 46003.375;
  docs.Interval = 12;

  TMirrorItem& site = *list.Add();
  site.Name = "Site";
  TRule* www = site.Rules().Add();
  www->SourceDirectory = "\\\\srv\\www\\";
  www->IncludeSubdirs = false;
  www->OnFileChange = true;
  site.SetDestinationPath("/backup/site/");
  site.Options().CopyType = moctZIP;
  site.LastExecutionState = stWarning;
  site.FTPOptions().ServerAddr = "ftp.example.net";
  site.FTPOptions().UserName = "backup";
  site.FTPOptions().Password = "secret";
  site.FTPOptions().FormatItemID = 2;
  site.FTPOptions().PassiveMode = true;
  site.LastExecuted = 46002.0;
  site.NextExecution = 46003.5;
  site.UseFullPathNames = false;
  site.Compression = 6;
  site.DirectoryReplication = tdtIntelligent;
  site.ThreadPriority = tpLower;
  site.ReplicateEmpty = false;
  site.KeepNOlderBackups = 3;
  site.IsFTPItem = true;

  // Both items are written in the order they were added; any difference in a value, default or
  // property order would change the bytes.
  EXPECT_EQ(Write(list, "TMirrorItemList"), Bytes(Fixture("items-two.bin")));
}

// TLS settings are checked by writing and reading back and by Assign onto an item constructed with
// a null argument, since both paths must carry UseTLS and TLSFingerprint.
TEST(StoredForm, TlsSettingsOfAnFtpItemRoundTrip) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.IsFTPItem = true;
  item.FTPOptions().UseTLS = true;
  item.FTPOptions().TLSFingerprint = "AB:CD:EF";
  const TBytes stored = Write(list, "TMirrorItemList");
  TMirrorItemList back;
  TReader r(stored);
  r.ReadComponent(back);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_TRUE(back.GetCollectionItem(0)->FTPOptions().UseTLS);
  EXPECT_EQ(back.GetCollectionItem(0)->FTPOptions().TLSFingerprint, "AB:CD:EF");
  TMirrorItem copy(nullptr);
  copy.Assign(&item);
  EXPECT_TRUE(copy.FTPOptions().UseTLS);
  EXPECT_EQ(copy.FTPOptions().TLSFingerprint, "AB:CD:EF");
}

// A load must leave defaults in place for values the stream does not carry, and must accept values
// that are only written by an older store.
TEST(StoredForm, LoadingRestoresDefaultsAndAcceptsWriteOnlyValues) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.Name = "X";
  item.SetReplicateFullTree(false);
  item.Options().PreviewOnly = true; // never stored
  const TBytes stored = Write(list, "TMirrorItemList");

  TMirrorItemList back;
  TReader r(stored);
  r.ReadComponent(back);
  ASSERT_EQ(back.Count(), 1);
  const TMirrorItem& b = *back.GetCollectionItem(0);
  EXPECT_EQ(b.DirectoryReplication, tdtIntelligent);
  EXPECT_FALSE(b.Options().PreviewOnly);
  EXPECT_EQ(b.Interval, 24);
  EXPECT_EQ(b.FTPOptions().FormatItemID, -1);
  EXPECT_TRUE(b.Options().RunAfterIfBackupFails);
  EXPECT_EQ(b.Options().OnDays, WorkDays);

  // An older store may still carry ReplicateFullTree: it sets DirectoryReplication.
  TWriter w;
  // The stream is built by hand with one item holding Name and ReplicateFullTree; each
  // WriteListEnd closes one nested level, from the item outward.
  w.WriteSignature();
  w.WriteStr("TMirrorItemList");
  w.WriteStr("");
  w.WritePropName("Collection");
  w.WriteValue(TValueType::vaCollection);
  w.WriteListBegin();
  w.WritePropName("Name");
  w.WriteString("Old");
  w.WritePropName("ReplicateFullTree");
  w.WriteBoolean(false);
  w.WriteListEnd();
  w.WriteListEnd();
  w.WriteListEnd();
  w.WriteListEnd();
  TMirrorItemList old;
  TReader r2(w.Data());
  r2.ReadComponent(old);
  // Even a stored false leaves DirectoryReplication at tdtIntelligent on load.
  EXPECT_EQ(old.GetCollectionItem(0)->DirectoryReplication, tdtIntelligent);

  // IDs are handed out afresh in load order and continue after a reload.
  EXPECT_EQ(old.GetCollectionItem(0)->ID(), 0);
  // Reading the same stream again into the same list puts an item with ID 1 at index 0, so the
  // count does not restart at zero.
  TReader r3(w.Data());
  r3.ReadComponent(old);
  EXPECT_EQ(old.GetCollectionItem(0)->ID(), 1);
}

} // namespace
} // namespace tarnwall
