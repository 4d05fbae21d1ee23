/*
 * Tests the base collection, persistence and exception classes and the date helpers. TNamed is a
 * collection item whose Assign copies Text from another TNamed and otherwise defers to the base
 * class. The collection tests check ID numbering, deletion, clearing and whole-collection Assign.
 * The remaining tests check exception ancestry and date encoding, decoding, weekday and
 * formatting.
 */
#include <gtest/gtest.h>

#include "base/Classes.h"
#include "base/DateTime.h"

namespace tarnwall {
namespace {

class TNamed : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TNamed"; }
  // Copies only from another TNamed; any other source goes to the base Assign, which raises
  // EConvertError.
  void Assign(const TPersistent* Source) override {
    if (const auto* n = dynamic_cast<const TNamed*>(Source)) {
      Text = n->Text;
      return;
    }
    TCollectionItem::Assign(Source);
  }
  std::string Text;
};

TEST(Collection, IdsAscendAndAreNotReusedAfterClear) {
  TOwnedCollection<TNamed> c("TNamed");
  // IDs start at 0 and rise by one per Add.
  EXPECT_EQ(c.Add()->ID(), 0);
  EXPECT_EQ(c.Add()->ID(), 1);
  EXPECT_EQ(c.Add()->ID(), 2);
  c.Delete(1);
  // After deleting index 1 the item with ID 2 moves to index 1: IDs stay with their items while
  // indexes close the gap.
  EXPECT_EQ(c.Items(1)->ID(), 2);
  EXPECT_EQ(c.Items(1)->Index(), 1);
  c.Clear();
  // Clear does not reset the counter, so the next item gets ID 3, not 0.
  EXPECT_EQ(c.Add()->ID(), 3);
  EXPECT_EQ(c.FindItemID(3)->Index(), 0);
  EXPECT_EQ(c.FindItemID(0), nullptr);
}

TEST(Collection, AssignCopiesItemsAndRejectsOtherClasses) {
  TOwnedCollection<TNamed> a("TNamed"), b("TNamed");
  a.Add()->Text = "x";
  a.Add()->Text = "y";
  b.Add()->Text = "old";
  // Assign replaces b's contents, so the old item is gone and exactly two copies remain.
  b.Assign(&a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Items(0)->Text, "x");
  EXPECT_EQ(b.Items(1)->Text, "y");

  TComponent other;
  try {
    a.Items(0)->Assign(&other);
    FAIL() << "assigning a component to an item must fail";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TComponent to a TNamed");
  }
  // An index past the end raises ECollectionError.
  EXPECT_THROW(a.GetItem(5), ECollectionError);
}

TEST(Exceptions, AncestryNamesEveryClassUpToTheRoot) {
  EAssertionFailed a("Mask not intialized", "URuleTypes");
  // Ancestry lists the class itself first, then each parent up to Exception.
  EXPECT_EQ(a.Ancestry(), (std::vector<std::string>{"EAssertionFailed", "Exception"}));
  EXPECT_EQ(a.Module(), "URuleTypes");
  EXPECT_TRUE(a.InheritsFrom("Exception"));
  EXPECT_FALSE(a.InheritsFrom("EConvertError"));
}

TEST(DateTime, EncodeDecodeAndWeekday) {
  // Day 0 is 30 December 1899, and the Unix epoch is day 25569.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  TDateTime t = EncodeDateTime(2026, 12, 11, 23, 59, 59, 999);
  auto d = DecodeDate(t);
  auto tm = DecodeTime(t);
  EXPECT_EQ(d.Year, 2026);
  EXPECT_EQ(d.Month, 12);
  EXPECT_EQ(d.Day, 11);
  EXPECT_EQ(tm.Hour, 23);
  EXPECT_EQ(tm.MSec, 999);
  // Days are numbered from Sunday as 1, so Friday 11 December is 6 and Sunday 13 December is 1.
  EXPECT_EQ(DayOfWeek(t), 6); // a Friday
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 13)), 1);
  EXPECT_EQ(FormatDateTimeC(EncodeDate(2000, 2, 29)), "2000-02-29");
  EXPECT_EQ(FormatDateTimeC(EncodeDateTime(2000, 2, 29, 7, 5, 3)), "2000-02-29 07:05:03");
  // 2001 is not a leap year, so 29 February is rejected.
  EXPECT_THROW(EncodeDate(2001, 2, 29), EConvertError);
}

} // namespace
} // namespace tarnwall
