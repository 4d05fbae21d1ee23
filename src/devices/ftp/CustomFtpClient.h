// The FTP client as devices and the format editor use it: listings with a
// command of the listing format's choosing, and a connection test.
#pragma once

#include <string>

#include "devices/ftp/FtpClient.h"

namespace tarnwall {

class TCustomFtpClient : public TFtpClient {
public:
  // The command sent instead of "LIST" during DirWithCommand.
  std::string CustomListCommand;

  // Dir with Command in place of "LIST"; every other command passes
  // unchanged. OnCommand is replaced for the listing and, when Async is false,
  // put back afterwards. With Async true the listing runs on a worker thread:
  // the call returns true at once, OnRequestDone reports the end (on that
  // thread), and the client must not be used (except Abort, Busy, State,
  // WaitForRequest) until then; OnCommand then keeps the rewriting handler.
  bool DirWithCommand(const std::string& Command, bool Async);

  // The control connection is open. A connection the server has closed while
  // idle counts as closed (what it sent meanwhile is displayed).
  bool Connected() { return ControlOpen(); }

private:
  TFtpCommandEvent savedOnCommand_;
};

} // namespace tarnwall
