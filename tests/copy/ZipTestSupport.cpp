/*
 * Helpers that judge test archives with tools outside this code base. RunShell pipes back a shell
 * command's output. PyZip builds on RunShell to run a Python zipfile snippet from a temporary
 * script, and CheckedMembers, MemberData and RawMember are each built on PyZip. InChildProcess
 * forks, runs a function in the child and collects what it returns over a pipe, with an optional
 * hook that the parent runs meanwhile. Failures are recorded as gtest EXPECT failures rather than
 * thrown, so callers carry on with whatever output there was.
 */
#include "ZipTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace tarnwall::test {

// Reads all of stdout in 4 KiB chunks until EOF before pclose. Status is -1 when popen fails or
// when the command did not end normally, for example when a signal killed it; otherwise it is the
// exit code.
std::string RunShell(const std::string& Command, int& Status) {
  std::string out;
  FILE* p = popen(Command.c_str(), "r");
  if (!p) {
    Status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The script binds z to the archive passed as argv[1] before Snippet runs. 2>&1 joins stderr to
// stdout, so a Python traceback ends up in the returned text and in the failure message.
std::string PyZip(const std::string& Archive, const std::string& Snippet) {
  TempDir dir;
  const std::string script =
      dir.WriteFile("check.py", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n" + Snippet + "\n");
  int status = 0;
  std::string out = RunShell("python3 '" + script + "' '" + Archive + "' 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::vector<std::string> CheckedMembers(const std::string& Archive) {
  int status = 0;
  const std::string unzip = RunShell("unzip -tqq '" + Archive + "' 2>&1", status);
  EXPECT_EQ(status, 0) << "unzip -t " << Archive << ":\n" << unzip;
  // The first printed line is testzip()'s result, which is None when every member checks out; each
  // later line is one member name.
  const std::string py = PyZip(Archive, "print(z.testzip())\nfor n in z.namelist(): print(n)");
  std::istringstream lines(py);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "None") << "testzip found a bad member in " << Archive;
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  // When either reader rejects the archive, the list is emptied on top of the recorded failure, so
  // a caller comparing names also sees a mismatch.
  if (status != 0 || first != "None") names.clear();
  return names;
}

std::string MemberData(const std::string& Archive, const std::string& Name) {
  TempDir dir;
  const std::string out = dir / "member";
  // The member goes to a file rather than to print, so binary data reaches the caller byte for
  // byte.
  PyZip(Archive, "open(r'''" + out + "''', 'wb').write(z.read(r'''" + Name + "'''))");
  return ReadHostFile(out);
}

// The 30-byte local header starts at header_offset, and its bytes 26 to 29 hold the name and
// extra-field lengths as little-endian 16-bit values. Data therefore begins at header_offset + 30
// + n + e; a 5-byte name with no extra field at offset 0 puts it at 35. compress_size bytes from
// there are printed as hex.
std::string RawMember(const std::string& Archive, const std::string& Name) {
  return PyZip(Archive, "import struct\n"
                        "i = z.getinfo(r'''" +
                            Name +
                            "'''); f = open(sys.argv[1], 'rb'); f.seek(i.header_offset); h = f.read(30)\n"
                            "n, e = struct.unpack('<HH', h[26:30]); f.seek(i.header_offset + 30 + n + e)\n"
                            "print(f.read(i.compress_size).hex())");
}

int InChildProcess(const std::function<std::string()>& Child, std::string& Output,
                   const std::function<void(pid_t)>& WhileRunning) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  // The child writes Child's whole result to the pipe and leaves through _exit(0), which skips
  // atexit handlers in the forked copy.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const std::string said = Child();
    (void)!::write(pipefd[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The parent closes its write end first, so the read loop gets EOF once the child's end closes.
  // WhileRunning runs before any reading, while the child may still be working.
  if (WhileRunning) WhileRunning(pid);
  Output.clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) Output.append(buffer, static_cast<size_t>(n));
  ::close(pipefd[0]);
  // This is the raw wait status, to be decoded with the W* macros.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

} // namespace tarnwall::test
