// The message box of the desktop program: a real QMessageBox on the GUI
// thread. Install it wrapped in platform::TMainThreadMessageBox, so that a
// question from a copy thread waits for the GUI thread's answer:
//
//   TQtMessageBox box;
//   platform::TMainThreadMessageBox marshalled(box, dispatcher);
//   platform::TScopedMessageBox installed(marshalled);
//
// Ask runs on the GUI thread only (EAssertionFailed elsewhere). The box is
// modal to the active window, or to none.
#pragma once

#include <QMessageBox>
#include <functional>

#include "platform/MessageBox.h"

namespace tarnwall::app {

class TQtMessageBox final : public platform::TMessageBox {
public:
  platform::TModalResult Ask(const platform::TMessageRequest& Request) override;

  // Called with each box after it is built and before it runs; tests answer
  // it from here (a timer that clicks a button), the program leaves it empty.
  std::function<void(QMessageBox&)> OnShow;
};

// The request's text with its "\r", "\n" and "\r\n" line breaks as "\n".
QString MessageText(const std::string& Text);

} // namespace tarnwall::app
