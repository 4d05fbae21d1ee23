/*
 * Exercises TMirrorItem and TMirrorItemList. Covers generation folder names, destination
 * normalising, the numeric codes Validate returns in the order it checks them, ZIP name length
 * limits, destination conflicts between items, common source prefixes per root, rule sorting on
 * Assign, what Assign copies, list-level name validation and lookups, and the checks for external
 * programs and rule sources. Each validation test fixes one problem at a time so that the next
 * code in the sequence shows up.
 */
#include <gtest/gtest.h>

#include "model/MirrorItem.h"
#include "model/MirrorItemList.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Adds a rule with the given source and on-file-change flag and returns it so a caller can change
// it further.
TRule* AddRule(TMirrorItem& item, const std::string& source, bool ofc = false) {
  TRule* r = item.Rules().Add();
  r->SourceDirectory = source;
  r->OnFileChange = ofc;
  return r;
}

TEST(MirrorItem, GenerationPaths) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.SetDestinationPath("D:\\Backup\\");
  item.KeepNOlderBackups = 3;
  // With three backups kept, generation 3 gets "-3" before the trailing separator; generations 1
  // and 0 are the destination itself and -1 is the in-progress folder.
  EXPECT_EQ(item.GetGenerationPath(3), "D:\\Backup-3\\");
  EXPECT_EQ(item.GetGenerationPath(1), "D:\\Backup\\");
  EXPECT_EQ(item.GetGenerationPath(0), "D:\\Backup\\");
  EXPECT_EQ(item.GetGenerationPath(-1), "D:\\Backup-in-progress\\");
  item.KeepNOlderBackups = 1;
  // A direct copy that keeps only one backup writes straight into the destination, but a ZIP copy
  // still goes through the in-progress name.
  EXPECT_EQ(item.GetGenerationPath(-1), "D:\\Backup\\"); // direct copy keeping one backup
  item.Options().CopyType = moctZIP;
  EXPECT_EQ(item.GetGenerationPath(-1), "D:\\Backup-in-progress\\");
  item.SetDestinationPath("/site/");
  EXPECT_EQ(item.GetGenerationPath(2), "/site-2\\"); // a local item's separator
  item.IsFTPItem = true;
  EXPECT_EQ(item.GetGenerationPath(2), "/site-2/");
  EXPECT_EQ(item.GetGenerationPath(-1), "/site-in-progress/");
  // FTP items turn backslashes into "/", so "\backup\site" generation 3 becomes "/backup/site-3/".
  item.SetDestinationPath("\\backup\\site");
  EXPECT_EQ(item.GetGenerationPath(3), "/backup/site-3/");
  item.IsFTPItem = false;
  item.SetDestinationPath("");
  EXPECT_EQ(item.GetGenerationPath(1), "");
}

TEST(MirrorItem, DestinationChangeClearsValidationAndNormalises) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.SetDestinationPath("D:/Backup");
  item.DestinationValidated = true;
  // Setting the same path again leaves the validated flag alone; normalising changes the text and
  // so clears it.
  item.SetDestinationPath("D:/Backup");
  EXPECT_TRUE(item.DestinationValidated);
  item.NormalizeDestinationPath();
  EXPECT_EQ(item.DestinationPath(), "D:\\Backup\\");
  EXPECT_FALSE(item.DestinationValidated);
  item.IsFTPItem = true;
  item.SetDestinationPath("backup\\site");
  item.NormalizeDestinationPath();
  // An FTP destination is given a leading and trailing "/" and forward slashes.
  EXPECT_EQ(item.DestinationPath(), "/backup/site/");
}

TEST(MirrorItem, ValidationCodesInOrder) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.Name = "A";
  item.SetDestinationPath("D:\\B\\");
  item.IsFTPItem = true;
  // Validate returns the first failed check's code; each step below fixes one problem to bring out
  // the next code.
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 1);
  item.FTPOptions().FormatItemID = 1;
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 2);
  item.FTPOptions().ServerAddr = "ftp.example.net";
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 3);
  item.FTPOptions().Anonymous = true;
  // Code 4 remains until UseConfigEMAILAsPassword supplies the password.
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 4); // anonymous still needs a password
  item.FTPOptions().UseConfigEMAILAsPassword = true;
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 0);
  item.VolumeNameSpecified = true;
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 12);
  item.VolumeName = "BACKUP1";
  item.Options().CopyType = moctZIP;
  // A ZIP item with TempFolderVal 1 and no folder gives 14, a missing folder 15, and an existing
  // folder passes.
  item.Options().TempFolderVal = 1;
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 14);
  item.Options().TempFolder = "/no/such/folder/anywhere";
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 15);
  test::TempDir tmp;
  item.Options().TempFolder = tmp.Path();
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 0);

  std::string msg;
  item.ValidationMessage(12, msg);
  EXPECT_EQ(msg, "\"Prompt if volume loaded\" is enabled, but no volume name has been specified");
}

// A ZIP item's name must leave room for "-in-progress.zip" (and "-N.zip")
// within the destination's limit for a file name: 255 bytes here and on FTP.
TEST(MirrorItem, ZipItemNameMustFitItsArchiveNames) {
  // 239 name bytes plus "-in-progress.zip" (16 bytes) make 255 and fit; 240 makes 256 and fails
  // with code 16.
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  test::TempDir dst;
  item.SetDestinationPath(dst.Path() + "/");
  item.Options().CopyType = moctZIP;
  for (bool ftp : {false, true}) {
    SCOPED_TRACE(ftp ? "FTP" : "local");
    item.IsFTPItem = ftp;
    if (ftp) {
      item.FTPOptions().FormatItemID = 1;
      item.FTPOptions().ServerAddr = "127.0.0.1";
      item.FTPOptions().UserName = "u";
      item.FTPOptions().Password = "p";
      item.SetDestinationPath("/backup/");
    }
    item.Name = std::string(239, 'n');
    EXPECT_EQ(item.Validate(&list.Collection(), &item), 0);
    item.Name = std::string(240, 'n');
    EXPECT_EQ(item.Validate(&list.Collection(), &item), 16);
    // Switching to a mirror copy drops the length check entirely, so code 16 returns only with
    // ZIP.
    item.Options().CopyType = moctCopy; // a mirror has no archive names
    EXPECT_EQ(item.Validate(&list.Collection(), &item), 0);
    item.Options().CopyType = moctZIP;
  }
  // A destination that is not there yet: the folder above it decides.
  item.IsFTPItem = false;
  // With 240 bytes and a destination that does not exist yet, the limit from the nearest existing
  // parent still gives 16.
  item.SetDestinationPath(dst.Path() + "/not/there/yet/");
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 16);
  item.Name = std::string(239, 'n');
  EXPECT_EQ(item.Validate(&list.Collection(), &item), 0);

  item.Name = std::string(240, 'n');
  std::string msg;
  item.ValidationMessage(16, msg);
  EXPECT_EQ(msg, "The item's name is too long for its ZIP archives: \"" + item.Name + "-in-progress.zip\" or \"" +
                     item.Name +
                     "-2.zip\" would be longer than the destination allows for a file name. Please "
                     "choose a shorter name");
}

// B and C share A's destination ignoring case; the FTP item F has the same text but is never
// listed among the conflicts.
TEST(MirrorItem, DestinationConflictsIgnoreCaseAndNameEveryOtherItem) {
  TMirrorItemList list;
  TMirrorItem& a = *list.Add();
  TMirrorItem& b = *list.Add();
  TMirrorItem& c = *list.Add();
  TMirrorItem& ftp = *list.Add();
  a.Name = "A";
  b.Name = "B";
  c.Name = "C";
  ftp.Name = "F";
  a.SetDestinationPath("D:\\Backup\\");
  b.SetDestinationPath("d:\\BACKUP\\");
  b.Options().CopyType = moctZIP; // the other item's copy type does not matter
  c.SetDestinationPath("D:\\Backup\\");
  ftp.IsFTPItem = true;
  ftp.SetDestinationPath("D:\\Backup\\");
  // A shared destination is only reported once A dumps deleted files (10) or deletes them (11,
  // which wins when both are set).
  EXPECT_EQ(a.Validate(&list.Collection(), &a), 0); // neither lists nor deletes
  a.DumpDeletedFiles = true;
  EXPECT_EQ(a.Validate(&list.Collection(), &a), 10);
  EXPECT_EQ(a.ConflictingItems, "B, C");
  a.DeleteDeletedFiles = true;
  EXPECT_EQ(a.Validate(&list.Collection(), &a), 11);
  std::string msg;
  a.ValidationMessage(11, msg);
  EXPECT_NE(msg.find("\rThe conflicting items are: B, C"), std::string::npos);
  // The second argument is the item to skip, so passing C leaves only B in the list.
  EXPECT_EQ(a.Validate(&list.Collection(), &c), 11); // Exclude is skipped
  EXPECT_EQ(a.ConflictingItems, "B");
  EXPECT_THROW(a.Validate(nullptr, nullptr), EAssertionFailed);
}

// Sources are grouped by root, drive letter or UNC share, ignoring case; the relative source forms
// no group, so there are three groups.
TEST(MirrorItem, CommonPrefixesPerRoot) {
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  AddRule(item, "C:\\Data\\Docs\\Letters\\");
  AddRule(item, "C:\\Data\\Docs\\");
  AddRule(item, "c:\\Data\\Pictures\\");
  AddRule(item, "\\\\srv\\share\\web\\site\\");
  AddRule(item, "D:\\");
  AddRule(item, "relative\\dir\\");
  item.RebuildCommonPrefixes();
  ASSERT_EQ(item.CommonPrefixes().Count(), 3);
  // Both C: rules start with "Data\", which becomes the group's prefix; a group whose only rule is
  // the root itself, or a root with no rules, gives "".
  EXPECT_EQ(item.GetPrefixForGroup("C:\\"), "Data\\");
  EXPECT_EQ(item.GetPrefixForGroup("\\\\SRV\\share\\"), "web\\site\\");
  EXPECT_EQ(item.GetPrefixForGroup("D:\\"), "");
  EXPECT_EQ(item.GetPrefixForGroup("E:\\"), "");
}

TEST(MirrorItem, RulesAreSortedOnAssignAndOfcCounted) {
  TMirrorItemList list;
  TMirrorItem& src = *list.Add();
  AddRule(src, "D:\\b\\", true);
  AddRule(src, "c:\\A\\");
  AddRule(src, "C:\\a\\z\\", true);
  // Two of the three rules watch file changes, so not all rules are OFC; an item with no rules
  // counts as all OFC.
  EXPECT_EQ(src.NumberOfOFCRules(), 2);
  EXPECT_FALSE(src.AllRulesOFC());
  TMirrorItem& copy = *list.Add();
  copy.Assign(&src);
  ASSERT_EQ(copy.Rules().Count(), 3);
  // Assign sorts the copied rules by source ignoring case: c:\A\, C:\a\z\, D:\b\.
  EXPECT_EQ(copy.Rules().Items(0)->SourceDirectory, "c:\\A\\");
  EXPECT_EQ(copy.Rules().Items(1)->SourceDirectory, "C:\\a\\z\\");
  EXPECT_EQ(copy.Rules().Items(2)->SourceDirectory, "D:\\b\\");
  EXPECT_EQ(copy.GetPrefixForGroup("C:\\"), ""); // A\ and a\z\ share nothing case-sensitively
  TMirrorItem& empty = *list.Add();
  EXPECT_TRUE(empty.AllRulesOFC());
}

// Assign copies name, run state, options and FTP options, but not status text,
// ExcludeFromNameCheck or the ID, and marks the target modified.
TEST(MirrorItem, AssignCopiesRunStateButNotStatusOrIdentity) {
  TMirrorItemList list;
  TMirrorItem& a = *list.Add();
  TMirrorItem& b = *list.Add();
  a.Name = "A";
  a.SetRunState(3);
  a.SetStatusText("Copying");
  a.ExcludeFromNameCheck = true;
  a.Options().OnDays = DayBit(dtSunday);
  a.FTPOptions().Port = 2121;
  b.Modified = false;
  b.Assign(&a);
  EXPECT_EQ(b.Name, "A");
  EXPECT_EQ(b.RunState(), 3);
  EXPECT_EQ(b.StatusText(), "");
  EXPECT_FALSE(b.ExcludeFromNameCheck);
  EXPECT_EQ(b.ID(), 1);
  EXPECT_EQ(b.Options().OnDays, DayBit(dtSunday));
  EXPECT_EQ(b.FTPOptions().Port, 2121);
  EXPECT_TRUE(b.Modified);
}

TEST(MirrorItemList, NamesIdsAndLookups) {
  TMirrorItemList list;
  TMirrorItem* a = list.Add();
  a->Name = "Docs";
  TMirrorItem* probe = list.Add();
  // Excluding the probe from the name check keeps it from clashing with itself while its name
  // changes.
  probe->ExcludeFromNameCheck = true;

  struct Case {
    const char* name;
    const char* error; // nullptr: accepted
  } cases[] = {
      {"", "Item must have a name, please specify one"},
      {"DOCS", "Item with this name already exists, please choose another name"},
      {"Docs v1.2", "Not allowed any of these characters [\\ / . * ? \" < > |] in the items name"},
      {"a\\b", "Not allowed any of these characters [\\ / . * ? \" < > |] in the items name"},
      {"why?", "Not allowed any of these characters [\\ / . * ? \" < > |] in the items name"},
      {"Pictures", nullptr},
  };
  for (const auto& c : cases) {
    probe->Name = c.name;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(list.ValidateName(*probe)) << c.name;
    } else {
      try {
        list.ValidateName(*probe);
        ADD_FAILURE() << c.name;
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.error) << c.name;
      }
    }
  }
  probe->ExcludeFromNameCheck = false;
  probe->Name = "Docs";
  // CountByName ignores case and counts both items; FindByName matches exact case and returns the
  // first of them.
  EXPECT_EQ(list.CountByName("docs"), 2);
  EXPECT_EQ(list.FindByName("docs"), nullptr);
  EXPECT_EQ(list.FindByName("Docs"), a);
  // IDs are given in order of adding: Docs got 0 and the probe 1.
  EXPECT_EQ(list.GetItemByID(1), probe);
  try {
    list.GetItemByID(7);
    FAIL();
  } catch (const EMirrorListException& e) {
    EXPECT_EQ(e.Message(), "Unable to find item with ID 7 in collection");
  }
  EXPECT_THROW(list.GetCollectionItem(2), EAssertionFailed);
  list.Delete(a);
  EXPECT_EQ(list.Count(), 1);
  // Deleting does not free IDs: after 0 and 1 the next item gets 2.
  EXPECT_EQ(list.Add()->ID(), 2);
}

} // namespace
} // namespace tarnwall

namespace tarnwall {
namespace {

TEST(MirrorItem, ProgramAndSourceChecksNameTheFirstProblem) {
  test::TempDir tmp;
  const std::string prog = tmp.WriteFile("run.sh", "#!/bin/sh\n");
  // "C:" before the host path lets the checks reach the temp folder; the forward slashes are kept.
  const std::string dir = "C:" + tmp.Path();
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  std::string msg;
  // Empty program fields pass; with both missing, the before program is reported first.
  EXPECT_TRUE(item.CheckExternalPrograms(msg));
  item.Options().AfterProg = "C:\\no\\such\\after";
  item.Options().BeforeProg = "C:\\no\\such\\before";
  EXPECT_FALSE(item.CheckExternalPrograms(msg));
  EXPECT_EQ(msg, "Program to be executed before item begins does not exist");
  item.Options().BeforeProg = prog;
  EXPECT_FALSE(item.CheckExternalPrograms(msg));
  EXPECT_EQ(msg, "Program to be executed after item completes does not exist");
  item.Options().AfterProg = prog;
  EXPECT_TRUE(item.CheckExternalPrograms(msg));

  item.Rules().Add()->SourceDirectory = dir;
  item.Rules().Add()->SourceDirectory = dir + "/gone";
  int index = -1;
  // The check stops at the first missing source, sets index to it and reports it with the "\" it
  // has just appended.
  EXPECT_FALSE(item.CheckRuleSources(index, msg));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(msg, "Source directory \"" + dir + "/gone\\\", does not exist");
  EXPECT_EQ(item.Rules().Items(0)->SourceDirectory, dir + "\\"); // the check terminates the folder
  item.Rules().Delete(1);
  // With only the existing source left the check passes and index reads 0.
  EXPECT_TRUE(item.CheckRuleSources(index, msg));
  EXPECT_EQ(index, 0);
}

} // namespace
} // namespace tarnwall
