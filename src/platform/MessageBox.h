// Message boxes: one interface for every question and notice the program puts
// to the user (text, caption, buttons, icon, default button -> the answer).
//
// The process-wide current box is headless (standard error, default answers)
// unless one is installed with TScopedMessageBox: the GUI installs a box that
// shows a real dialog on the main thread, tests install a TScriptedMessageBox.
//
// Threads: any thread may ask. A box that shows a window must do so on the
// main thread (the GUI box marshals with the dispatcher's Synchronize); the
// headless and scripted boxes serialise their calls with a lock. Install and
// remove boxes while no other thread asks, and keep an installed box alive.
#pragma once

#include <cstddef>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatcher.h"

namespace tarnwall::platform {

// The answer: which button closed the box (the values of the Windows ids).
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

// The button sets of the Windows message box, in its order.
enum TMessageButtons { mbOK, mbOKCancel, mbAbortRetryIgnore, mbYesNoCancel, mbYesNo, mbRetryCancel };

enum TMessageIcon {
  miNone,
  miError, // the stop sign
  miQuestion,
  miWarning, // the exclamation mark
  miExclamation = miWarning,
  miInformation
};

struct TMessageRequest {
  std::string Text; // lines separated by "\r", "\n" or "\r\n"
  std::string Caption;
  TMessageButtons Buttons = mbOK;
  TMessageIcon Icon = miNone;
  // The button that has the focus; mrNone for the usual one. A box without a
  // user (headless) answers with it.
  TModalResult DefaultButton = mrNone;
};

// The answers a button set offers, in the order of its buttons.
std::vector<TModalResult> ButtonAnswers(TMessageButtons Buttons);
// The answer given when nobody can answer: the request's DefaultButton when
// its buttons offer it, otherwise the cautious one: Cancel if offered, else
// No, else Abort, else OK.
TModalResult DefaultAnswer(const TMessageRequest& Request);
// "OK", "Cancel", "Yes", "No", ... ("None" for mrNone).
const char* ModalResultName(TModalResult Result);

class TMessageBox {
public:
  TMessageBox() = default;
  TMessageBox(const TMessageBox&) = delete;
  TMessageBox& operator=(const TMessageBox&) = delete;
  virtual ~TMessageBox() = default;

  // Shows the box and returns the answer, one of ButtonAnswers(Buttons).
  virtual TModalResult Ask(const TMessageRequest& Request) = 0;

  // The process-wide box (a headless one on standard error unless installed).
  static TMessageBox& Current();
};

// Writes "Caption: Text [Answer]" (each line break of the text a new line) to
// a stream and answers DefaultAnswer().
class THeadlessMessageBox final : public TMessageBox {
public:
  // Out must outlive the box; standard error by default.
  explicit THeadlessMessageBox(std::ostream& Out);
  THeadlessMessageBox();
  TModalResult Ask(const TMessageRequest& Request) override;

private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Answers from a script and records every question, for tests.
//
// A question with no scripted answer left, or whose next scripted answer is
// not one of its buttons (the scripted answer is used up), is answered with
// DefaultAnswer() and counted in Unscripted(): the code under test goes on as
// a headless run would (it may catch exceptions broadly, which would hide a
// throw), and the test fails by checking Unscripted() == 0.
class TScriptedMessageBox final : public TMessageBox {
public:
  struct TQuestion {
    TMessageRequest Request;
    TModalResult Answer = mrNone;
    bool Scripted = false; // false: answered by DefaultAnswer (see above)
    std::thread::id Thread;
  };

  // Queues the answer for the next question.
  void SetNextAnswer(TModalResult Answer);
  TModalResult Ask(const TMessageRequest& Request) override;

  // Every question asked so far, in the order asked.
  std::vector<TQuestion> Questions() const;
  std::size_t Unscripted() const;
  // Scripted answers not used yet.
  std::size_t PendingAnswers() const;
  // Forgets the questions, the unused answers and the count.
  void Clear();

private:
  mutable std::mutex mutex_;
  std::deque<TModalResult> answers_;
  std::vector<TQuestion> questions_;
  std::size_t unscripted_ = 0;
};

// Shows the questions of any thread with another box on the main thread (the
// GUI's dialogs): the asking thread waits in the dispatcher's Synchronize.
// Once the dispatcher has shut down, nobody can be shown the box: the question
// goes to the headless box on standard error and gets its default answer.
// Inner and Dispatcher must outlive the box.
class TMainThreadMessageBox final : public TMessageBox {
public:
  TMainThreadMessageBox(TMessageBox& Inner, TDispatcher& Dispatcher) : inner_(Inner), dispatcher_(Dispatcher) {}
  TModalResult Ask(const TMessageRequest& Request) override;

private:
  TMessageBox& inner_;
  TDispatcher& dispatcher_;
  THeadlessMessageBox fallback_;
};

// Installs a box as the current one for the guard's lifetime and puts the
// previous one back afterwards. Guards nest (LIFO).
class TScopedMessageBox {
public:
  explicit TScopedMessageBox(TMessageBox& Box);
  ~TScopedMessageBox();
  TScopedMessageBox(const TScopedMessageBox&) = delete;
  TScopedMessageBox& operator=(const TScopedMessageBox&) = delete;

private:
  TMessageBox* previous_;
};

// Asks the current box.
TModalResult ShowMessageBox(std::string Text, std::string Caption, TMessageButtons Buttons = mbOK,
                            TMessageIcon Icon = miNone, TModalResult DefaultButton = mrNone);

} // namespace tarnwall::platform
