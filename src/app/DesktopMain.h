// The program with its windows: the application object, the Qt dispatcher
// and message box, the single-instance guard (a later start hands over and
// this call returns 0), the main window and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwall::app {

// A display to show windows on (or a Qt platform chosen by hand).
bool DisplayAvailable();

// Called on the GUI thread once the main window exists, with Post (carries
// a task to the GUI thread, from any thread) and Close (the orderly close
// without questions, GUI thread only). What it returns is kept until the
// loop has ended (a signal watcher, say).
using TDesktopStarted =
    std::function<std::shared_ptr<void>(std::function<void(std::function<void()>)> Post, std::function<void()> Close)>;

// Runs until the main window's Exit; returns the shell's exit status.
// Argv0 is the program's name (Qt sees no other argument).
int RunDesktop(char* Argv0, const std::vector<std::string>& Arguments, const TDesktopStarted& Started);

} // namespace tarnwall::app
