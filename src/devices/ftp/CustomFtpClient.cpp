/*
 * Runs a directory listing under another command by swapping OnCommand for a handler that rewrites
 * "LIST" into CustomListCommand; the earlier handler returns after a synchronous listing, or when
 * an asynchronous start throws.
 */
#include "devices/ftp/CustomFtpClient.h"

namespace tarnwall {

bool TCustomFtpClient::DirWithCommand(const std::string& Command, bool Async) {
  CustomListCommand = Command;
  savedOnCommand_ = OnCommand;
  OnCommand = [this](TFtpClient&, std::string& Cmd) {
    if (Cmd == "LIST") Cmd = CustomListCommand;
  };
  if (Async) {
    try {
      return StartAsyncDir();
    } catch (...) {
      OnCommand = std::move(savedOnCommand_);
      throw;
    }
  }
  struct TRestore {
    TCustomFtpClient& Self;
    ~TRestore() { Self.OnCommand = std::move(Self.savedOnCommand_); }
  } restore{*this};
  return Dir();
}

} // namespace tarnwall
