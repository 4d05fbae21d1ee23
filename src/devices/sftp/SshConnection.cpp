/*
 * Opens an SSH session with libssh, verifies the server's host key against two known_hosts files,
 * and logs in. Open runs the steps in a fixed order: options, connect, CheckHostKey, then LogIn.
 * It closes the session on any failure, so a TSshConnection is either open and logged in or
 * closed. The fingerprint is kept from the host-key check onward, so callers can show it even when
 * the key is refused.
 */
#include "devices/sftp/SshConnection.h"

#include <libssh/libssh.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/Home.h"

namespace tarnwall {

namespace {

// This deleter frees each ssh_key below on every return and throw.
struct TKeyFree {
  void operator()(ssh_key Key) const { ssh_key_free(Key); }
};
using TKey = std::unique_ptr<ssh_key_struct, TKeyFree>;

// The result is the SHA-256 fingerprint text of Key, or "" when libssh cannot hash or format it.
// The raw hash is freed before the text is copied.
std::string FingerprintOf(ssh_key Key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(Key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return {};
  std::string result = text;
  ssh_string_free_char(text);
  return result;
}

// The fingerprint of a key that Settings' known_hosts files hold for the
// server other than Current (hashed entries too), or "".
std::string StoredFingerprint(const TSshSettings& Settings, const std::string& Current) {
  // known_hosts names a host on a port other than 22 as "[host]:port", so the lookup uses the same
  // form.
  const std::string host =
      Settings.Port == 22 ? Settings.Host : "[" + Settings.Host + "]:" + std::to_string(Settings.Port);
  // A file that cannot be opened yields no lines and is passed over. The first stored key that
  // differs from Current wins, with the user's file read before the program's.
  for (const std::string& path : {Settings.UserKnownHosts, Settings.ProgramKnownHosts}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      ssh_knownhosts_entry* entry = nullptr;
      if (ssh_known_hosts_parse_line(host.c_str(), line.c_str(), &entry) == SSH_OK && entry != nullptr &&
          entry->publickey != nullptr) {
        const std::string stored = FingerprintOf(entry->publickey);
        ssh_knownhosts_entry_free(entry);
        if (!stored.empty() && stored != Current) return stored;
        continue;
      }
      ssh_knownhosts_entry_free(entry);
    }
  }
  return {};
}

} // namespace

std::string DefaultUserKnownHosts() {
  const char* home = std::getenv("HOME");
  // This returns "" when HOME is unset or empty; Open then points libssh at /dev/null.
  return home != nullptr && *home != '\0' ? std::string(home) + "/.ssh/known_hosts" : std::string();
}

std::string DefaultProgramKnownHosts() { return platform::TarnwallHome() + "/known_hosts"; }

TSshConnection::~TSshConnection() { Close(); }

void TSshConnection::Close() {
  // A second call does nothing, since session_ is cleared.
  if (session_ == nullptr) return;
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
}

std::string TSshConnection::Where(const TSshSettings& Settings) const {
  return Settings.User + "@" + Settings.Host + ", port " + std::to_string(Settings.Port);
}

void TSshConnection::Open(const TSshSettings& Settings) {
  // Any earlier session is closed and its fingerprint dropped, so a reopen starts afresh.
  Close();
  fingerprint_.clear();
  session_ = ssh_new();
  if (session_ == nullptr) throw EDestinationDeviceException("Unable to start an SSH session (out of memory)");
  const bool no = false;
  // A time-out of 0 or less falls back to 15 seconds.
  const long timeout = Settings.TimeoutSeconds > 0 ? Settings.TimeoutSeconds : 15;
  const unsigned int port = static_cast<unsigned int>(Settings.Port);
  // The user's ssh configuration is not read: an item goes where its settings say.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, Settings.Host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, Settings.User.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  // Small requests go out at once: with Nagle's delay every file's short
  // exchanges would wait for the peer's delayed acknowledgement.
  const int nodelay = 1;
  ssh_options_set(session_, SSH_OPTIONS_NODELAY, &nodelay);
  // libssh reads both files when checking; "" would make it fall back to ~/.ssh.
  const std::string user = Settings.UserKnownHosts.empty() ? "/dev/null" : Settings.UserKnownHosts;
  const std::string own = Settings.ProgramKnownHosts.empty() ? "/dev/null" : Settings.ProgramKnownHosts;
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, own.c_str());
  if (ssh_connect(session_) != SSH_OK) {
    // The error text is copied before Close, which frees the session holding it.
    const std::string reason = ssh_get_error(session_);
    Close();
    throw EDestinationDeviceException("Unable to connect to the SSH server " + Where(Settings) + " (" + reason + ")");
  }
  // A failed check or log-in closes the session before the exception propagates, so IsOpen is
  // false after any throw from Open.
  try {
    CheckHostKey(Settings);
    LogIn(Settings);
  } catch (...) {
    Close();
    throw;
  }
}

void TSshConnection::CheckHostKey(const TSshSettings& Settings) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_, &raw) != SSH_OK)
    throw EDestinationDeviceException("The SSH server " + Where(Settings) + " sent no host key");
  const TKey key(raw);
  fingerprint_ = FingerprintOf(key.get());
  if (fingerprint_.empty()) throw EDestinationDeviceException("Unable to take the fingerprint of the host key");

  // A matching stored key ends the check. A changed key, or one of another type, is refused
  // whatever fingerprint was accepted.
  const ssh_known_hosts_e state = ssh_session_is_known_server(session_);
  if (state == SSH_KNOWN_HOSTS_OK) return;
  if (state == SSH_KNOWN_HOSTS_CHANGED || state == SSH_KNOWN_HOSTS_OTHER) {
    std::string known = StoredFingerprint(Settings, fingerprint_);
    // When no stored key with a different fingerprint is found (the case where the server's key is
    // of another type), the text names that case. known is never empty here, so the exception's
    // Changed() is true.
    if (known.empty()) known = "(a key of another type)";
    throw ESshHostKeyException("The host key of " + Settings.Host + ", port " + std::to_string(Settings.Port) +
                                   " has CHANGED: the server shows " + fingerprint_ + ", the known key is " + known +
                                   ". This may be an attack; nothing was sent. If the server's key was replaced on "
                                   "purpose, remove the old entry from the known hosts files",
                               fingerprint_, known);
  }
  if (state == SSH_KNOWN_HOSTS_ERROR)
    throw EDestinationDeviceException("Unable to read the known hosts files (" + std::string(ssh_get_error(session_)) +
                                      ")");
  // Unknown: only a fingerprint the user accepted is taken.
  if (Settings.AcceptedFingerprint.empty() || Settings.AcceptedFingerprint != fingerprint_)
    throw ESshHostKeyException("The host key of " + Settings.Host + ", port " + std::to_string(Settings.Port) +
                                   " is not known: " + fingerprint_ +
                                   ". Accept it in the item's editor (\"Test connection\") after checking it with the "
                                   "server's administrator, or add the server to ~/.ssh/known_hosts",
                               fingerprint_, "");
  // The accepted key is appended to the program's file as one line, with a line end added when
  // libssh gave none. An empty ProgramKnownHosts cannot be opened and raises.
  char* line = nullptr;
  if (ssh_session_export_known_hosts_entry(session_, &line) != SSH_OK || line == nullptr)
    throw EDestinationDeviceException("Unable to record the accepted host key of " + Settings.Host);
  const std::string text = line;
  ssh_string_free_char(line);
  std::ofstream store(Settings.ProgramKnownHosts, std::ios::app);
  store << text << (text.empty() || text.back() != '\n' ? "\n" : "");
  store.flush();
  if (!store)
    throw EDestinationDeviceException("Unable to record the accepted host key in " + Settings.ProgramKnownHosts);
}

void TSshConnection::LogIn(const TSshSettings& Settings) {
  std::string tried;
  // When a key file is set, it is the only key tried. The agent is used only without one, and only
  // when SSH_AUTH_SOCK is set. The password comes after a failed key or agent, or alone.
  if (!Settings.IdentityFile.empty()) {
    ssh_key raw = nullptr;
    // An empty passphrase is passed as null, for an unencrypted key.
    const char* passphrase = Settings.Passphrase.empty() ? nullptr : Settings.Passphrase.c_str();
    if (ssh_pki_import_privkey_file(Settings.IdentityFile.c_str(), passphrase, nullptr, nullptr, &raw) != SSH_OK)
      throw EDestinationDeviceException(
          "Unable to read the key file " + Settings.IdentityFile +
          (Settings.Passphrase.empty() ? " (it may need a passphrase)" : " (wrong passphrase?)"));
    const TKey key(raw);
    if (ssh_userauth_publickey(session_, nullptr, key.get()) == SSH_AUTH_SUCCESS) return;
    tried = "the key " + Settings.IdentityFile;
  } else if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent != nullptr && *agent != '\0') {
    if (ssh_userauth_agent(session_, nullptr) == SSH_AUTH_SUCCESS) return;
    tried = "the SSH agent's keys";
  }
  if (!Settings.Password.empty()) {
    if (ssh_userauth_password(session_, nullptr, Settings.Password.c_str()) == SSH_AUTH_SUCCESS) return;
    // tried names only the methods attempted, for the message, and never a secret.
    tried += std::string(tried.empty() ? "" : ", ") + "the password";
  }
  if (tried.empty()) tried = "nothing (no key file, no agent, no password)";
  throw EDestinationDeviceException("The SSH server " + Where(Settings) + " refused the log-in (tried " + tried + ")");
}

} // namespace tarnwall
