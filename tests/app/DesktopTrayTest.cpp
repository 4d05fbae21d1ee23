// The program on a real X server (Xvfb), with a system tray (trayer) and
// without one: closing its window never leaves the user without a way back,
// and the way back works every time. Skipped with a message where Xvfb (or,
// for the tray case, trayer) is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

// Last: its macros (None, True, Status, ...) would reach the headers above.
#include <X11/Xlib.h>

namespace tarnwall {
namespace {

using namespace std::chrono_literals;

// How often each case closes the window and brings it back.
constexpr int Cycles = 12;

bool Installed(const char* Program) {
  const std::string path = std::string("/usr/bin/") + Program;
  return ::access(path.c_str(), X_OK) == 0;
}

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return Condition();
}

// A child process, killed and reaped when the object goes.
class TChild {
public:
  TChild() = default;
  TChild(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, int KeepFd = -1) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : Env) ::putenv(const_cast<char*>(e.c_str()));
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (KeepFd < 0) ::dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  TChild(TChild&& Other) noexcept : pid_(Other.pid_) { Other.pid_ = -1; }
  TChild& operator=(TChild&& Other) noexcept {
    std::swap(pid_, Other.pid_);
    return *this;
  }
  ~TChild() { Kill(SIGKILL); }
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when it has not ended within Timeout.
  int Wait(std::chrono::milliseconds Timeout) {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, Timeout)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill(int Signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, Signal);
    if (Signal == SIGKILL) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

class DesktopTrayTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (!Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    if (GetParam() && !Installed("trayer")) GTEST_SKIP() << "trayer is not installed (Debian package trayer)";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // -displayfd: the server picks a free display and writes its number.
    xvfb_ = TChild(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
        fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) GTEST_SKIP() << "Xvfb did not start here";
    display_ = ":" + number;
    x_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(x_, nullptr) << display_;
    // Windows come and go while the tree is walked: a request on one that is
    // gone fails, and that must not end the test program (Xlib's default).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (GetParam()) {
      tray_ = TChild({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                      "--height", "24"},
                     {"DISPLAY=" + display_});
      const Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
      ASSERT_TRUE(WaitUntil([&] { return XGetSelectionOwner(x_, selection) != None; }, 10s)) << "no tray";
    }
  }
  void TearDown() override {
    program_.Kill(SIGKILL);
    tray_.Kill(SIGKILL);
    if (x_ != nullptr) XCloseDisplay(x_);
    xvfb_.Kill(SIGKILL);
  }

  std::vector<std::string> Env() const {
    // No session bus: the tray is the X one or none (no notifier service).
    return {"DISPLAY=" + display_,
            "TARNWALL_HOME=" + home_.Path(),
            "XDG_CONFIG_HOME=" + home_.Path() + "/config",
            "QT_QPA_PLATFORM=xcb",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
            "HOME=" + home_.Path()};
  }
  TChild Start() const { return TChild({TARNWALL_BINARY_DIR "/tarnwall"}, Env()); }

  std::string Property(Window W, const char* Name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(x_, W, XInternAtom(x_, Name, False), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (format == 8) value.assign(reinterpret_cast<char*>(data), count);
      if (format == 32 && count > 0) value = std::to_string(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data != nullptr) XFree(data);
    return value;
  }
  // Every window of the tree below Root.
  void Windows(Window Root, std::vector<Window>& All) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x_, Root, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
      All.push_back(children[i]);
      Windows(children[i], All);
    }
    if (children != nullptr) XFree(children);
  }
  bool Viewable(Window W) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x_, W, &a) != 0 && a.map_state == IsViewable;
  }
  // The program's main window (title "Tarnwall", a top-level window).
  Window MainWindow(pid_t Pid) {
    std::vector<Window> all;
    Windows(DefaultRootWindow(x_), all);
    for (Window w : all)
      if (Property(w, "WM_NAME") == "Tarnwall" && Property(w, "_NET_WM_PID") == std::to_string(Pid)) return w;
    return 0;
  }
  // The program's icon inside the tray: a viewable window of its process
  // whose parent chain leads through the tray's window.
  Window TrayIcon(pid_t Pid, Window Main) {
    std::vector<Window> all;
    Windows(DefaultRootWindow(x_), all);
    for (Window w : all) {
      if (w == Main || Property(w, "_NET_WM_PID") != std::to_string(Pid) || !Viewable(w)) continue;
      XWindowAttributes a{};
      XGetWindowAttributes(x_, w, &a);
      if (a.width <= 64 && a.height <= 64) return w;
    }
    return 0;
  }
  void CloseButton(Window W) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = W;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, W, False, NoEventMask, &e);
    XFlush(x_);
  }
  void Click(Window W) {
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.window = W;
      e.xbutton.root = DefaultRootWindow(x_);
      e.xbutton.x = 4;
      e.xbutton.y = 4;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      e.xbutton.time = CurrentTime;
      XSendEvent(x_, W, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
    XFlush(x_);
  }

  test::TempDir home_;
  TChild xvfb_, tray_, program_;
  std::string display_;
  Display* x_ = nullptr;
};

TEST_P(DesktopTrayTest, ClosingKeepsAWayBackThatAlwaysWorks) {
  const bool tray = GetParam();
  program_ = Start();
  Window main = 0;
  ASSERT_TRUE(WaitUntil([&] { return (main = MainWindow(program_.Pid())) != 0 && Viewable(main); }, 20s));
  Window icon = 0;
  if (tray) {
    ASSERT_TRUE(WaitUntil([&] { return (icon = TrayIcon(program_.Pid(), main)) != 0; }, 10s));
  }

  for (int cycle = 0; cycle < Cycles; ++cycle) {
    CloseButton(main);
    if (tray) {
      ASSERT_TRUE(WaitUntil([&] { return !Viewable(main); }, 5s)) << "cycle " << cycle << ": hidden to the tray";
      Click(icon); // the way back: the tray icon
    } else {
      // No tray: it must not vanish (minimising needs a window manager,
      // which this server has none of; the window stays mapped).
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(Viewable(main)) << "cycle " << cycle << ": the window vanished without a tray";
      TChild second = Start(); // the way back: a second start
      ASSERT_EQ(second.Wait(20s), 0) << "cycle " << cycle;
    }
    ASSERT_TRUE(WaitUntil([&] { return Viewable(main); }, 5s)) << "cycle " << cycle << ": not shown again";
    // Nothing pending hides it again a moment later.
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(Viewable(main)) << "cycle " << cycle << ": hidden again";
  }

  // Closed, then the session ends: the next start has a window or a tray
  // icon that brings it back.
  CloseButton(main);
  std::this_thread::sleep_for(300ms);
  program_.Kill(SIGTERM);
  ASSERT_EQ(program_.Wait(20s), 0);
  program_ = Start();
  if (tray) {
    // Back in the tray, as it was left; the window is made when first shown.
    ASSERT_TRUE(WaitUntil([&] { return (icon = TrayIcon(program_.Pid(), 0)) != 0; }, 20s));
    Click(icon);
  }
  ASSERT_TRUE(WaitUntil([&] { return (main = MainWindow(program_.Pid())) != 0 && Viewable(main); }, 20s))
      << "no window after the restart";
  program_.Kill(SIGTERM);
  EXPECT_EQ(program_.Wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutATray, DesktopTrayTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? std::string("WithTray") : std::string("WithoutTray");
                         });

} // namespace
} // namespace tarnwall
