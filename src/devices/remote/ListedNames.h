// What a remote destination may take from a server's listing. Every remote
// kind (FTP, SFTP, object storage) lists names the server chose; a name is
// data, never a path: it is handed to the copy only when it names an entry of
// the listed folder and nothing else.
#pragma once

#include <string>

namespace tarnwall {

// A name a listing may hand out: not empty, ".", "..", nothing with '/' or '\', and
// nothing that is one of those once trailing blanks and dots are trimmed (as
// some servers trim them: ".. " is ".." there), and no control character,
// which a command line or a log line would read differently.
bool IsPlainListedName(const std::string& Name);

// Name with control characters written as "\xNN", for a log line.
std::string PrintableListedName(const std::string& Name);

} // namespace tarnwall
