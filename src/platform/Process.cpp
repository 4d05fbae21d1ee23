/*
 * Splits Windows-style command lines into argument vectors, starts a program through posix_spawn
 * and waits for its status, and maps Windows priority classes and thread priorities onto Linux
 * nice values. SetPriorityClass applies one nice value to each thread listed under /proc/self/task
 * and records it in classNice. SetThreadPriority subtracts its offset from that recorded value, or
 * from the process nice value before any class was set.
 */
#include "platform/Process.h"
#include "platform/WinError.h"

#include <cerrno>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnwall::platform {

// Example: prog "x y" a\\\"b yields prog, x y and a\"b; the three backslashes before the last
// quote give one backslash and a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine) {
  std::vector<std::string> args;
  const std::string& s = CommandLine;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return s[k] == ' ' || s[k] == '\t'; };
  while (i < s.size() && blank(i)) ++i;
  // Blank or empty input yields no arguments at all, not one empty program name.
  if (i >= s.size()) return args;

  // The program name: no escapes.
  std::string program;
  if (s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') program += s[i++];
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && !blank(i)) program += s[i++];
  }
  args.push_back(program);

  while (true) {
    while (i < s.size() && blank(i)) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    // An unclosed quote keeps blanks inside the argument up to the end of the line.
    while (i < s.size() && (quoted || !blank(i))) {
      if (s[i] == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += s[i++];
      }
    }
    // Pushed even when empty, which is how a lone "" becomes an empty argument.
    args.push_back(arg);
  }
  return args;
}

ProcessEnd RunAndWait(const std::vector<std::string>& Arguments, const std::string& HostDirectory) {
  ProcessEnd end;
  // No spawn happens for an empty vector or program name; Started stays false.
  if (Arguments.empty() || Arguments[0].empty()) return end;
  std::vector<char*> argv;
  for (const auto& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!HostDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, HostDirectory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Start the child with default signal handling whatever the caller changed.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  bool searchPath = Arguments[0].find('/') == std::string::npos;
  int rc = searchPath ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                      : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return end; // glibc reports a failed exec or chdir here

  int status = 0;
  // EINTR is retried; any other error returns Started false although the child was spawned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return end;
  }
  end.Started = true;
  if (WIFSIGNALED(status)) {
    end.Signalled = true;
    end.Signal = WTERMSIG(status);
  } else {
    end.ExitCode = WEXITSTATUS(status);
  }
  return end;
}

namespace {
// The nice value of the process class last set; unset until then.
std::atomic<int> classNice{100};

// The raw gettid value names one thread, which setpriority with PRIO_PROCESS then adjusts alone on
// Linux.
int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }
} // namespace

bool SetPriorityClass(int PriorityClass) {
  const int nice = PriorityClass == IDLE_PRIORITY_CLASS ? 19 : 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool ok = true;
  int error = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // ESRCH is skipped because a listed thread may exit before it is reached; of other failures
    // only the last errno is kept.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(entry->d_name)), nice) != 0 && errno != ESRCH) {
      ok = false;
      error = errno;
    }
  }
  ::closedir(tasks);
  if (ok)
    classNice = nice;
  else
    errno = error;
  return ok;
}

bool SetThreadPriority(int Priority, bool* NeedsPrivilege) {
  if (NeedsPrivilege != nullptr) *NeedsPrivilege = false;
  // 100 lies outside the nice range -20..19, so it marks no class set. Example: idle class gives
  // base 19, and THREAD_PRIORITY_HIGHEST then gives nice 17.
  int base = classNice.load();
  if (base == 100) {
    errno = 0;
    base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno != 0) return false;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()), base - Priority) == 0) return true;
  if (NeedsPrivilege != nullptr) *NeedsPrivilege = errno == EPERM || errno == EACCES;
  return false;
}

void TrimHeap() { ::malloc_trim(0); }

std::string ExecutablePath() {
  char path[4096];
  // One byte is kept back and the result is sized by n, as readlink writes no terminating NUL.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw EPlatformError("Unable to find the path of the running program", ErrnoToWinError(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

} // namespace tarnwall::platform
