/*
 * Tests the message-box layer. DefaultAnswer picks the request's default button when it is among
 * the offered buttons, and otherwise the cautious one. THeadlessMessageBox prints each question to
 * a stream and takes that default. TScriptedMessageBox hands out queued answers in order and
 * records every question with its thread. TMainThreadMessageBox passes a worker's question to the
 * thread running the event loop. TScopedMessageBox installs a box, so plain ShowMessageBox calls
 * reach it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/MessageBox.h"

namespace tarnwall::platform {
namespace {

// With mrNone the cautious answer is Cancel when offered, else No, Abort for abort/retry/ignore,
// and OK when OK is the only button. In the last case mrOk is not a Yes/No button, so the table
// expects mrNo.
TEST(MessageBoxTest, DefaultAnswerIsTheOfferedDefaultButtonOrTheCautiousOne) {
  struct TCase {
    TMessageButtons Buttons;
    TModalResult DefaultButton;
    TModalResult Expected;
  };
  const TCase cases[] = {
      {mbOK, mrNone, mrOk},
      {mbOKCancel, mrNone, mrCancel},
      {mbYesNo, mrNone, mrNo},
      {mbYesNoCancel, mrNone, mrCancel},
      {mbRetryCancel, mrNone, mrCancel},
      {mbAbortRetryIgnore, mrNone, mrAbort},
      {mbYesNo, mrYes, mrYes},
      {mbOKCancel, mrOk, mrOk},
      {mbYesNo, mrOk, mrNo}, // not one of its buttons: ignored
  };
  for (const TCase& c : cases) {
    // The request's fields run in this order: text, caption, buttons, icon, default button.
    TMessageRequest request{"text", "caption", c.Buttons, miQuestion, c.DefaultButton};
    EXPECT_EQ(DefaultAnswer(request), c.Expected)
        << "buttons " << c.Buttons << ", default " << ModalResultName(c.DefaultButton);
  }
}

TEST(MessageBoxTest, HeadlessWritesCaptionAndTextAndTakesTheDefault) {
  std::ostringstream out;
  THeadlessMessageBox box(out);
  // No default button is given here, so the cautious mrNo is taken.
  EXPECT_EQ(
      box.Ask({"Are you sure you want to delete the selected item(s) ?", "Confirm deletion", mbYesNo, miQuestion}),
      mrNo);
  EXPECT_EQ(
      box.Ask({"The following rules have errors: \r\rC:\\x - bad\r\nD:\\y - worse", "Error list", mbOK, miExclamation}),
      mrOk);
  // Each line reads "Caption: Text [Answer]". In the text, "\r\r" becomes two newlines and "\r\n"
  // becomes one, so each CR, LF or CRLF ends up as a single "\n".
  EXPECT_EQ(out.str(), "Confirm deletion: Are you sure you want to delete the selected item(s) ? [No]\n"
                       "Error list: The following rules have errors: \n\nC:\\x - bad\nD:\\y - worse [OK]\n");
}

// The third queued answer, mrYes, is no button of mbOKCancel, so that question gets its default
// mrCancel and counts as unscripted. The queue is then empty, so the fourth also falls back, to
// mrOk. That makes 2 unscripted, and PendingAnswers 0 shows the unusable answer was used up
// anyway.
TEST(MessageBoxTest, ScriptedAnswersInOrderAndRecordsEveryQuestion) {
  TScriptedMessageBox box;
  box.SetNextAnswer(mrYes);
  box.SetNextAnswer(mrRetry);
  box.SetNextAnswer(mrYes); // not a button of the third question
  TScopedMessageBox install(box);

  EXPECT_EQ(ShowMessageBox("Stop?", "Confirmation", mbYesNo, miQuestion), mrYes);
  EXPECT_EQ(ShowMessageBox("Running", "Item is running", mbRetryCancel, miExclamation), mrRetry);
  EXPECT_EQ(ShowMessageBox("Leave it?", "Warning! - This could cause problems!", mbOKCancel, miExclamation), mrCancel);
  EXPECT_EQ(ShowMessageBox("Rules OK", "All rules for all items are OK", mbOK, miInformation), mrOk);

  const std::vector<TScriptedMessageBox::TQuestion> asked = box.Questions();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].Request.Text, "Stop?");
  EXPECT_EQ(asked[0].Request.Caption, "Confirmation");
  EXPECT_EQ(asked[0].Request.Buttons, mbYesNo);
  EXPECT_EQ(asked[0].Request.Icon, miQuestion);
  EXPECT_TRUE(asked[0].Scripted);
  // The question was asked with miExclamation, yet the recorded icon compares equal to miWarning.
  EXPECT_EQ(asked[1].Request.Icon, miWarning);
  EXPECT_FALSE(asked[2].Scripted);
  EXPECT_EQ(asked[2].Answer, mrCancel);
  EXPECT_FALSE(asked[3].Scripted);
  EXPECT_EQ(box.Unscripted(), 2u);
  EXPECT_EQ(box.PendingAnswers(), 0u);

  box.Clear();
  EXPECT_TRUE(box.Questions().empty());
  EXPECT_EQ(box.Unscripted(), 0u);
}

TEST(MessageBoxTest, ScriptedRecordsQuestionsFromTwoThreads) {
  TScriptedMessageBox box;
  constexpr int PerThread = 200;
  for (int i = 0; i < 2 * PerThread; ++i) box.SetNextAnswer(mrYes);
  TScopedMessageBox install(box);

  auto ask = [](const std::string& who) {
    for (int i = 0; i < PerThread; ++i) {
      EXPECT_EQ(ShowMessageBox(who + std::to_string(i), "Warning", mbYesNo, miQuestion), mrYes);
    }
  };
  std::thread first(ask, "first ");
  std::thread second(ask, "second ");
  // The ids are read before join, because a joined std::thread reports a default id.
  const std::thread::id firstId = first.get_id(), secondId = second.get_id();
  first.join();
  second.join();

  EXPECT_EQ(box.Unscripted(), 0u);
  int firstNext = 0, secondNext = 0;
  // The two threads may interleave freely, but each thread's own questions must appear in the
  // order it asked them.
  for (const auto& question : box.Questions()) {
    if (question.Thread == firstId) {
      EXPECT_EQ(question.Request.Text, "first " + std::to_string(firstNext++));
    } else {
      EXPECT_EQ(question.Thread, secondId);
      EXPECT_EQ(question.Request.Text, "second " + std::to_string(secondNext++));
    }
  }
  EXPECT_EQ(firstNext, PerThread);
  EXPECT_EQ(secondNext, PerThread);
}

// RunUntil runs the loop on this thread, so the forwarded question is recorded with this thread's
// id. After Shutdown, Ask returns the default without reaching `shown`.
TEST(MessageBoxTest, AWorkersQuestionIsShownOnTheMainThreadUntilShutdown) {
  TEventLoop loop;
  TScriptedMessageBox shown;
  shown.SetNextAnswer(mrYes);
  TMainThreadMessageBox box(shown, loop);

  TModalResult answer = mrNone;
  // `finished` is atomic because the worker sets it while the loop's predicate reads it. `answer`
  // is only read after join.
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    answer = box.Ask({"Thread is currently running - this action will terminate the thread, are you sure ?", "Warning",
                      mbYesNo, miQuestion});
    finished = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_EQ(answer, mrYes);
  ASSERT_EQ(shown.Questions().size(), 1u);
  EXPECT_EQ(shown.Questions()[0].Thread, std::this_thread::get_id());

  // No main thread to show it any more: the default answer, never a hang.
  loop.Shutdown();
  std::thread late([&] { answer = box.Ask({"Still running?", "Thread did not respond", mbYesNo, miQuestion}); });
  late.join();
  EXPECT_EQ(answer, mrNo);
  EXPECT_EQ(shown.Questions().size(), 1u);
}

} // namespace
} // namespace tarnwall::platform
