/*
 * Checks the observer machinery and the volume and speed-limit helpers. A subject notifies its
 * observers in attach order. Either side can be destroyed first, and the other is left unattached.
 * A volume notification keeps its own copy of the table. The table fills list rows and keeps the
 * selected row on its caption. The speed-limit helpers derive device names from items and find
 * limits by name.
 */
#include <gtest/gtest.h>

#include <memory>

#include "config/SpeedLimit.h"
#include "manager/SpeedCheck.h"
#include "manager/SubjectObserver.h"
#include "model/MirrorItemList.h"

namespace tarnwall {
namespace {

struct Recorder : TObserver {
  explicit Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  // Each notification is logged as "observer:class name", so the order of calls can be compared.
  void Update(TNotificationContext& n) override { log_.push_back(name_ + ":" + n.ClassName()); }
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(Notifications, ObserversInAttachOrderAndDestructionInEitherOrder) {
  std::vector<std::string> log;
  auto subject = std::make_unique<TSubject>();
  Recorder a(log, "a");
  auto b = std::make_unique<Recorder>(log, "b");
  subject->Attach(&a);
  subject->Attach(b.get());
  // Attaching also records the subject in the observer.
  EXPECT_EQ(a.Subject(), subject.get());
  TCopyManagerNotification n;
  subject->Notify(n);
  EXPECT_EQ(log, (std::vector<std::string>{"a:TCopyManagerNotification", "b:TCopyManagerNotification"}));

  b.reset(); // an observer that dies detaches itself
  // b's destructor removes it from the subject's list, leaving a alone.
  EXPECT_EQ(subject->GetObservers().size(), 1u);
  Recorder stranger(log, "s");
  subject->Detach(&stranger); // not attached: nothing happens
  EXPECT_EQ(subject->GetObservers().size(), 1u);

  subject.reset(); // the subject leaves its observers unattached
  EXPECT_EQ(a.Subject(), nullptr);
  // a's destructor must not touch the freed subject (ASan would see it).
}

TEST(Notifications, ADetachedObserverOutlivesItsFormerSubject) {
  std::vector<std::string> log;
  Recorder observer(log, "o");
  {
    TSubject subject;
    subject.Attach(&observer);
    subject.Detach(&observer);
    EXPECT_EQ(observer.Subject(), nullptr);
  }
  // The observer's destructor runs after the subject is gone (ASan would see
  // a call into the freed subject).
}

TEST(Notifications, VolumeNotificationHoldsItsOwnCopy) {
  std::vector<std::string> log;
  TSubject subject;
  Recorder r(log, "r");
  subject.Attach(&r);
  TVolumeChangeCollection table;
  {
    // The block makes the empty notification end before the table is changed.
    TCopyManagerVolumeChangeNotification empty(table); // an empty table still reaches observers
    subject.Notify(empty);
  }
  table.Add(4, "Docs", "E:\\", "BACKUP1", "<no volume loaded>");
  TCopyManagerVolumeChangeNotification n(table);
  // Clearing the table after construction leaves the notification's copy intact.
  table.Clear();
  ASSERT_EQ(n.VolumeChangeCollection().Count(), 1);
  EXPECT_EQ(n.VolumeChangeCollection().Items(0)->ExpectedVolume, "BACKUP1");
  // Only the empty notification was sent; n was built but never passed to Notify.
  EXPECT_EQ(log.size(), 1u);
}

TEST(Notifications, VolumeRowsKeepTheSelectedCaption) {
  TVolumeChangeCollection table;
  table.Add(1, "Docs", "E:\\", "B1", "<no volume loaded>");
  table.Add(2, "Mail", "F:\\", "B2", "OTHER");
  TListRows view;
  table.AssignToView(view);
  ASSERT_EQ(view.Rows.size(), 2u);
  EXPECT_EQ(view.Rows[1].Caption, "Mail");
  // The row caption is the item name. The sub-items are the expected volume, the drive, then the
  // current volume.
  EXPECT_EQ(view.Rows[1].SubItems, (std::vector<std::string>{"B2", "F:\\", "OTHER"}));
  EXPECT_EQ(view.Selected, -1);
  view.Selected = 1;
  table.Delete(0);
  table.AssignToView(view);
  // The selection follows the caption: "Mail" was at index 1 and is at index 0 after row 0 is
  // deleted.
  EXPECT_EQ(view.Selected, 0); // "Mail" moved up and stays selected
  table.Delete(0);
  table.AssignToView(view);
  // Once the selected caption is gone, the selection goes back to -1.
  EXPECT_EQ(view.Selected, -1);
}

TEST(SpeedLimits, DeviceNamesAndLookups) {
  TMirrorItemList list;
  TMirrorItem& local = *list.Add();
  local.SetDestinationPath("c:\\data\\backup");
  // A local path gives its drive root, upper-cased.
  EXPECT_EQ(DeviceNameFor(local), "C:\\");
  local.SetDestinationPath("\\\\srv\\share\\x");
  EXPECT_EQ(DeviceNameFor(local), "\\\\SRV\\SHARE\\");
  TMirrorItem& ftp = *list.Add();
  ftp.IsFTPItem = true;
  ftp.FTPOptions().ServerAddr = "Ftp.Example.net";
  EXPECT_EQ(DeviceNameFor(ftp), "ftp://Ftp.Example.net");

  TSpeedLimitCollection limits;
  limits.Add()->Name = "c:\\";
  // Only entry 0, the lower-case one, is marked user-defined.
  limits.Items(0)->UsedDefined = true;
  limits.Add()->Name = "C:\\";
  EXPECT_EQ(limits.IndexOfName("C:\\"), 1);
  EXPECT_EQ(limits.FindUserDefined("C:\\"), nullptr); // typed in lower case: never matches a local item
  EXPECT_EQ(limits.FindUserDefined("c:\\"), limits.Items(0));
  EXPECT_EQ(limits.FindByName("D:\\"), nullptr);
  // Half a megabyte per second (524288 bytes) divided by 1024 gives 512 kilobytes per second.
  EXPECT_DOUBLE_EQ(BytesPerSecondIn(1048576.0 / 2, suKilobytes), 256.0 * 2);
}

} // namespace
} // namespace tarnwall
