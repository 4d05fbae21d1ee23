#include "app/DesktopMain.h"

#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "app/Icons.h"
#include "app/MainForm.h"
#include "app/QtDispatcher.h"
#include "app/QtMessageBox.h"
#include "platform/Display.h"
#include "platform/Home.h"
#include "platform/SingleInstance.h"
#include "shell/cli/ControlChannel.h"

namespace tarnwall::app {

bool DisplayAvailable() {
  for (const char* name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  // Qt ends the process when the X server named does not answer.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  if (platform::XDisplayAnswers(display)) return true;
  std::fprintf(stderr, "tarnwall: no X server answers at DISPLAY=%s; running without windows\n", display);
  return false;
}

int RunDesktop(char* Argv0, const std::vector<std::string>& Arguments, const TDesktopStarted& Started) {
  int argc = 1; // the program's own arguments are not Qt's
  char* argv[] = {Argv0, nullptr};
  TApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwall"));
  // The installed menu entry: the desktop matches the windows to it.
  QApplication::setDesktopFileName(QStringLiteral("com.orvane.tarnwall"));
  QApplication::setQuitOnLastWindowClosed(false); // the tray icon stays
  TQtDispatcher dispatcher;
  platform::TScopedDispatcher installedDispatcher(dispatcher);
  TQtMessageBox box;
  platform::TMainThreadMessageBox marshalled(box, dispatcher);
  platform::TScopedMessageBox installedBox(marshalled);

  TMirrorMainForm* formPtr = nullptr;
  std::unique_ptr<platform::TSingleInstance> instance = platform::TSingleInstance::Acquire(
      platform::TarnwallHome(), Arguments, [&dispatcher, &formPtr](const std::vector<std::string>& Args) {
        // The guard's thread: the window takes it on the GUI thread.
        dispatcher.Post([&formPtr, Args] {
          if (formPtr != nullptr) formPtr->Shell().Wake(Args);
        });
      });
  if (!instance) return 0;

  TCommon common;
  TMirrorMainForm form(common);
  std::shared_ptr<void> startedGuard;
  if (Started)
    startedGuard = Started([&dispatcher](std::function<void()> Task) { dispatcher.Post(std::move(Task)); },
                           [&form] { form.Exit(false); });
  application.OnException = [&form](const std::exception& E) { form.HandleUnhandled(E); };
  if (form.Start(Arguments)) form.show();
  if (!AppPicturesDrawable()) {
    const char* text = "The windows' pictures cannot be drawn: Qt's SVG plugins are missing (Debian package "
                       "qt6-svg-plugins, or libqt6svg6 on Debian 12)";
    std::fprintf(stderr, "tarnwall: %s\n", text);
    form.Shell().Common.Logger.AppendTypedEntry(nullptr, text, TLogMessageType::lmtWarning);
  }
  // `tarnwall items ...` and `tarnwall run` beside the windows come here, so
  // that the items keep one writer.
  std::unique_ptr<TControlServer> commands;
  try {
    commands = std::make_unique<TControlServer>(platform::TarnwallHome(), form.Shell());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall: %s\n", e.what());
  }
  formPtr = &form;
  QApplication::exec();
  commands.reset();
  formPtr = nullptr;
  application.OnException = nullptr;
  startedGuard.reset();
  return form.Shell().ExitStatus();
}

} // namespace tarnwall::app
