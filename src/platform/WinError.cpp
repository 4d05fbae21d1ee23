/*
 * Translates errno values into Windows error codes, and those codes into their system message
 * texts. ErrnoToWinError is a switch in which three values are refined by extra input: ENOENT by
 * the failed path, and ENOTDIR and EEXIST by the ErrorContext. Every errno it does not list
 * becomes the I/O device error. SysErrorMessage is the reverse step, giving the text that callers
 * append to their own messages.
 */
#include "platform/WinError.h"

#include <cerrno>
#include <sys/stat.h>

namespace tarnwall::platform {
namespace {

// True when the folder that would hold HostPath exists as a directory.
bool ParentIsDirectory(const std::string& HostPath) {
  // Trailing slashes go first, so "/a/b/" becomes "/a/b", rfind finds the slash at index 2, and
  // the parent checked is "/a".
  std::string parent = HostPath;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  // A bare name's parent is the current folder, which is taken to exist.
  if (slash == std::string::npos) return true; // relative to the current folder
  // A slash at index 0, as in "/x", makes the root the parent.
  parent = slash == 0 ? "/" : parent.substr(0, slash);
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder, and any stat failure reads as a
  // missing parent.
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

WinError ErrnoToWinError(int Errno, const std::string& HostPath, ErrorContext Context) {
  switch (Errno) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    // Without a path the two cases cannot be told apart, and the missing-file code is chosen.
    if (HostPath.empty()) return ERROR_FILE_NOT_FOUND;
    // For a failed open of "/tmp/x/y": if "/tmp/x" is a folder the file is missing (2), and if
    // "/tmp/x" is missing too the path is missing (3).
    return ParentIsDirectory(HostPath) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  case ENOTDIR:
    // ENOTDIR means some part was not a folder; only where the target itself had to be one is that
    // the directory-name error.
    return Context == ErrorContext::Directory ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  // A folder found where a file was expected reads as access denied.
  case EISDIR:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return Context == ErrorContext::CreateFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case EROFS:
    return ERROR_WRITE_PROTECT;
  case EBUSY:
    return ERROR_BUSY;
  case ETXTBSY:
    return ERROR_SHARING_VIOLATION;
  case EAGAIN:
    // On Linux EWOULDBLOCK equals EAGAIN, so a refused non-blocking lock lands here.
    return ERROR_LOCK_VIOLATION;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case EFBIG:
    return ERROR_FILE_TOO_LARGE;
  case ELOOP:
    return ERROR_CANT_RESOLVE_FILENAME;
  case ENODEV:
  case ENXIO:
  case ENOMEDIUM:
    return ERROR_NOT_READY;
  case ENOTSUP:
  case ENOSYS:
    return ERROR_NOT_SUPPORTED;
  case ETIMEDOUT:
    return ERROR_SEM_TIMEOUT;
  case EHOSTDOWN:
  case EHOSTUNREACH:
  case ENETDOWN:
  case ENETUNREACH:
  case ENOTCONN:
  case ESTALE:
    // Lost network and stale remote handles share the network path code.
    return ERROR_BAD_NETPATH;
  case EIO:
  default:
    // EIO and every unlisted errno end here, so any nonzero errno gives a nonzero code.
    return ERROR_IO_DEVICE;
  }
}

std::string SysErrorMessage(WinError Code) {
  // Codes without a case, including ERROR_NO_MORE_ITEMS from the enum, fall to the default text.
  switch (Code) {
  case ERROR_SUCCESS:
    return "The operation completed successfully.";
  case ERROR_FILE_NOT_FOUND:
    return "The system cannot find the file specified.";
  case ERROR_PATH_NOT_FOUND:
    return "The system cannot find the path specified.";
  case ERROR_TOO_MANY_OPEN_FILES:
    return "The system cannot open the file.";
  case ERROR_ACCESS_DENIED:
    return "Access is denied.";
  case ERROR_INVALID_HANDLE:
    return "The handle is invalid.";
  case ERROR_NOT_ENOUGH_MEMORY:
    return "Not enough storage is available to process this command.";
  case ERROR_OUTOFMEMORY:
    return "Not enough storage is available to complete this operation.";
  case ERROR_INVALID_DRIVE:
    return "The system cannot find the drive specified.";
  case ERROR_CURRENT_DIRECTORY:
    return "The directory cannot be removed.";
  case ERROR_NOT_SAME_DEVICE:
    return "The system cannot move the file to a different disk drive.";
  case ERROR_NO_MORE_FILES:
    return "There are no more files.";
  case ERROR_WRITE_PROTECT:
    return "The media is write protected.";
  case ERROR_NOT_READY:
    return "The device is not ready.";
  case ERROR_SEEK:
    return "The drive cannot locate a specific area or track on the disk.";
  case ERROR_SHARING_VIOLATION:
    return "The process cannot access the file because it is being used by another process.";
  case ERROR_LOCK_VIOLATION:
    return "The process cannot access the file because another process has locked a portion of the file.";
  case ERROR_HANDLE_DISK_FULL:
    return "The disk is full.";
  case ERROR_NOT_SUPPORTED:
    return "The request is not supported.";
  case ERROR_BAD_NETPATH:
    return "The network path was not found.";
  case ERROR_BAD_DEV_TYPE:
    return "The network resource type is not correct.";
  case ERROR_BAD_NET_NAME:
    return "The network name cannot be found.";
  case ERROR_FILE_EXISTS:
    return "The file exists.";
  case ERROR_CANNOT_MAKE:
    return "The directory or file cannot be created.";
  case ERROR_INVALID_PARAMETER:
    return "The parameter is incorrect.";
  case ERROR_DISK_FULL:
    return "There is not enough space on the disk.";
  case ERROR_SEM_TIMEOUT:
    return "The semaphore timeout period has expired.";
  case ERROR_INVALID_NAME:
    return "The filename, directory name, or volume label syntax is incorrect.";
  case ERROR_NEGATIVE_SEEK:
    return "An attempt was made to move the file pointer before the beginning of the file.";
  case ERROR_DIR_NOT_EMPTY:
    return "The directory is not empty.";
  case ERROR_BUSY:
    return "The requested resource is in use.";
  case ERROR_ALREADY_EXISTS:
    return "Cannot create a file when that file already exists.";
  case ERROR_FILENAME_EXCED_RANGE:
    return "The filename or extension is too long.";
  case ERROR_FILE_TOO_LARGE:
    return "The file size exceeds the limit allowed and cannot be saved.";
  case ERROR_DIRECTORY:
    return "The directory name is invalid.";
  case ERROR_IO_DEVICE:
    return "The request could not be performed because of an I/O device error.";
  case ERROR_TOO_MANY_LINKS:
    return "An attempt was made to create more links on a file than the file system supports.";
  case ERROR_NO_NET_OR_BAD_PATH:
    return "The network path was either typed incorrectly, does not exist, or the network provider is not "
           "currently available.";
  case ERROR_NO_NETWORK:
    return "The network is not present or not started.";
  case ERROR_NOT_ENOUGH_QUOTA:
    return "Not enough quota is available to process this command.";
  case ERROR_CANT_RESOLVE_FILENAME:
    return "The name of the file cannot be resolved by the system.";
  default:
    // For code 259 this gives "Unknown error 259.".
    return "Unknown error " + std::to_string(Code) + ".";
  }
}

} // namespace tarnwall::platform
