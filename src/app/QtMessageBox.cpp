/*
 * Shows a platform message request as a modal QMessageBox on the GUI thread. The request's answers
 * are mapped to Qt's standard buttons and its icon to a box icon. The text's line breaks are made
 * uniform, and the default button is chosen. After the box runs, the clicked button is mapped back
 * to an answer, and DefaultAnswer is used when no answer matches.
 */
#include "app/QtMessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

namespace tarnwall::app {

using namespace platform;

namespace {

// mrNone, and any value not listed, gives NoButton, which adds no usable button.
QMessageBox::StandardButton StandardButton(TModalResult Result) {
  switch (Result) {
  case mrOk:
    return QMessageBox::Ok;
  case mrCancel:
    return QMessageBox::Cancel;
  case mrAbort:
    return QMessageBox::Abort;
  case mrRetry:
    return QMessageBox::Retry;
  case mrIgnore:
    return QMessageBox::Ignore;
  case mrYes:
    return QMessageBox::Yes;
  case mrNo:
    return QMessageBox::No;
  case mrNone:
    break;
  }
  return QMessageBox::NoButton;
}

// miNone, and any value not listed, gives a box with no icon.
QMessageBox::Icon BoxIcon(TMessageIcon Icon) {
  switch (Icon) {
  case miError:
    return QMessageBox::Critical;
  case miQuestion:
    return QMessageBox::Question;
  case miWarning:
    return QMessageBox::Warning;
  case miInformation:
    return QMessageBox::Information;
  case miNone:
    break;
  }
  return QMessageBox::NoIcon;
}

} // namespace

QString MessageText(const std::string& Text) {
  QString text = QString::fromStdString(Text);
  // "\r\n" must be replaced before a lone "\r". In the other order, "a\r\nb" would become "a\n\nb"
  // rather than "a\nb".
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

TModalResult TQtMessageBox::Ask(const TMessageRequest& Request) {
  TDispatcher* dispatcher = TDispatcher::Current();
  // The check applies only when a current dispatcher exists. Without one, nothing is asserted.
  Assert(dispatcher == nullptr || dispatcher->IsMainThread(), "A message box is shown on the main thread only",
         "QtMessageBox");
  const std::vector<TModalResult> answers = ButtonAnswers(Request.Buttons);
  QMessageBox box(BoxIcon(Request.Icon), QString::fromStdString(Request.Caption), MessageText(Request.Text),
                  QMessageBox::NoButton, QApplication::activeWindow());
  for (TModalResult answer : answers) box.addButton(StandardButton(answer));
  // The focus goes where the request says, else to the first button, as the
  // system's box does; Escape answers Cancel (or No) when the set has one.
  const TModalResult focus = Request.DefaultButton != mrNone ? Request.DefaultButton : answers.front();
  // When the chosen answer has no button in the box, no default is set here, and Qt's own choice
  // applies.
  if (QAbstractButton* button = box.button(StandardButton(focus)))
    box.setDefaultButton(qobject_cast<QPushButton*>(button));
  if (OnShow) OnShow(box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // Closing the box without a button, for example with Escape when no Cancel button exists, leaves
  // no clicked button, and the request's default answer is returned.
  if (clicked == nullptr) return DefaultAnswer(Request);
  const QMessageBox::StandardButton pressed = box.standardButton(clicked);
  for (TModalResult answer : answers) {
    if (StandardButton(answer) == pressed) return answer;
  }
  return DefaultAnswer(Request);
}

} // namespace tarnwall::app
