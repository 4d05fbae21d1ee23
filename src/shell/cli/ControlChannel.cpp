/*
 * Carries sub-commands from a command process to the resident instance over a Linux abstract Unix
 * socket named after the instance socket. Each message is newline-terminated JSON. The client
 * sends {"args": [...]}, and the server answers once with status, out and err; for `run` it first
 * streams {"progress": [...]} lines and accepts a "stop" line. On the server, a listener thread
 * accepts connections and one thread serves each, and every access to the shell's items goes
 * through OnMain onto the main thread. ConnectToResident and HandOver are the client side.
 */
#include "shell/cli/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "platform/Dispatcher.h"
#include "platform/SingleInstance.h"
#include "platform/WinError.h"
#include "shell/Shell.h"
#include "shell/cli/Commands.h"
#include "shell/cli/ItemReports.h"
#include "views/HostPaths.h"

namespace tarnwall {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// 1 MiB: once more than this is buffered without a newline, the reader treats the peer as closed.
constexpr std::size_t MaxLine = 1 << 20;

std::string ControlSocketName(const std::string& Home) { return platform::InstanceSocketName(Home) + ".commands"; }

// The zero-initialised sun_path[0] stays 0, so the name lives in the abstract namespace: no file
// is created, and the name disappears with the listening socket. Length covers the leading zero
// and the name, with no terminator.
sockaddr_un Address(const std::string& Name, socklen_t& Length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, Name.data(), std::min(Name.size(), sizeof addr.sun_path - 1));
  Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  return addr;
}

bool SendLine(int Fd, const std::string& Line) {
  const std::string data = Line + "\n";
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop resends
    // whatever a partial send left over.
    const ssize_t n = ::send(Fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Lines from a socket, with what came after the last one kept for the next.
class TLineReader {
public:
  explicit TLineReader(int Fd) : fd_(Fd) {}
  enum class TRead { Line, Nothing, Closed };
  // Waits up to TimeoutMs for a whole line.
  TRead Next(std::string& Line, int TimeoutMs) {
    for (;;) {
      // A buffered line is returned before closed_ is checked, so lines that arrived before the
      // end are still read.
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        Line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return TRead::Line;
      }
      if (closed_) return TRead::Closed;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, TimeoutMs);
      // A signal during poll returns Nothing, which lets callers such as HandOver check their stop
      // flag.
      if (ready < 0 && errno == EINTR) return TRead::Nothing;
      if (ready <= 0) return ready == 0 ? TRead::Nothing : TRead::Closed;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || buffer_.size() > MaxLine) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// The items of the running shell, as the commands change them.
class TShellHost final : public TItemHost {
public:
  explicit TShellHost(TShell& Shell) : shell_(Shell) {}
  TMirrorItemList& Items() override { return shell_.ItemList; }
  const TAppLogger* Log() override { return &shell_.Common.Logger; }
  bool IsRunning(const TMirrorItem& Item) override { return shell_.CopyManager->IsItemRunning(Item.ID()); }
  // A new item gets its handles registered; an edited one is examined again, with the copy-type
  // switch passed on.
  void Changed(TMirrorItem& Item, bool Added, bool CopyTypeChanged) override {
    if (Added)
      shell_.CopyManager->RegisterItemHandles(Item.ID());
    else
      shell_.CopyManager->ItemChanged(Item.ID(), CopyTypeChanged);
  }
  void Removing(TMirrorItem& Item) override { shell_.CopyManager->RemoveItemThread(Item.ID()); }
  void Save() override { shell_.CommandChangedItems(); }

private:
  TShell& shell_;
};

} // namespace

struct TControlServer::TState {
  TState(TShell& S) : Shell(S) {}
  TShell& Shell;
  int ListenFd = -1;
  int StopPipe[2] = {-1, -1};
  // Set by the destructor; waits in OnMain give up once they see it.
  std::atomic<bool> Stopping{false};
  // Main thread only: false once the server is going, so that work posted
  // by a command that no longer waits does nothing.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
  std::mutex Lock;
  struct TClient {
    int Fd;
    std::shared_ptr<std::atomic<bool>> Done;
    std::thread Thread;
  };
  // Changed only on the listener thread, and walked by the destructor only after that thread has
  // joined.
  std::list<TClient> Clients;

  // Runs Fn on the main thread and waits for it; nothing when the server
  // stops meanwhile (or the loop no longer runs posted work).
  template <class F> std::optional<std::invoke_result_t<F&>> OnMain(F Fn) {
    using R = std::invoke_result_t<F&>;
    // Held by shared_ptr so the posted work and this waiting thread share one promise; an
    // exception from Fn reaches the caller through future.get.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    const bool posted = platform::Post([promise, alive = Alive, Fn = std::move(Fn)]() mutable {
      if (!*alive) return;
      try {
        promise->set_value(Fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!posted) return std::nullopt;
    // Polls every 50 ms, so a server that is stopping, whose posted work returns without setting
    // the promise, does not leave this thread waiting forever.
    while (future.wait_for(50ms) != std::future_status::ready)
      if (Stopping) return std::nullopt;
    return future.get();
  }

  void Serve(int Fd);
  void ServeRun(int Fd, TLineReader& Reader, const TCommand& Command);
};

void TControlServer::TState::Serve(int Fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only a peer running as the same user is served; any other connection is closed with no answer.
  if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
  TLineReader reader(Fd);
  std::string line;
  // The request must arrive as one line within 5 s.
  if (reader.Next(line, 5000) != TLineReader::TRead::Line) return;
  std::vector<std::string> arguments;
  try {
    arguments = json::parse(line).at("args").get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return;
  }
  // The words are parsed again here; the sending process has already made the paths absolute.
  const TParsed parsed = ParseCommand(arguments);
  TCommandResult result = parsed.Result;
  if (parsed.Command && parsed.Command->Verb == "run") {
    ServeRun(Fd, reader, *parsed.Command);
    return;
  }
  if (parsed.Command) {
    // RunSubcommand answers these verbs in the command's own process, so when they reach here they
    // fail with status 2.
    if (parsed.Command->Verb == "log" || parsed.Command->Verb == "completion") {
      result = {2, "", "tarnwall: " + parsed.Command->Verb + " runs in the command's own process\n"};
    } else {
      std::optional<TCommandResult> done = OnMain([this, command = *parsed.Command] {
        TShellHost host(Shell);
        // A window that edits items is the other writer.
        if (Shell.View.EditorsOpen() && command.Verb.rfind("items ", 0) == 0 && command.Verb != "items show")
          return TCommandResult{2, "", "tarnwall: item windows are open: close them first\n"};
        return RunItemCommand(command, host);
      });
      // No result means the server is stopping, so the connection closes without an answer.
      if (!done) return;
      result = *done;
    }
  }
  SendLine(Fd, json{{"status", result.Status}, {"out", result.Out}, {"err", result.Err}}.dump());
}

void TControlServer::TState::ServeRun(int Fd, TLineReader& Reader, const TCommand& Command) {
  struct TStarted {
    std::vector<int> Ids;
    std::string Error;
  };
  // Names must match exactly here; one unknown name fails the command before any item is marked
  // Forced.
  std::optional<TStarted> started = OnMain([this, &Command] {
    TStarted s;
    for (const std::string& name : Command.Names) {
      TMirrorItem* item = Shell.ItemList.FindByName(name);
      if (item == nullptr) {
        s.Error = "there is no item named " + name;
        return s;
      }
      s.Ids.push_back(item->ID());
    }
    // Forced is set on every named item before CheckNow asks the copy manager to act.
    for (int id : s.Ids) Shell.ItemList.GetItemByID(id)->Options().Forced = true;
    Shell.CopyManager->CheckNow();
    return s;
  });
  if (!started) return;
  if (!started->Error.empty()) {
    SendLine(Fd, json{{"status", 2}, {"out", ""}, {"err", "tarnwall: " + started->Error + "\n"}}.dump());
    return;
  }
  bool stopAsked = false, stopped = false;
  for (;;) {
    struct TSnapshot {
      json Items = json::array();
      bool AllDone = true;
      int Worst = 0;
      std::string Out, Err;
    };
    // Each pass stops the runs once if "stop" came, then reports every item as waiting (still
    // Forced but not running), running or done.
    std::optional<TSnapshot> snapshot = OnMain([this, &started, &stopAsked, &stopped] {
      TCustomCopyManager& manager = *Shell.CopyManager;
      if (stopAsked && !stopped) {
        stopped = true;
        // In the order named; one that waits for its turn does not start.
        for (int id : started->Ids) {
          TMirrorItem* item = Shell.ItemList.GetItemByID(id);
          if (item != nullptr) item->Options().Forced = false;
          if (manager.IsItemRunning(id)) manager.StopItem(id);
        }
      }
      TSnapshot s;
      for (int id : started->Ids) {
        TMirrorItem* item = Shell.ItemList.GetItemByID(id);
        if (item == nullptr) {
          // An item deleted during the run counts as done, with an error.
          s.Items.push_back({{"name", ""}, {"state", "done"}, {"text", "removed"}, {"result", "error"}});
          s.Worst = 2;
          continue;
        }
        const bool running = manager.IsItemRunning(id);
        const bool waiting = !running && item->Options().Forced;
        const bool done = !running && !waiting;
        s.AllDone = s.AllDone && done;
        const TMirrorItem::TRunProgress progress = item->Progress();
        std::string result = done ? LastResultWord(*item) : std::string();
        // A done item without a known last result counts as an error.
        if (done && result.empty()) result = "error";
        // Before it copies (a program before the run, the scan), what it does.
        const std::string doing = progress.FilesTotal == 0 ? ShownPathsIn(item->StatusText()) : std::string();
        std::string text = waiting ? "waiting" : running ? (doing.empty() ? ProgressLine(progress) : doing) : result;
        s.Items.push_back({{"name", item->Name},
                           {"state", waiting   ? "waiting"
                                     : running ? "running"
                                               : "done"},
                           {"files_done", progress.FilesDone},
                           {"files_total", progress.FilesTotal},
                           {"bytes_done", progress.BytesDone},
                           {"bytes_total", progress.BytesTotal},
                           {"current_file", progress.CurrentFile},
                           {"text", text},
                           {"result", result}});
        if (done) {
          // Example: items that end completed, with warnings and in error give statuses 0, 1 and
          // 2, and the command ends with 2, the worst.
          const int status = result == "completed" ? 0 : result == "warnings" ? 1 : 2;
          s.Worst = std::max(s.Worst, status);
          s.Out += item->Name + ": " + result + "\n";
          if (status == 2)
            s.Err +=
                "tarnwall: " + item->Name + " ended in error (tarnwall log --item '" + item->Name + "' --errors)\n";
        }
      }
      return s;
    });
    if (!snapshot) return;
    if (snapshot->AllDone) {
      SendLine(Fd, json{{"status", snapshot->Worst}, {"out", snapshot->Out}, {"err", snapshot->Err}}.dump());
      return;
    }
    // Progress goes out on every pass; the 250 ms read below paces the passes and picks up "stop".
    if (!SendLine(Fd, json{{"progress", snapshot->Items}}.dump())) return; // the command went away; the runs go on
    std::string line;
    const TLineReader::TRead read = Reader.Next(line, 250);
    if (read == TLineReader::TRead::Line && line == "stop") stopAsked = true;
    // When the client has closed, return and leave the runs going; Nothing, or any other line,
    // just starts the next pass.
    if (read == TLineReader::TRead::Closed) return;
  }
}

TControlServer::TControlServer(const std::string& Home, TShell& Shell) : state_(std::make_shared<TState>(Shell)) {
  const std::string name = ControlSocketName(Home);
  state_->ListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_un addr = Address(name, length);
  // Binding fails when another process already holds the name; any failure closes the socket and
  // throws, with errno mapped to the platform error.
  if (state_->ListenFd < 0 || ::bind(state_->ListenFd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::listen(state_->ListenFd, 8) != 0 || ::pipe2(state_->StopPipe, O_CLOEXEC) != 0) {
    const int err = errno;
    if (state_->ListenFd >= 0) ::close(state_->ListenFd);
    throw platform::EPlatformError("Unable to listen for commands (" + name + "): " + std::strerror(err),
                                   platform::ErrnoToWinError(err));
  }
  // Started last, once every descriptor exists; the thread uses this until the destructor joins
  // it.
  listener_ = std::thread([this] { Listen(); });
}

// The order is: mark the server as going, so posted work and OnMain waits end; wake the listener
// through the pipe and join it; then shut each client socket down to wake its read before joining
// that client's thread.
TControlServer::~TControlServer() {
  *state_->Alive = false;
  state_->Stopping = true;
  char stop = 'x';
  [[maybe_unused]] ssize_t n = ::write(state_->StopPipe[1], &stop, 1);
  listener_.join();
  for (TState::TClient& client : state_->Clients) {
    ::shutdown(client.Fd, SHUT_RDWR);
    client.Thread.join();
    ::close(client.Fd);
  }
  ::close(state_->StopPipe[0]);
  ::close(state_->StopPipe[1]);
  ::close(state_->ListenFd);
}

void TControlServer::Listen() {
  for (;;) {
    pollfd fds[2] = {{state_->ListenFd, POLLIN, 0}, {state_->StopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe wins over a pending connection.
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(state_->ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Commands that have ended leave the list here (the destructor joins the rest).
    for (auto it = state_->Clients.begin(); it != state_->Clients.end();) {
      if (*it->Done) {
        it->Thread.join();
        ::close(it->Fd);
        it = state_->Clients.erase(it);
      } else {
        ++it;
      }
    }
    // The thread sets done once Serve has returned and the write side is shut, which tells a later
    // accept that this entry can be joined and closed.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Each client thread holds its own reference to the state.
    std::shared_ptr<TState> state = state_;
    state_->Clients.push_back({fd, done, std::thread([state, fd, done] {
                                 try {
                                   state->Serve(fd);
                                 } catch (const std::exception&) {
                                   // A command that failed here gets no answer and says so itself.
                                 }
                                 ::shutdown(fd, SHUT_WR);
                                 *done = true;
                               })});
  }
}

// Returns -1 when no instance listens under Home; otherwise the caller owns the connected
// descriptor.
int ConnectToResident(const std::string& Home) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  sockaddr_un addr = Address(ControlSocketName(Home), length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes ownership of Fd and always closes it; the status is 2 unless an answer arrives.
int HandOver(int Fd, const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err, bool Terminal,
             const std::atomic<bool>& Stop) {
  const bool run = !Arguments.empty() && Arguments.front() == "run";
  TLineReader reader(Fd);
  int status = 2;
  bool answered = false, stopSent = false;
  std::size_t drawn = 0;
  if (SendLine(Fd, json{{"args", Arguments}}.dump())) {
    for (;;) {
      // Stop is sent once, as one "stop" line; the 200 ms read timeout rechecks it about five
      // times a second.
      if (Stop && !stopSent) stopSent = SendLine(Fd, "stop");
      std::string line;
      const TLineReader::TRead read = reader.Next(line, 200);
      if (read == TLineReader::TRead::Closed) break;
      if (read == TLineReader::TRead::Nothing) continue;
      json message;
      try {
        message = json::parse(line);
      } catch (const std::exception&) {
        break;
      }
      if (message.contains("progress")) {
        // Progress is drawn only on a terminal; elsewhere the progress lines are skipped.
        if (!Terminal) continue;
        // One line per item, drawn over the last ones.
        if (drawn > 0) Out << "\x1b[" << drawn << "A";
        for (const json& item : message["progress"])
          Out << "\r\x1b[K" << item.value("name", "") << ": " << item.value("text", "") << "\n";
        drawn = message["progress"].size();
        Out.flush();
        continue;
      }
      // Erases the progress block before the final answer is printed.
      if (drawn > 0) Out << "\x1b[" << drawn << "A\x1b[J";
      status = message.value("status", 2);
      // For `run` off a terminal, the per-item summary on stdout is left out; errors and the
      // status still come through.
      if (!run || Terminal) Out << message.value("out", "");
      Err << message.value("err", "");
      answered = true;
      break;
    }
  }
  ::close(Fd);
  if (!answered) Err << "tarnwall: the resident instance ended without an answer\n";
  Out.flush();
  return status;
}

} // namespace tarnwall
