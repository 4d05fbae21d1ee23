/*
 * Routes each message-box question to the box a TScopedMessageBox has installed, or to a headless
 * box writing to standard error when none is installed. DefaultAnswer decides what a box answers
 * with no person present: the requested default if the buttons offer it, else the most cautious
 * answer offered. The headless box prints each question with that answer. The scripted box replays
 * queued answers and records every question. The main-thread box hands the question to a
 * dispatcher and turns to its fallback once the dispatcher has shut down.
 */
#include "platform/MessageBox.h"

#include <algorithm>
#include <atomic>
#include <iostream>

namespace tarnwall::platform {

namespace {

// Null until a TScopedMessageBox installs a box; each scope puts back the pointer it replaced, so
// nested scopes must end in the reverse order they began.
std::atomic<TMessageBox*> currentBox{nullptr};

bool Offers(TMessageButtons Buttons, TModalResult Answer) {
  const std::vector<TModalResult> answers = ButtonAnswers(Buttons);
  return std::find(answers.begin(), answers.end(), Answer) != answers.end();
}

} // namespace

std::vector<TModalResult> ButtonAnswers(TMessageButtons Buttons) {
  switch (Buttons) {
  case mbOK:
    return {mrOk};
  case mbOKCancel:
    return {mrOk, mrCancel};
  case mbAbortRetryIgnore:
    return {mrAbort, mrRetry, mrIgnore};
  case mbYesNoCancel:
    return {mrYes, mrNo, mrCancel};
  case mbYesNo:
    return {mrYes, mrNo};
  case mbRetryCancel:
    return {mrRetry, mrCancel};
  }
  // A value outside the listed button sets gets a single OK, the same as mbOK.
  return {mrOk};
}

TModalResult DefaultAnswer(const TMessageRequest& Request) {
  if (Request.DefaultButton != mrNone && Offers(Request.Buttons, Request.DefaultButton)) return Request.DefaultButton;
  // Example: mbAbortRetryIgnore with no default offers neither Cancel nor No, so the answer is
  // mrAbort; mbYesNo gives mrNo.
  for (TModalResult cautious : {mrCancel, mrNo, mrAbort}) {
    if (Offers(Request.Buttons, cautious)) return cautious;
  }
  return mrOk;
}

const char* ModalResultName(TModalResult Result) {
  switch (Result) {
  case mrNone:
    return "None";
  case mrOk:
    return "OK";
  case mrCancel:
    return "Cancel";
  case mrAbort:
    return "Abort";
  case mrRetry:
    return "Retry";
  case mrIgnore:
    return "Ignore";
  case mrYes:
    return "Yes";
  case mrNo:
    return "No";
  }
  return "None";
}

TMessageBox& TMessageBox::Current() {
  if (TMessageBox* box = currentBox.load(std::memory_order_acquire)) return *box;
  static THeadlessMessageBox headless;
  return headless;
}

THeadlessMessageBox::THeadlessMessageBox(std::ostream& Out) : out_(Out) {}

THeadlessMessageBox::THeadlessMessageBox() : out_(std::cerr) {}

TModalResult THeadlessMessageBox::Ask(const TMessageRequest& Request) {
  const TModalResult answer = DefaultAnswer(Request);
  std::string text;
  text.reserve(Request.Text.size());
  // Both \r\n and a lone \r become a single \n, so each line break prints once.
  for (std::size_t i = 0; i < Request.Text.size(); ++i) {
    const char c = Request.Text[i];
    if (c == '\r') {
      text += '\n';
      if (i + 1 < Request.Text.size() && Request.Text[i + 1] == '\n') ++i;
    } else {
      text += c;
    }
  }
  // The lock covers only the write, so questions from several threads print as whole lines.
  std::lock_guard lock(mutex_);
  out_ << Request.Caption << ": " << text << " [" << ModalResultName(answer) << "]" << std::endl;
  return answer;
}

void TScriptedMessageBox::SetNextAnswer(TModalResult Answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(Answer);
}

TModalResult TScriptedMessageBox::Ask(const TMessageRequest& Request) {
  std::lock_guard lock(mutex_);
  TQuestion question{Request, DefaultAnswer(Request), false, std::this_thread::get_id()};
  if (!answers_.empty()) {
    const TModalResult scripted = answers_.front();
    // The queued answer is used up even when the buttons don't offer it; the question then gets
    // its default answer and counts as unscripted.
    answers_.pop_front();
    if (Offers(Request.Buttons, scripted)) {
      question.Answer = scripted;
      question.Scripted = true;
    }
  }
  if (!question.Scripted) ++unscripted_;
  questions_.push_back(question);
  return question.Answer;
}

std::vector<TScriptedMessageBox::TQuestion> TScriptedMessageBox::Questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::size_t TScriptedMessageBox::Unscripted() const {
  std::lock_guard lock(mutex_);
  return unscripted_;
}

std::size_t TScriptedMessageBox::PendingAnswers() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

void TScriptedMessageBox::Clear() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  questions_.clear();
  unscripted_ = 0;
}

TModalResult TMainThreadMessageBox::Ask(const TMessageRequest& Request) {
  try {
    // If the dispatcher reports shutdown, fallback_ answers the same request instead.
    return dispatcher_.Synchronize([&] { return inner_.Ask(Request); });
  } catch (const EDispatcherShutdown&) {
    return fallback_.Ask(Request);
  }
}

TScopedMessageBox::TScopedMessageBox(TMessageBox& Box)
    : previous_(currentBox.exchange(&Box, std::memory_order_acq_rel)) {}

TScopedMessageBox::~TScopedMessageBox() { currentBox.store(previous_, std::memory_order_release); }

TModalResult ShowMessageBox(std::string Text, std::string Caption, TMessageButtons Buttons, TMessageIcon Icon,
                            TModalResult DefaultButton) {
  return TMessageBox::Current().Ask(TMessageRequest{std::move(Text), std::move(Caption), Buttons, Icon, DefaultButton});
}

} // namespace tarnwall::platform
