// A private D-Bus session bus for as long as the object lives, named by
// DBUS_SESSION_BUS_ADDRESS meanwhile (the previous value is put back). It
// starts nothing on demand: no Secret Service unless StartKeyring runs one.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace tarnwall::test {

class PrivateSessionBus {
public:
  PrivateSessionBus() {
    const std::string config = dir_.WriteFile("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
)");
    std::istringstream out(Run("dbus-daemon --config-file='" + config + "' --fork --print-address=1 --print-pid=1"));
    std::getline(out, address_);
    out >> pid_;
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    // The keyring daemon leaves with its bus.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (old_.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool Up() const { return pid_ > 0 && !address_.empty(); }

  // Runs an unlocked keyring (a fresh one, in a folder of its own) on the bus.
  void StartKeyring() {
    Run("printf x | HOME='" + dir_.Path() + "' XDG_DATA_HOME='" + dir_.Path() +
        "' gnome-keyring-daemon --daemonize --unlock --components=secrets");
    // It is ready once it owns the Secret Service name.
    for (int i = 0; i < 100; ++i) {
      if (Run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
              .find("boolean true") != std::string::npos)
        return;
      ::usleep(50000);
    }
  }

private:
  static std::string Run(const std::string& Command) {
    std::string out;
    if (FILE* p = ::popen(Command.c_str(), "r")) {
      char buffer[512];
      for (std::size_t n; (n = ::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }

  TempDir dir_;
  std::string address_, old_;
  pid_t pid_ = 0;
};

} // namespace tarnwall::test
