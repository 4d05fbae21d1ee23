// How a command reaches the resident instance of its program folder, so that
// the items have one writer: the instance listens on a local socket (the
// abstract namespace, named from the user and the folder like the
// instance's own; only processes of the same user are served), takes the
// command's arguments, runs it on its main thread and answers with what it
// prints and its exit status.
//
// The messages are lines of JSON. The command sends {"args": [...]}; for
// `run` it may then send "stop" (Ctrl-C), and the instance sends
// {"progress": [...]} lines until the answer {"status": N, "out": "...",
// "err": "..."}. A command that goes away ends only the reports; its runs
// go on.
//
// Threads: the server listens on a thread of its own and serves each command
// on another; what touches the shell runs on the main thread (posted to the
// current dispatcher). The destructor (main thread) stops and joins them
// all; commands still waiting get no answer. The shell must outlive the
// server.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwall {

class TShell;

class TControlServer {
public:
  // Listens for the commands of Home; raises EPlatformError when the socket
  // cannot be made.
  TControlServer(const std::string& Home, TShell& Shell);
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

private:
  struct TState;
  void Listen();
  std::shared_ptr<TState> state_;
  std::thread listener_;
};

// A connection to Home's resident instance; -1 when none listens.
int ConnectToResident(const std::string& Home);

// Hands Arguments to the instance on Fd (which it closes) and waits for the
// answer: prints what the command prints, and for `run` on a terminal
// (Terminal) a line per item with its progress. Stop, once true, asks the
// instance to stop the runs (in the order named). Returns the command's
// exit status (2 when the instance went away without one).
int HandOver(int Fd, const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err, bool Terminal,
             const std::atomic<bool>& Stop);

} // namespace tarnwall
