// The program's sub-commands from start to end (see Commands.h): parse,
// then run the command where the items have their one writer.
//
//   log, completion     in this process (they only read)
//   no resident         in this process, holding the instance lock; `run`
//                       makes this process the resident instance while
//                       its runs last (so that `status` and other commands
//                       reach it meanwhile)
//   a resident runs     handed to it over its command socket
//
// Ctrl-C during `run` asks for the runs to stop, in the order named; a
// second one ends the command at once.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarnwall {

// The command's side of a resident instance started for it: runs on a
// thread of its own once the instance listens, and returns the status.
using TResidentClient = std::function<int(const std::atomic<bool>& Stop)>;
// Starts this process as the resident instance, runs Client beside it and
// closes once Client has returned; Client's status, or nothing when another
// instance was there first.
using TRunResident = std::function<std::optional<int>(const TResidentClient& Client)>;

int RunSubcommand(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err,
                  const TRunResident& RunResident);

} // namespace tarnwall
