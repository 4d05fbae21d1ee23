/*
 * Tests the volume prompt's state: a caption and list rows taken from a copy of a table of pending
 * volume changes, closing on an empty table, and a countdown that starts at VolumePromptCountdown
 * and starts again on OK or on a new table.
 */
#include <gtest/gtest.h>

#include "views/VolumePrompt.h"

namespace tarnwall {
namespace {

// Not copyable: handed out by pointer.
std::unique_ptr<TVolumeChangeCollection> MakeTable(int Rows) {
  // Rows are numbered from 1, each with caption "Item i", path /media/usbi/, volume BACKUPi and a
  // current volume of "<no volume loaded>"; Rows of 0 gives an empty table.
  auto table = std::make_unique<TVolumeChangeCollection>();
  for (int i = 1; i <= Rows; ++i)
    table->Add(i, "Item " + std::to_string(i), "/media/usb" + std::to_string(i) + "/", "BACKUP" + std::to_string(i),
               "<no volume loaded>");
  return table;
}

TEST(VolumePrompt, CaptionAndRowsFollowTheTable) {
  TVolumePromptState state;
  EXPECT_TRUE(state.SetPending(*MakeTable(1)));
  EXPECT_EQ(state.Caption(), "Correct volume not loaded");
  EXPECT_TRUE(state.SetPending(*MakeTable(2)));
  EXPECT_EQ(state.Caption(), "Correct volumes not loaded");
  const TListRows rows = state.Rows();
  ASSERT_EQ(rows.Rows.size(), 2u);
  EXPECT_EQ(rows.Rows[1].Caption, "Item 2");
  // Sub-items come in the order volume, path, current volume, which is not the order Add takes
  // them in (path before volume).
  EXPECT_EQ(rows.Rows[1].SubItems, (std::vector<std::string>{"BACKUP2", "/media/usb2/", "<no volume loaded>"}));
  // One column for the caption plus one per sub-item.
  EXPECT_EQ(VolumePromptColumns().size(), rows.Rows[1].SubItems.size() + 1);
}

TEST(VolumePrompt, AnEmptyTableClosesThePrompt) {
  TVolumePromptState state;
  state.SetPending(*MakeTable(2));
  EXPECT_FALSE(state.SetPending(*MakeTable(0)));
  EXPECT_EQ(state.PendingCount(), 0);
}

TEST(VolumePrompt, TheTableIsCopied) {
  TVolumePromptState state;
  {
    // The table is destroyed at the end of this block, so rows still read afterwards show that
    // SetPending kept its own copy.
    std::unique_ptr<TVolumeChangeCollection> table = MakeTable(1);
    state.SetPending(*table);
  }
  EXPECT_EQ(state.Rows().Rows.at(0).Caption, "Item 1");
}

TEST(VolumePrompt, TheCountdownRunsOutOnTheThirtyFirstTickShowingEachCount) {
  TVolumePromptState state;
  state.SetPending(*MakeTable(1));
  EXPECT_EQ(state.CancelCaption(), "&Cancel <30>");
  for (int shown = 30; shown >= 1; --shown) {
    // The first tick still shows 30: ticks 1 to 30 show 30 down to 1, and only tick 31 shows 0 and
    // reports that the time ran out.
    ASSERT_FALSE(state.Tick()) << shown;
    EXPECT_EQ(state.CancelCaption(), "&Cancel <" + std::to_string(shown) + ">");
  }
  EXPECT_TRUE(state.Tick());
  EXPECT_EQ(state.CancelCaption(), "&Cancel <0>");
}

TEST(VolumePrompt, OkOrANewTableStartsTheCountdownAgain) {
  for (bool byTable : {false, true}) {
    TVolumePromptState state;
    state.SetPending(*MakeTable(1));
    // 25 ticks leave the countdown part way down.
    for (int i = 0; i < 25; ++i) state.Tick();
    if (byTable)
      state.SetPending(*MakeTable(2));
    else
      state.Restart();
    EXPECT_EQ(state.Count(), VolumePromptCountdown);
    // The tick that returns true is counted as well, so a full countdown after a restart takes
    // VolumePromptCountdown + 1 ticks (31 for 30), the same as from a fresh start.
    int ticks = 1;
    while (!state.Tick()) ++ticks;
    EXPECT_EQ(ticks, VolumePromptCountdown + 1) << byTable;
  }
}

} // namespace
} // namespace tarnwall
