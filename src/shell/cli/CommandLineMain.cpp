/*
 * Runs one parsed sub-command where the items have a single writer. `log` and `completion` run
 * here. Item reports use a resident instance when one answers, and otherwise read the store
 * without the lock. Other verbs either take the instance lock and run here, or hand the arguments,
 * made absolute, to the resident instance over its command socket. `run` without a resident makes
 * this process the resident through RunResident and hands the command to itself once it listens.
 * Each miss, an instance that is starting or ending, is retried every 100 ms for up to 10 s.
 */
#include "shell/cli/CommandLineMain.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/Home.h"
#include "shell/cli/Commands.h"
#include "shell/cli/ControlChannel.h"
#include "shell/cli/StoreHost.h"

namespace tarnwall {

namespace {

// Set by the first Ctrl-C during `run`; passed to HandOver as the stop flag when another resident
// serves the run.
std::atomic<bool> interrupted{false};

void OnInterrupt(int) {
  interrupted = true;
  // The next Ctrl-C ends the command at once.
  ::signal(SIGINT, SIG_DFL);
}

int Print(const TCommandResult& Result, std::ostream& Out, std::ostream& Err) {
  Out << Result.Out;
  Err << Result.Err;
  Out.flush();
  return Result.Status;
}

} // namespace

int RunSubcommand(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err,
                  const TRunResident& RunResident) {
  const TParsed parsed = ParseCommand(Arguments);
  if (!parsed.Command) return Print(parsed.Result, Out, Err);
  const TCommand& command = *parsed.Command;
  if (command.Verb == "completion") {
    if (command.Names.front() != "bash") return Print({2, "", "tarnwall: completion: only bash is known\n"}, Out, Err);
    return Print({0, BashCompletion(), ""}, Out, Err);
  }
  if (command.Verb == "log") return Print(RunLogCommand(command), Out, Err);

  const std::vector<std::string> arguments = WithAbsolutePaths(Arguments);
  const std::string home = platform::TarnwallHome();
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  const bool run = command.Verb == "run";
  // Only `run` has something to stop; other verbs keep the default Ctrl-C behaviour.
  if (run) ::signal(SIGINT, OnInterrupt);
  // With the 100 ms pause at the end of the loop, this allows about 100 attempts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reports need no lock: beside no resident instance they read the store as it is.
  const bool report = command.Verb == "items" || command.Verb == "items show" || command.Verb == "status";
  for (;;) {
    if (report) {
      if (const int fd = ConnectToResident(home); fd >= 0)
        return HandOver(fd, arguments, Out, Err, terminal, interrupted);
      platform::TEventLoop loop;
      platform::TScopedDispatcher dispatcher(loop);
      TStoreHost host(home, false);
      host.Load();
      return Print(RunItemCommand(command, host), Out, Err);
    }
    {
      TStoreHost host(home, true);
      // The lock is held and the verb is not `run`: no resident exists, so the command works on
      // the store itself.
      if (host.Locked() && !run) {
        platform::TEventLoop loop; // the drive table and the store expect a main thread
        platform::TScopedDispatcher dispatcher(loop);
        host.Load();
        return Print(RunItemCommand(command, host), Out, Err);
      }
      if (host.Locked()) {
        // Let go of the lock: the resident instance takes it.
      } else if (const int fd = ConnectToResident(home); fd >= 0) {
        return HandOver(fd, arguments, Out, Err, terminal, interrupted);
      }
    }
    if (run) {
      // The client tries every 20 ms, about 500 times in 10 s, to reach the new instance's command
      // socket.
      const std::optional<int> status = RunResident([&](const std::atomic<bool>& Stop) {
        const auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < listening) {
          if (const int fd = ConnectToResident(home); fd >= 0) return HandOver(fd, arguments, Out, Err, terminal, Stop);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Err << "tarnwall: the instance started for the run does not take commands\n";
        return 2;
      });
      // nullopt means another instance won the start, so the next pass of the loop hands the
      // command over to it.
      if (status) return *status;
    }
    // An instance is starting (not listening yet) or ending: once more.
    if (std::chrono::steady_clock::now() > deadline)
      return Print({2, "", "tarnwall: the running instance of " + home + " does not answer\n"}, Out, Err);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace tarnwall
