#include "app/Launcher.h"

#include <QProcess>

namespace tarnwall::app {

namespace {

// Runs "$@" in the background and reports its status when it ends within
// three seconds; after that the shell ends with 0 and the program, in the
// background of a shell without job control, goes on by itself.
const char* const WatchScript = "\"$@\" </dev/null >/dev/null 2>&1 & pid=$!\n"
                                "i=0\n"
                                "while [ $i -lt 30 ]; do\n"
                                "  if ! kill -0 $pid 2>/dev/null; then wait $pid; exit $?; fi\n"
                                "  sleep 0.1; i=$((i+1))\n"
                                "done\n"
                                "exit 0\n";

} // namespace

void LaunchOpener(QObject* Owner, const QStringList& Command, std::function<void(int ExitStatus)> Failed) {
  if (Command.isEmpty()) return;
  auto* process = new QProcess(Owner);
  process->setProgram(QStringLiteral("/bin/sh"));
  process->setArguments(QStringList{QStringLiteral("-c"), QString::fromLatin1(WatchScript), QStringLiteral("sh")} +
                        Command);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, Failed](int Code, QProcess::ExitStatus Status) {
    const int status = Status == QProcess::NormalExit ? Code : 128;
    if (status != 0 && Failed) Failed(status);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, Failed](QProcess::ProcessError Error) {
    if (Error != QProcess::FailedToStart) return; // the others end in finished
    if (Failed) Failed(127);
    process->deleteLater();
  });
  process->start();
}

} // namespace tarnwall::app
