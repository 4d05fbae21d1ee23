// Starts a program that opens something for the user (xdg-open on a folder or
// the manual, the ZIP viewer on an archive) and tells when it could not: the
// program is missing, or it ended with a failure status within a few seconds
// (xdg-open's "no application for this" codes). A program that is still
// running then is taken as working and left running: it outlives this
// program (it is started through a shell that lets it go).
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace tarnwall::app {

// Command: the program and its arguments. Failed runs on the GUI thread with
// the program's exit status (127: not found) when it did not open anything;
// nothing is called on success. The watcher is a child of Owner.
void LaunchOpener(QObject* Owner, const QStringList& Command, std::function<void(int ExitStatus)> Failed);

} // namespace tarnwall::app
