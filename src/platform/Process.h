// Starting programs and waiting for them, from Windows command lines.
// Thread-safe; no shared state.
#pragma once

#include <string>
#include <vector>

namespace tarnwall::platform {

// Splits a command line into arguments as the Windows C runtime does:
//  - blanks (space, tab) separate arguments outside double quotes;
//  - the first argument (the program) ends at the next blank, or, when it
//    starts with a quote, at the next quote; backslashes in it are literal;
//  - in later arguments, 2n backslashes before a quote give n backslashes and
//    the quote opens or closes a quoted part; 2n+1 backslashes before a quote
//    give n backslashes and a literal quote; backslashes not before a quote
//    are literal;
//  - inside a quoted part, "" gives a literal quote and the part stays open
//    (the behaviour of the current runtime);
//  - "" alone is an empty argument.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

// How a started program ended.
struct ProcessEnd {
  bool Started = false;   // false: it could not be started, nothing ran
  bool Signalled = false; // ended by a signal (Signal) rather than an exit (ExitCode)
  int ExitCode = 0;
  int Signal = 0;
};

// Starts Arguments[0] (a host path; a name without '/' is searched on PATH)
// with Arguments as its argument vector, no shell, the caller's environment,
// in HostDirectory (the caller's folder when empty), and waits without limit
// for it to end. Descriptors other than 0-2 are not inherited.
ProcessEnd RunAndWait(const std::vector<std::string>& Arguments, const std::string& HostDirectory);

// Priority classes of the Windows process API, as nice values: the class
// applies to every thread of the process (Linux keeps a nice value per
// thread), threads made later inherit their creator's.
enum : int { NORMAL_PRIORITY_CLASS = 32, IDLE_PRIORITY_CLASS = 64 };
// False (errno kept) when the kernel refused, e.g. lowering the nice value
// without the privilege to.
bool SetPriorityClass(int PriorityClass);
// The calling thread's priority relative to its process class: 0 normal,
// 2 highest (two steps above the class).
enum : int { THREAD_PRIORITY_NORMAL = 0, THREAD_PRIORITY_HIGHEST = 2 };
// NeedsPrivilege, when given, says whether a failure was the kernel refusing
// a priority this user may not take (raising one needs privilege).
bool SetThreadPriority(int Priority, bool* NeedsPrivilege = nullptr);
// The host path of the running program (from /proc/self/exe); raises
// EPlatformError when it cannot be found.
std::string ExecutablePath();

// Gives memory the allocator holds but does not use back to the system.
void TrimHeap();

} // namespace tarnwall::platform
