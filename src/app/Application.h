// The desktop program's application object: an exception that a window's
// handler lets escape does not end the program; it goes to OnException (the
// main window's exception notifier) and the event counts as handled.
//
// GUI thread only.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>

namespace tarnwall::app {

class TApplication final : public QApplication {
  Q_OBJECT
public:
  TApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {}
  bool notify(QObject* Receiver, QEvent* Event) override;

  // Unset: the message goes to standard error.
  std::function<void(const std::exception&)> OnException;
};

} // namespace tarnwall::app
