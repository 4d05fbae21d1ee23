// Temporary files, file sizes and running programs, in Windows path form.
// All go through platform::Fs() and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwall {

// The temporary folder in drive form with its trailing '\' (from TMPDIR, else
// /tmp); empty when it maps to no drive.
std::string GetTempDirectory();

// Creates a new empty file with a unique name: the first three characters of
// Prefix ("tmp" when empty), hex digits and ".tmp", in Folder when it is not
// empty and exists as a directory, else in GetTempDirectory(), else in ".".
// Returns its name, or "" when no file could be created.
std::string TempFileNameIn(const std::string& Folder, const std::string& Prefix);
// TempFileNameIn(GetTempDirectory(), "tmp").
std::string NewTempFileName();

// The configuration's folders for temporary files, as stored ("" for the
// system's temporary folder). The shell sets them whenever the configuration
// is read or changed; runs on any thread read them.
void SetConfiguredTempFolders(const std::string& ZipTempDir, const std::string& FTPTempDir);
// The folder for temporary ZIP archives, and for the temporary files of FTP
// transfers (listings): the configured one in drive form with its trailing
// '\' when it exists, else GetTempDirectory().
std::string ZipTempFolder();
std::string FtpTempFolder();

// Size in bytes of the first file matching FileName (wildcards allowed),
// hidden, system and read-only files included, directories excluded.
// No match raises EGeneralError "Unable to get size of file %s, it does not exist".
// 64-bit so that files of 2 GiB and more keep their size.
std::int64_t FileSizeOf(const std::string& FileName);

// Runs Program with Parameters and waits without limit for it to end.
// The command line Program + " " + Parameters is split by the Windows rules
// (platform::SplitCommandLine); the program may be in drive or UNC form
// (mapped to the host) or a host path; a bare name is searched on PATH. It
// runs without a shell in the folder ExtractPathPart(Program) (mapped to the
// host; the caller's folder when that is empty or missing). Surrounding
// quotes of Program are ignored for that folder. ShowCommand has no effect
// (there is no window to show).
// True when the program was started and has ended, whatever its exit code and
// also when a signal ended it (as the Windows call reports any end of the
// process); False when it could not be started. Never raises.
bool RunProgramAndWait(const std::string& Program, const std::string& Parameters, int ShowCommand);

} // namespace tarnwall
