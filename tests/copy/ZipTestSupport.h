// Independent readers for archives made by tests: `unzip -t` and Python's
// zipfile, so that an archive is judged by tools that share no code with ours.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwall::test {

// Runs a shell command; returns its standard output, Status gets the exit code.
std::string RunShell(const std::string& Command, int& Status);

// Runs a Python snippet with `z` bound to zipfile.ZipFile(Archive) and returns
// what it prints.
std::string PyZip(const std::string& Archive, const std::string& Snippet);

// Checks Archive with `unzip -t` and zipfile's testzip(); returns the member
// names as zipfile lists them, sorted (empty and a test failure when either
// reader rejects the archive).
std::vector<std::string> CheckedMembers(const std::string& Archive);

// The data of one member as zipfile reads it.
std::string MemberData(const std::string& Archive, const std::string& Name);

// The stored (compressed) bytes of a member, read past its local header, in hex.
std::string RawMember(const std::string& Archive, const std::string& Name);

// Forks: the child runs Child and ends with _exit(0), sending what Child
// returns to the parent, which gets it in Output. Meanwhile, the parent runs
// WhileRunning with the child's id (if given). Returns the child's wait status.
int InChildProcess(const std::function<std::string()>& Child, std::string& Output,
                   const std::function<void(pid_t)>& WhileRunning = {});

} // namespace tarnwall::test
