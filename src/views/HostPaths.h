// Folders as a Linux user reads and types them.
//
// Items and the configuration store paths in drive or share form
// (C:\home\ann\docs\, \\nas\backup\x\): that form decides a backup's layout.
// The windows show host paths instead, a removable or cd-rom drive with its
// label and letter ("/media/usb/backup (BACKUP1, E:)"), and take what a user
// types: host paths ("/home/ann/docs", "~/docs"), the shown form, and drive
// and share forms. Every window goes through these two functions, so one
// folder is stored alike however it was entered.
//
// Thread-safety: as the drive table's mapping functions (any thread).
#pragma once

#include <string>

namespace tarnwall {

// The stored path as the windows show it. A folder loses its trailing
// separator ("/" stays). Empty stays empty; a relative path, or one on a drive
// or share the table does not know, is shown as stored.
std::string ShownPath(const std::string& Stored);

// A message or log line with the stored paths in it shown as host paths.
// A path starts at a drive ("X:\") or a share ("\\server\") and runs to a
// quote, a line break, a character no path holds (:*?<>|) or the next path;
// a removable drive's label follows the word after its last separator.
// Paths on nothing the table knows stay as written.
std::string ShownPathsIn(const std::string& Text);

// What the user typed, in stored form; Folder adds the trailing "\".
// A host path that no drive or share maps gives an empty Path and a Message
// that names the drive table file and a line to add to it.
struct TTypedPath {
  std::string Path;
  std::string Message;
  bool Mapped() const { return Message.empty(); }
};
TTypedPath AcceptTypedPath(const std::string& Text, bool Folder);

// The stored form of Text, or Text itself when it cannot be mapped (the
// windows update the item on every key; OK then refuses it with the message
// of AcceptTypedPath).
std::string StoredFormOf(const std::string& Text, bool Folder);

// True for text in host form ("/...", "~", "~/..."): stored so, it is one the
// drive table did not map.
bool IsHostForm(const std::string& Text);

} // namespace tarnwall
