/*
 * Reads archive passwords from an owner-only host file or from the Secret Service keyring, and
 * turns off core dumps. The file reader checks the opened descriptor, not the path, for type,
 * owner, mode and size before it reads, then drops one line ending and wipes its buffer. Each
 * keyring call first gets the session bus, then looks up, stores or clears the entry under one
 * schema whose only attribute, "item", carries the key. Failures come back as a false result with
 * a message in Error.
 */
#include "platform/Secrets.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwall::platform {

// The result is ignored, so calling it again changes nothing.
void KeepSecretsOutOfCoreDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

namespace {

// Keeps only the permission bits: a regular file with mode 0100644 prints as "0644".
std::string Octal(mode_t Mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(Mode & 07777));
  return text;
}

// Built once, on first use. Lookup, store and clear all share this schema, so an entry stored
// under a key is found and cleared by that same key.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.tarnwall.ArchivePassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"item", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of E and frees it. E may be null, as when a store fails without setting an
// error.
std::string KeyringError(GError* E) {
  std::string text = "The password keyring (Secret Service) cannot be reached";
  if (E) {
    text += ": ";
    text += E->message;
    g_error_free(E);
  }
  return text;
}

} // namespace

bool ReadOwnerOnlyPassword(const std::string& HostPath, TSecret& Password, std::string& Error) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open before
  // S_ISREG rejects it. Later checks use fstat, so the file checked is the file read.
  const int fd = ::open(HostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    Error = "Unable to read the password file " + HostPath + ": " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error = "Unable to read the password file " + HostPath + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Error = "The password file " + HostPath + " is not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    Error = "The password file " + HostPath + " belongs to another user (uid " + std::to_string(st.st_uid) +
            "): it is ignored";
    return false;
  }
  // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 does not.
  if (st.st_mode & 077) {
    Error = "Permissions " + Octal(st.st_mode) + " for the password file " + HostPath +
            " are too open: it must be readable by its owner only (chmod 600); it is ignored";
    return false;
  }
  if (st.st_size > 4096) {
    Error = "The password file " + HostPath + " is too large for a password";
    return false;
  }
  // One byte beyond st_size bounds the read even if the file grew after fstat.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::explicit_bzero(data.data(), data.size());
      Error = "Unable to read the password file " + HostPath + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0 || (got += static_cast<std::size_t>(n)) == data.size()) break;
  }
  std::size_t size = got;
  // LF is dropped first, then CR. "pw\r\n" gives "pw", while "pw\n\n" keeps one "\n".
  if (size > 0 && data[size - 1] == '\n') --size;
  if (size > 0 && data[size - 1] == '\r') --size;
  Password = TSecret(std::string(data.data(), size));
  ::explicit_bzero(data.data(), data.size());
  if (Password.Empty()) {
    Error = "The password file " + HostPath + " holds no password";
    return false;
  }
  return true;
}

// Connects to the session bus first, so that a missing bus is its own clear
// error, and so that the bus going away later does not end the program (GLib
// exits a process whose shared session connection closes, by default).
static bool SessionBus(std::string& Error) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    Error = KeyringError(error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // g_bus_get_sync hands back the shared connection, so the setting outlives this reference.
  g_object_unref(bus);
  return true;
}

bool KeyringLookup(const std::string& Key, TSecret& Password, std::string& Error) {
  if (!SessionBus(Error)) return false;
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "item", Key.c_str(), nullptr);
  if (error) {
    Error = KeyringError(error);
    return false;
  }
  // No error and no result means no matching entry, or a locked keyring.
  if (!found) {
    Error = "The password keyring holds no password for " + Key + " (or it is locked)";
    return false;
  }
  Password = TSecret(found);
  secret_password_free(found);
  return true;
}

bool KeyringStore(const std::string& Key, const TSecret& Password, std::string& Error) {
  if (!SessionBus(Error)) return false;
  GError* error = nullptr;
  const std::string label = "Tarnwall archive password: " + Key;
  const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), Password.CStr(),
                                                 nullptr, &error, "item", Key.c_str(), nullptr);
  // A false result may come without a GError, and KeyringError accepts null.
  if (!ok || error) {
    Error = KeyringError(error);
    return false;
  }
  return true;
}

bool KeyringClear(const std::string& Key, std::string& Error) {
  if (!SessionBus(Error)) return false;
  GError* error = nullptr;
  (void)secret_password_clear_sync(Schema(), nullptr, &error, "item", Key.c_str(), nullptr);
  if (error) {
    Error = KeyringError(error);
    return false;
  }
  return true;
}

} // namespace tarnwall::platform
