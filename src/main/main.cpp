// tarnwall: the resident backup program. With the desktop windows built in
// and a display there it shows its main window and tray icon; with
// "--headless", "-check", or no display it runs without windows.
//
// One instance per program folder (TARNWALL_HOME): a later start hands its
// "-force"/"-runitem" arguments to the running one (whose window comes to
// the front) and ends with 0. The instance runs due items on their schedules
// until it is asked to close (its Exit command, SIGTERM, SIGINT) or, with
// "-check", until nothing runs any more.
//
// "--help" and "--version" print and end; an unknown option or a stray word
// prints the usage on standard error and ends with 2, starting nothing.
//
// Exit status: 0 when every run it saw completed, 1 when one completed with
// warnings, 2 when one ended in error, the program could not start or the
// command line was wrong.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Home.h"
#include "platform/SingleInstance.h"
#include "shell/CommandLine.h"
#include "shell/HeadlessView.h"
#include "shell/RestoreCommands.h"
#include "shell/Shell.h"
#include "shell/cli/CommandLineMain.h"
#include "shell/cli/Commands.h"
#include "shell/cli/ControlChannel.h"

#ifdef TARNWALL_HAVE_GUI
#include "app/DesktopMain.h"
#endif

namespace {

using namespace tarnwall;

const char* const kDescription = R"(Runs the backup items of TARNWALL_HOME (default ~/.local/share/tarnwall) on
their schedules until closed (Exit in the window or tray menu), SIGTERM or
SIGINT.
)";

const char* const kFooter = R"(Sub-commands for servers and scripts (each with --help):
       tarnwall items [show|add|edit|remove|enable|disable|rename] ...
       tarnwall run NAME...
       tarnwall status
       tarnwall log [--item NAME] [--since DATE] [--errors]
       tarnwall completion bash

One-shot commands on the backups of item NAME, beside a running instance
(0 nothing to report, 1 conflicts or differences, 2 error):
       tarnwall --list-backups NAME
       tarnwall --restore NAME [--generation N] [--to FOLDER] [--overwrite] [--dry-run] [PATH...]
       tarnwall --verify NAME [--generation N]

Started while another instance runs on the same folder, it hands -force and
-runitem to that one and ends. Without windows, questions go to standard error
and get their default answers. Exit status: 0 every run completed, 1 a run
completed with warnings, 2 a run ended in error, the program could not start,
or the command line was wrong.
)";

// Waits for SIGTERM and SIGINT on a thread of its own (they are blocked in
// every thread) and reports them to the loop.
class TSignalWatcher {
public:
  // Post carries a task to the main thread.
  TSignalWatcher(std::function<void(std::function<void()>)> Post, std::function<void(int)> OnSignal)
      : post_(std::move(Post)), onSignal_(std::move(OnSignal)) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~TSignalWatcher() {
    stop_ = true;
    thread_.join();
  }
  static void BlockSignals() {
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

private:
  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
  }
  void Watch() {
    const sigset_t set = Signals();
    const timespec wait{0, 200 * 1000 * 1000};
    while (!stop_) {
      const int signal = sigtimedwait(&set, nullptr, &wait);
      if (signal > 0) post_([this, signal] { onSignal_(signal); });
    }
  }
  std::function<void(std::function<void()>)> post_;
  std::function<void(int)> onSignal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The resident program without windows. With a Client (a `run` command
// that found no resident instance) the instance runs only what it is asked
// to, runs Client beside it and closes when Client has returned; a signal
// then asks Client to stop its runs (a second one closes). Nothing when
// another instance was there first.
std::optional<int> RunHeadless(const std::vector<std::string>& arguments, const TResidentClient& Client = {}) {
  // Before any thread exists, so that every thread inherits the mask.
  TSignalWatcher::BlockSignals();
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  TShell* shellPtr = nullptr;

  const std::string home = platform::TarnwallHome();
  std::unique_ptr<platform::TSingleInstance> instance =
      platform::TSingleInstance::Acquire(home, arguments, [&loop, &shellPtr](const std::vector<std::string>& Args) {
        // Runs on the guard's thread: the shell takes it on the main thread,
        // once it has started (posted work waits until the loop runs).
        loop.Post([&shellPtr, Args] {
          if (shellPtr != nullptr) shellPtr->Wake(Args);
        });
      });
  if (!instance) return Client ? std::nullopt : std::optional<int>(0); // the running instance has the arguments

  bool closing = false;
  std::function<void(bool)> tryClose;
  THeadlessView view(std::cerr, [&loop, &tryClose] { loop.Post([&tryClose] { tryClose(true); }); });
  TCommon common;
  TShell shell(common, view);
  view.SetShell(shell);
  view.ReportRuns = !Client;
  tryClose = [&](bool Ask) {
    if (closing) return;
    closing = true;
    if (shell.CloseQuery(Ask)) {
      loop.Quit();
    } else {
      closing = false;
    }
  };
  // A signal is no question to the user: the runs are stopped.
  std::atomic<bool> stopClient{false};
  TSignalWatcher signals([&loop](std::function<void()> Task) { loop.Post(std::move(Task)); },
                         [&tryClose, &stopClient, &Client](int) {
                           if (Client && !stopClient.exchange(true)) return;
                           tryClose(false);
                         });

  shell.Startup(arguments);
  shell.Activate(); // no window will be shown: the first activation's steps now
  if (Client) shell.CopyManager->ScheduledRunsPausedUntil = 2958465.0; // the last day there is
  std::unique_ptr<TControlServer> commands;
  try {
    commands = std::make_unique<TControlServer>(home, shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall: %s\n", e.what());
  }
  shellPtr = &shell;
  int clientStatus = 0;
  std::thread client;
  if (Client)
    client = std::thread([&] {
      clientStatus = Client(stopClient);
      loop.Post([&tryClose] { tryClose(false); });
    });
  loop.Run();
  shellPtr = nullptr;
  // First the commands' server: a command it still serves gets no answer,
  // so that the client ends too.
  commands.reset();
  if (client.joinable()) client.join();
  return Client ? clientStatus : shell.ExitStatus();
}

int Run(int argc, char** argv) {
  // The sub-commands for servers and scripts.
  if (const std::vector<std::string> words(argv + 1, argv + argc); IsSubcommand(words))
    return RunSubcommand(words, std::cout, std::cerr,
                         [](const TResidentClient& Client) { return RunHeadless({}, Client); });
  // One-shot commands on the backups: no instance lock, no windows.
  if (auto status = RunRestoreCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr))
    return *status;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  TCommandLine line;
  try {
    line = ParseCommandLine(arguments);
  } catch (const ECommandLineError& e) {
    std::fprintf(stderr, "tarnwall: %s\n\n%s", e.what(), UsageText(kDescription, kFooter).c_str());
    return 2;
  }
  if (line.Has("--help")) {
    std::fputs(UsageText(kDescription, kFooter).c_str(), stdout);
    return 0;
  }
  if (line.Has("--version")) {
    std::printf("tarnwall %s\n", TARNWALL_VERSION);
    return 0;
  }
  // A check run is for cron and timers: nobody looks at windows.
  const bool headless = line.Has("--headless") || line.Has("-check");
#ifdef TARNWALL_HAVE_GUI
  if (!headless && app::DisplayAvailable()) {
    // Before any thread exists, so that every thread inherits the mask.
    TSignalWatcher::BlockSignals();
    return app::RunDesktop(argv[0], arguments, [](auto Post, auto Close) {
      // A signal is no question to the user: the runs are stopped.
      return std::make_shared<TSignalWatcher>(std::move(Post), [Close = std::move(Close)](int) { Close(); });
    });
  }
#endif
  (void)headless;
  return *RunHeadless(arguments);
}

} // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall: %s\n", e.what());
    return 2;
  }
}
