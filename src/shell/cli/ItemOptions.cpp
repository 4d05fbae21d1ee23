/*
 * Turns a command's item options (each option name mapped to the values given) into changes on a
 * mirror item, then checks the result. ApplyItemOptions first refuses contradictory pairs. It then
 * picks the destination kind from the --dest scheme, or keeps the item's current kind, and refuses
 * options that belong only to other kinds. That kind's Apply sets the destination; rules, copy
 * type, encryption, retention, schedule and the before/after programs follow. The option tables
 * are function-local statics built once, which AllItemOptions and FindItemOption read. CheckItem
 * runs on the applied item, reports each failure under the option that caused it, and verifies the
 * destination last.
 */
#include "shell/cli/ItemOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "copy/ArchivePassword.h"
#include "devices/FormatCollection.h"
#include "devices/s3/S3Settings.h"
#include "devices/sftp/SftpItem.h"
#include "model/MirrorItemList.h"
#include "model/S3Options.h"
#include "platform/Clock.h"
#include "platform/MessageBox.h"
#include "views/HostPaths.h"
#include "views/MainWindowModel.h"

namespace tarnwall {

namespace {

// Null only when the option has no entry; Given is just this test, so an entry with an empty value
// list still counts as given.
const std::vector<std::string>* Find(const TOptionValues& Values, std::string_view Name) {
  auto at = Values.find(Name);
  return at == Values.end() ? nullptr : &at->second;
}

bool Given(const TOptionValues& Values, std::string_view Name) { return Find(Values, Name) != nullptr; }

// The last value of a single-valued option.
std::string Last(const TOptionValues& Values, std::string_view Name) {
  // An absent option, or one with no values, yields an empty string, which Number and StoredFolder
  // then refuse.
  const std::vector<std::string>* values = Find(Values, Name);
  return values == nullptr || values->empty() ? std::string() : values->back();
}

// Accepts only text that std::stoi consumes entirely and that lies within [Least, Most]. With
// 1..999, "5x" stops at used 1 of 2 and is refused, "0" is below Least, and an empty or
// non-numeric text makes stoi throw.
int Number(const TOptionValues& Values, std::string_view Name, int Least, int Most) {
  const std::string text = Last(Values, Name);
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    // stoi throws invalid_argument when there are no digits and out_of_range past int; both end in
    // the same refusal below.
    used = 0;
  }
  if (used == 0 || used != text.size() || value < Least || value > Most)
    throw EOptionValue(std::string(Name), "'" + text + "' is not a whole number from " + std::to_string(Least) +
                                              " to " + std::to_string(Most));
  return value;
}

// A folder typed as a host path (or drive form), in stored form.
std::string StoredFolder(std::string_view Option, const std::string& Text) {
  if (Text.empty()) throw EOptionValue(std::string(Option), "a folder is needed");
  // AcceptTypedPath maps the typed host path to its stored form; when it cannot map it, its own
  // message is reported under the option.
  const TTypedPath typed = AcceptTypedPath(Text, true);
  if (!typed.Mapped()) throw EOptionValue(std::string(Option), typed.Message);
  return typed.Path;
}

// "prog arg..." into the program (stored form) and its parameters.
void SplitCommand(std::string_view Option, const std::string& Text, std::string& Program, std::string& Params) {
  // Leading spaces are skipped, and the program ends at the next space; all text after the
  // following spaces becomes the parameters unchanged. For example, "  /usr/bin/rsync -a x" gives
  // the program "/usr/bin/rsync" and the params "-a x". Text of spaces only clears both.
  const std::size_t start = Text.find_first_not_of(' ');
  Program.clear();
  Params.clear();
  if (start == std::string::npos) return;
  // find returns npos when no space follows the program; the min turns that into the text's end.
  const std::size_t end = std::min(Text.find(' ', start), Text.size());
  if (const std::size_t rest = Text.find_first_not_of(' ', end); rest != std::string::npos) Params = Text.substr(rest);
  const TTypedPath typed = AcceptTypedPath(Text.substr(start, end - start), false);
  if (!typed.Mapped()) throw EOptionValue(std::string(Option), typed.Message);
  Program = typed.Path;
}

// Replaces the rule's items with one include-file-matches item per include pattern, or a single
// "*" when none is given, so every file is taken. The exclude items follow the includes.
void RebuildRuleItems(TRule& Rule, const std::vector<std::string>& Includes, const std::vector<std::string>& Excludes) {
  Rule.RuleItems().Clear();
  for (const std::string& pattern : Includes.empty() ? std::vector<std::string>{"*"} : Includes) {
    TRuleItem* item = Rule.RuleItems().Add();
    item->Operation = TRuleOperation::trtInclude;
    item->IfCond = TRuleIf::triFile;
    item->Operand = TRuleOperand::troMatches;
    item->Text = pattern;
  }
  for (const std::string& pattern : Excludes) {
    TRuleItem* item = Rule.RuleItems().Add();
    item->Operation = TRuleOperation::trtExclude;
    item->IfCond = TRuleIf::triFile;
    item->Operand = TRuleOperand::troMatches;
    item->Text = pattern;
  }
}

// The patterns of a rule's items of one operation.
std::vector<std::string> Patterns(const TRule& Rule, TRuleOperation Operation) {
  // Collects, in their order, the Text of the rule's items with the given operation; used to carry
  // patterns over when the folders or the other pattern list change.
  std::vector<std::string> patterns;
  for (int i = 0; i < Rule.RuleItems().Count(); ++i)
    if (Rule.RuleItems().Items(i)->Operation == Operation) patterns.push_back(Rule.RuleItems().Items(i)->Text);
  return patterns;
}

// Works on a copy of the item's rules and stores it with SetRules only at the end, so a folder
// refused by StoredFolder midway leaves the item's rules as they were. --source replaces all rules
// with one per folder; --include or --exclude then rebuild every rule's items; the change flags
// apply to every rule.
void ApplyRules(TMirrorItem& Item, const TOptionValues& Values) {
  const std::vector<std::string>* sources = Find(Values, "--source");
  const std::vector<std::string>* includes = Find(Values, "--include");
  const std::vector<std::string>* excludes = Find(Values, "--exclude");
  const bool onChange = Given(Values, "--on-change");
  const bool offChange = Given(Values, "--no-on-change");
  // With none of these options the rules are left untouched, not even rebuilt.
  if (sources == nullptr && includes == nullptr && excludes == nullptr && !onChange && !offChange) return;
  TRuleCollection rules;
  rules.Assign(&Item.Rules());
  if (sources != nullptr) {
    // New folders keep the patterns and the change watch the item had.
    const TRule* first = rules.Count() > 0 ? rules.Items(0) : nullptr;
    // Only the first rule's patterns and watch flag carry over; any other rule's different
    // patterns are not kept when the folders are replaced.
    const std::vector<std::string> keptIn =
        first ? Patterns(*first, TRuleOperation::trtInclude) : std::vector<std::string>{};
    const std::vector<std::string> keptOut =
        first ? Patterns(*first, TRuleOperation::trtExclude) : std::vector<std::string>{};
    const bool watched = first != nullptr && first->OnFileChange;
    TRuleCollection fresh;
    for (const std::string& folder : *sources) {
      TRule* rule = fresh.Add();
      rule->SourceDirectory = StoredFolder("--source", folder);
      rule->IncludeSubdirs = true;
      rule->OnFileChange = watched;
      RebuildRuleItems(*rule, keptIn, keptOut);
    }
    rules.Assign(&fresh);
  }
  // This also runs over freshly made rules, so --source together with --include sets the given
  // patterns on every new folder.
  for (int i = 0; i < rules.Count(); ++i) {
    TRule& rule = *rules.Items(i);
    // A list not given is taken from the rule itself. For example, --exclude '*.tmp' alone keeps
    // each rule's include patterns and replaces only its excludes.
    if (includes != nullptr || excludes != nullptr)
      RebuildRuleItems(rule, includes ? *includes : Patterns(rule, TRuleOperation::trtInclude),
                       excludes ? *excludes : Patterns(rule, TRuleOperation::trtExclude));
    if (onChange) rule.OnFileChange = true;
    if (offChange) rule.OnFileChange = false;
  }
  Item.SetRules(rules);
  Item.RebuildCommonPrefixes();
}

// ftp://[USER@]HOST[:PORT]/FOLDER
void ApplyFtp(TMirrorItem& Item, const std::string& Text, const TOptionValues& Values) {
  // Empty Text means --dest was not given: the stored address is kept, and only the password,
  // passive and TLS options below apply.
  if (!Text.empty()) {
    std::string rest = Text.substr(std::string_view("ftp://").size());
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    const std::string folder = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string user;
    // The last '@' splits the user from the host, so a user name may itself hold '@'. A ':' in the
    // user part would carry a password and is refused.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
      user = authority.substr(0, at);
      if (user.find(':') != std::string::npos)
        throw EOptionValue("--dest", "a password is never written in the address: use --password-file FILE");
      authority.erase(0, at + 1);
    }
    int port = 21;
    // The port goes through Number via a one-entry option map, so the same 1..65535 check applies,
    // and its message is reworded under --dest. "host:2121" gives port 2121 and authority "host";
    // "host:0" is refused.
    if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
      TOptionValues portValue{{"port", {authority.substr(colon + 1)}}};
      try {
        port = Number(portValue, "port", 1, 65535);
      } catch (const EOptionValue&) {
        throw EOptionValue("--dest", "the port '" + authority.substr(colon + 1) + "' is not one from 1 to 65535");
      }
      authority.erase(colon);
    }
    if (authority.empty()) throw EOptionValue("--dest", "the address names no server: ftp://USER@HOST/FOLDER");
    Item.IsFTPItem = true;
    Item.IsS3Item = false;
    TFTPOptions& ftp = Item.FTPOptions();
    ftp.UseSFTP = false;
    ftp.ServerAddr = authority;
    ftp.Port = port;
    ftp.UserName = user;
    // The login is anonymous when no user is named or the user is "anonymous".
    ftp.Anonymous = user.empty() || user == "anonymous";
    Item.SetDestinationPath(folder);
    if (ftp.FormatItemID < 1) {
      // The first listing format (the Unix one a first start adds) suits
      // nearly every server; the windows let a user choose another.
      std::lock_guard lock(GlobalFormatItemsLock());
      // The format list is shared and is read only under its lock; when it stays empty, the item's
      // FormatItemID stays below 1.
      AddReadyFormats(GlobalFormatItems());
      if (GlobalFormatItems().Count() > 0) {
        ftp.FormatItemID = GlobalFormatItems().Items(0)->UniqueID;
        ftp.FTPFormat = GlobalFormatItems().Items(0)->Name;
      }
    }
  }
  // These apply whether or not --dest was given, so an existing FTP item's password or modes can
  // be changed alone.
  if (Given(Values, "--password-file"))
    Item.FTPOptions().Password = ReadSecretFile("--password-file", Last(Values, "--password-file"));
  if (Given(Values, "--passive")) Item.FTPOptions().PassiveMode = true;
  if (Given(Values, "--tls")) Item.FTPOptions().UseTLS = true;
}

std::string ShownFtp(const TMirrorItem& Item) {
  const TFTPOptions& ftp = Item.FTPOptions();
  std::string text = "ftp://";
  if (!ftp.UserName.empty()) text += ftp.UserName + "@";
  text += ftp.ServerAddr;
  if (ftp.Port != 21) text += ":" + std::to_string(ftp.Port);
  std::string folder = Item.DestinationPath();
  if (folder.empty() || folder.front() != '/') folder.insert(0, "/");
  return text + folder;
}

// s3://BUCKET/FOLDER on --endpoint URL [--region R]; the keys come from the
// environment when the run starts (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY),
// from a profile of the shared credentials file (--profile), or from a file
// whose first two lines are the access key and the secret key (--key-file;
// kept with the item as the item editor keeps them).
void ApplyS3(TMirrorItem& Item, const std::string& Text, const TOptionValues& Values) {
  // Read before anything changes: only an item that was not S3 before falls back to environment
  // keys when no key option is given, so editing an S3 item keeps its key source.
  const bool fresh = !Item.IsS3Item;
  if (!Text.empty() || Given(Values, "--endpoint") || Given(Values, "--region")) {
    std::string error;
    const std::string url = Text.empty() ? ItemS3Url(Item) : Text;
    if (!ApplyS3Destination(Item, url, Last(Values, "--endpoint"), Last(Values, "--region"), error))
      throw EOptionValue(
          Given(Values, "--endpoint") && error.find("ndpoint") != std::string::npos ? "--endpoint" : "--dest", error);
  }
  Item.IsFTPItem = false;
  Item.FTPOptions().UseSFTP = false;
  TS3Options& s3 = Item.S3Options();
  // Checked after applying, so an endpoint already stored with the item satisfies this without
  // repeating --endpoint.
  if (s3.Endpoint.empty()) throw EOptionValue("--endpoint", "an object-storage destination needs --endpoint URL");
  if (Given(Values, "--key-file") && Given(Values, "--profile"))
    throw EOptionValue("--key-file", "cannot be given with --profile");
  if (Given(Values, "--key-file")) {
    std::ifstream in(Last(Values, "--key-file"), std::ios::binary);
    std::string access, secret;
    // The first line is the access key and the second the secret key; a file with fewer than two
    // lines is refused.
    if (!in || !std::getline(in, access) || !std::getline(in, secret))
      throw EOptionValue("--key-file",
                         "cannot read an access key and a secret key (two lines) from " + Last(Values, "--key-file"));
    // A trailing carriage return, as left by CRLF line endings, is dropped from each key.
    for (std::string* key : {&access, &secret})
      if (!key->empty() && key->back() == '\r') key->pop_back();
    if (access.empty() || secret.empty())
      throw EOptionValue("--key-file", "an access key and a secret key (two lines) are needed");
    s3.KeySource = s3kItem;
    s3.AccessKey = access;
    s3.SecretKey = secret;
  } else if (Given(Values, "--profile")) {
    s3.KeySource = s3kCredentialsFile;
    s3.Profile = Last(Values, "--profile");
    // Keys stored with the item are cleared on switching to a profile, so none of them stays with
    // the item.
    s3.AccessKey.clear();
    s3.SecretKey.clear();
  } else if (fresh) {
    s3.KeySource = s3kEnvironment;
  }
}

// A file named by an option, as an absolute host path ("~/" is the home
// folder); it must exist, so a typing error is told now and not at 3 a.m.
std::string HostFile(const std::string& Option, const std::string& Text) {
  // Only a leading "~/" is expanded, from HOME (empty when unset, which leaves a path from the
  // root). The result is made absolute against the current directory and normalised; for example,
  // "~/keys/id" with HOME /home/u becomes /home/u/keys/id.
  std::string path = Text;
  if (path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    path = std::string(home != nullptr ? home : "") + path.substr(1);
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  // An empty text, a path error, or anything other than an existing regular file, such as a folder
  // or a missing path, is refused.
  if (path.empty() || error || !std::filesystem::is_regular_file(absolute, error))
    throw EOptionValue(Option, "'" + Text + "' is not a file");
  return absolute.string();
}

// sftp://[USER@]HOST[:PORT]/FOLDER; the key file and the passphrase file are
// named (kept as host paths), a password is read from its file.
void ApplySftp(TMirrorItem& Item, const std::string& Text, const TOptionValues& Values) {
  // Empty Text keeps the stored address; the key, passphrase and password options still apply.
  if (!Text.empty()) {
    TSftpAddress address;
    std::string error;
    if (Text.find(':', 7) != std::string::npos && Text.find('@') != std::string::npos &&
        Text.find(':', 7) < Text.find('@'))
      throw EOptionValue("--dest", "a password is never written in the address: use --password-file FILE");
    if (!ParseSftpAddress(Text, address, error)) throw EOptionValue("--dest", error);
    ApplySftpAddress(Item, address);
    Item.IsS3Item = false;
  }
  TFTPOptions& ftp = Item.FTPOptions();
  // The key and passphrase files are stored as paths and must exist now; the password itself is
  // read from its file and stored.
  if (Given(Values, "--identity")) ftp.SshIdentityFile = HostFile("--identity", Last(Values, "--identity"));
  if (Given(Values, "--passphrase-file"))
    ftp.SshPassphraseFile = HostFile("--passphrase-file", Last(Values, "--passphrase-file"));
  if (Given(Values, "--password-file"))
    ftp.Password = ReadSecretFile("--password-file", Last(Values, "--password-file"));
}

// The destination check's questions, answered for a command: the folder the
// user named is made (only its last level, as in the editor); a server is
// not connected to.
class TCommandLineAnswers final : public platform::TMessageBox {
public:
  // Answers by the request's caption: Yes only when it contains "path does not exist", and No to
  // anything else, so no other question of the check proceeds.
  platform::TModalResult Ask(const platform::TMessageRequest& Request) override {
    return Request.Caption.find("path does not exist") != std::string::npos ? platform::mrYes : platform::mrNo;
  }
};

// --encrypt: the archive's password comes from a file (a password is never
// taken on the command line); for a folder destination --password-file
// names it too, as nothing else there has a password.
void ApplyEncryption(TMirrorItem& Item, const TOptionValues& Values, bool FolderDestination) {
  // Picks the option that names the archive password file: --encrypt-password-file first, then
  // --password-file, but only for a folder destination; for remote kinds --password-file stays the
  // server password.
  std::string option;
  if (Given(Values, "--encrypt-password-file"))
    option = "--encrypt-password-file";
  else if (FolderDestination && Given(Values, "--password-file"))
    option = "--password-file";
  if (Given(Values, "--no-encrypt")) {
    if (!option.empty()) throw EOptionValue(option, "cannot be given with --no-encrypt");
    Item.EncryptArchive = false;
    return;
  }
  if (!Given(Values, "--encrypt") && option.empty()) return;
  const std::string named = option.empty() ? "--encrypt" : option;
  // A password file given alone is accepted only for an item already encrypted, so that item's
  // password can be replaced without repeating --encrypt.
  if (!Given(Values, "--encrypt") && !Item.EncryptArchive)
    throw EOptionValue(named, "names the archive password: add --encrypt");
  // The caller applies --zip/--mirror before this, so "--zip --encrypt" in one command passes.
  if (Item.Options().CopyType != moctZIP)
    throw EOptionValue(named, "only a ZIP item's archive is encrypted: add --zip");
  // --encrypt without a file is enough only when the item already has a password file.
  if (option.empty()) {
    if (Item.EncryptArchive && !Item.PasswordFile.empty()) return;
    throw EOptionValue("--encrypt", FolderDestination ? "needs --password-file FILE (the archive password)"
                                                      : "needs --encrypt-password-file FILE (the archive password)");
  }
  try {
    // A failure from setting the file is reported, with its message, under the option that named
    // the file.
    SetArchivePasswordFile(Item, HostFile(option, Last(Values, option)));
  } catch (const EArchivePassword& e) {
    throw EOptionValue(option, e.Message());
  }
}

} // namespace

// Built once on the first call; pointers handed out by AllItemOptions point into this static
// vector and stay valid for the rest of the run.
const std::vector<TItemOption>& ItemOptions() {
  static const std::vector<TItemOption> options{
      {"--source", TArity::Many, TValueKind::Folder, "DIR", "a folder to back up (with its subfolders)"},
      {"--include", TArity::Many, TValueKind::Text, "PATTERN", "back up only files matching (default *)"},
      {"--exclude", TArity::Many, TValueKind::Text, "PATTERN", "leave out files matching"},
      {"--dest", TArity::One, TValueKind::Destination, "DEST", "where the backup goes (a folder or a URL)"},
      {"--zip", TArity::Flag, TValueKind::None, "", "a ZIP archive instead of a copy of the tree"},
      {"--mirror", TArity::Flag, TValueKind::None, "", "a copy of the tree (the default)"},
      {"--encrypt", TArity::Flag, TValueKind::None, "", "ZIP: encrypt the archive with AES-256 (names stay readable)"},
      {"--no-encrypt", TArity::Flag, TValueKind::None, "", "ZIP: archives no longer encrypted"},
      {"--encrypt-password-file", TArity::One, TValueKind::File, "FILE",
       "with --encrypt: the archive password, the first line of FILE (only its owner may read it)"},
      {"--keep", TArity::One, TValueKind::Number, "N", "backups kept (1: only the latest)"},
      {"--delete", TArity::Flag, TValueKind::None, "", "delete files no longer on the source"},
      {"--no-delete", TArity::Flag, TValueKind::None, "", "keep files no longer on the source"},
      {"--days", TArity::One, TValueKind::Days, "mon,tue,...", "the days it runs on"},
      {"--every-day", TArity::Flag, TValueKind::None, "", "runs on every day"},
      {"--every", TArity::One, TValueKind::Number, "HOURS", "hours between runs on those days"},
      {"--on-change", TArity::Flag, TValueKind::None, "", "runs when a source folder changes"},
      {"--no-on-change", TArity::Flag, TValueKind::None, "", "no longer runs on changes"},
      {"--delay", TArity::One, TValueKind::Number, "MIN", "with --on-change: minutes of quiet before it runs"},
      {"--before", TArity::One, TValueKind::File, "CMD", "a program run before each backup"},
      {"--after", TArity::One, TValueKind::File, "CMD", "a program run after each backup"},
  };
  return options;
}

const std::vector<TDestinationKind>& DestinationKinds() {
  // Each kind pairs its scheme, its word used in messages, its address form and its own options
  // with four functions: a test of whether an item is of that kind, one applying --dest text and
  // options, one showing the address, and one giving details as JSON. Order matters because
  // DestinationKindOf takes the first kind whose test holds: SFTP items also pass the FTP test, so
  // SFTP comes first.
  static const std::vector<TDestinationKind> kinds{
      {"s3",
       "S3",
       "s3://BUCKET[/FOLDER]",
       {{"--endpoint", TArity::One, TValueKind::Text, "URL", "S3: the server, https://HOST[:PORT]"},
        {"--region", TArity::One, TValueKind::Text, "REGION", "S3: the region the keys sign for (us-east-1)"},
        {"--key-file", TArity::One, TValueKind::File, "FILE", "S3: access key and secret key, the first two lines"},
        {"--profile", TArity::One, TValueKind::Text, "NAME", "S3: keys from this profile of the credentials file"}},
       [](const TMirrorItem& Item) { return Item.IsS3Item; },
       ApplyS3,
       ItemS3Url,
       [](const TMirrorItem& Item) {
         const TS3Options& s3 = Item.S3Options();
         const char* keys = s3.KeySource == s3kEnvironment       ? "environment"
                            : s3.KeySource == s3kCredentialsFile ? "credentials file"
                                                                 : "item";
         // When no region is stored, us-east-1 is shown.
         return nlohmann::ordered_json{{"endpoint", s3.Endpoint},
                                       {"region", s3.Region.empty() ? "us-east-1" : s3.Region},
                                       {"bucket", s3.Bucket},
                                       {"keys", keys},
                                       {"profile", s3.Profile}};
       }},
      {"sftp",
       "SFTP",
       "sftp://USER@HOST[:PORT]/FOLDER",
       {{"--identity", TArity::One, TValueKind::File, "FILE", "SFTP: the private key to log in with"},
        {"--passphrase-file", TArity::One, TValueKind::File, "FILE",
         "SFTP: the key's passphrase is the first line of FILE"},
        {"--password-file", TArity::One, TValueKind::File, "FILE", "the password: the first line of FILE"}},
       [](const TMirrorItem& Item) { return Item.IsFTPItem && !Item.IsS3Item && Item.FTPOptions().UseSFTP; },
       ApplySftp,
       ItemSftpAddress,
       [](const TMirrorItem& Item) {
         const TFTPOptions& ftp = Item.FTPOptions();
         // Only whether a password is set is shown, never the password itself.
         return nlohmann::ordered_json{{"server", ftp.ServerAddr},
                                       {"port", ftp.Port},
                                       {"user", ftp.UserName},
                                       {"identity", ftp.SshIdentityFile},
                                       {"passphrase_file", ftp.SshPassphraseFile},
                                       {"password_set", !ftp.Password.empty()}};
       }},
      {"ftp",
       "FTP",
       "ftp://USER@HOST[:PORT]/FOLDER",
       {{"--password-file", TArity::One, TValueKind::File, "FILE", "the password: the first line of FILE"},
        {"--passive", TArity::Flag, TValueKind::None, "", "FTP: passive data connections"},
        {"--tls", TArity::Flag, TValueKind::None, "", "FTP: explicit TLS"}},
       [](const TMirrorItem& Item) { return Item.IsFTPItem && !Item.IsS3Item; },
       ApplyFtp,
       ShownFtp,
       [](const TMirrorItem& Item) {
         const TFTPOptions& ftp = Item.FTPOptions();
         return nlohmann::ordered_json{{"server", ftp.ServerAddr},   {"port", ftp.Port},
                                       {"user", ftp.UserName},       {"password_set", !ftp.Password.empty()},
                                       {"passive", ftp.PassiveMode}, {"tls", ftp.UseTLS}};
       }},
      // The folder kind comes last: it takes what no scheme claims.
      {"",
       "local",
       "FOLDER",
       {{"--password-file", TArity::One, TValueKind::File, "FILE", "with --encrypt: the archive password"}},
       [](const TMirrorItem& Item) { return !Item.IsRemoteItem(); },
       [](TMirrorItem& Item, const std::string& Text, const TOptionValues&) {
         // Without --dest text, a folder item keeps its folder.
         if (Text.empty()) return;
         Item.IsFTPItem = false;
         Item.IsS3Item = false;
         Item.SetDestinationPath(StoredFolder("--dest", Text));
       },
       [](const TMirrorItem& Item) { return ShownPath(Item.DestinationPath()); },
       {}},
  };
  return kinds;
}

// An item that no test claims falls to the last kind, the folder one.
const TDestinationKind& DestinationKindOf(const TMirrorItem& Item) {
  for (const TDestinationKind& kind : DestinationKinds())
    if (kind.Is(Item)) return kind;
  return DestinationKinds().back();
}

// An option named in several kinds, such as --password-file, is listed once, where it first
// appears: general options come first, then the kinds in table order, so the SFTP entry's help
// text is the one kept.
std::vector<const TItemOption*> AllItemOptions() {
  std::vector<const TItemOption*> all;
  std::set<std::string_view> seen;
  for (const TItemOption& option : ItemOptions())
    if (seen.insert(option.Name).second) all.push_back(&option);
  for (const TDestinationKind& kind : DestinationKinds())
    for (const TItemOption& option : kind.Options)
      if (seen.insert(option.Name).second) all.push_back(&option);
  return all;
}

// A linear search over a list rebuilt on each call; null for an unknown name.
const TItemOption* FindItemOption(std::string_view Name) {
  for (const TItemOption* option : AllItemOptions())
    if (option->Name == Name) return option;
  return nullptr;
}

// Starts from the defaults PrepareNewItem gives for the current time; clearing the rules leaves
// only the folders given with --source to become rules.
void PrepareCommandLineItem(TMirrorItem& Item) {
  PrepareNewItem(Item, platform::Now());
  // Only what is given: a fresh item has no rule yet.
  Item.Rules().Clear();
}

const std::vector<std::string>& DayWords() {
  static const std::vector<std::string> words{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  return words;
}

// Takes comma-separated words, ignoring case; each word's first three letters are matched against
// DayWords, and the index selects the day bit. For example, "Mon,WEDNESDAY" gives days 0 and 2. A
// word shorter than three letters is refused, as is the empty word produced by ",,", a trailing
// comma or an empty Text.
TMirrorOptionsDays ParseDays(const std::string& Text) {
  TMirrorOptionsDays days = 0;
  std::size_t start = 0;
  // The <= test also reads the empty word after a final comma; start passes the size only once the
  // last word is done.
  while (start <= Text.size()) {
    std::size_t end = Text.find(',', start);
    if (end == std::string::npos) end = Text.size();
    std::string word = Text.substr(start, end - start);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = std::find(DayWords().begin(), DayWords().end(), word.substr(0, 3));
    if (word.size() < 3 || at == DayWords().end())
      throw EOptionValue("--days", "'" + word + "' is not a day (mon,tue,wed,thu,fri,sat,sun)");
    days |= DayBit(static_cast<TMirrorOptionsDayType>(at - DayWords().begin()));
    start = end + 1;
  }
  return days;
}

// Bit d is read as the d-th day word. For example, bits 0 and 4 give "Mon, Fri"; all days and no
// days have their own words.
std::string DaysText(TMirrorOptionsDays Days) {
  if (Days == EveryDay) return "every day";
  if (Days == 0) return "no day";
  std::string text;
  for (std::size_t d = 0; d < DayWords().size(); ++d)
    if (Days & (1u << d)) {
      std::string word = DayWords()[d];
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      text += (text.empty() ? "" : ", ") + word;
    }
  return text;
}

// Only the first line counts, without any trailing '\r'. A file that cannot be opened, or an empty
// first line, is refused, so an empty password is never set this way.
std::string ReadSecretFile(const std::string& Option, const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) throw EOptionValue(Option, "cannot read " + File);
  std::string secret;
  std::getline(in, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) throw EOptionValue(Option, File + " holds no password on its first line");
  return secret;
}

// Adding an item requires --source and --dest. Each listed pair of opposite options given together
// is refused, reported under the first option of the pair. The later steps depend on this order:
// the kind's Apply and the copy type both come before ApplyEncryption, which needs to know whether
// the destination is a folder and whether the item is a ZIP.
void ApplyItemOptions(TMirrorItem& Item, const TOptionValues& Values, bool Adding) {
  if (Adding && !Given(Values, "--source")) throw EOptionValue("--source", "a new item needs at least one folder");
  if (Adding && !Given(Values, "--dest")) throw EOptionValue("--dest", "a new item needs a destination");
  for (const auto& [first, second] : {std::pair{"--zip", "--mirror"},
                                      {"--delete", "--no-delete"},
                                      {"--on-change", "--no-on-change"},
                                      {"--days", "--every-day"},
                                      {"--encrypt", "--no-encrypt"}})
    if (Given(Values, first) && Given(Values, second))
      throw EOptionValue(first, std::string("cannot be given with ") + second);

  // The destination: its kind from the scheme, and the options of that kind.
  const TDestinationKind* kind = &DestinationKindOf(Item);
  const std::string dest = Last(Values, "--dest");
  if (Given(Values, "--dest")) {
    const std::size_t scheme = dest.find("://");
    kind = nullptr;
    for (const TDestinationKind& k : DestinationKinds())
      if (scheme != std::string::npos ? k.Scheme == std::string_view(dest).substr(0, scheme) : k.Scheme.empty())
        kind = &k;
    if (kind == nullptr)
      throw EOptionValue("--dest", "'" + dest.substr(0, scheme) + "://' is no destination this program knows");
  }
  for (const TDestinationKind& other : DestinationKinds()) {
    if (&other == kind) continue;
    for (const TItemOption& option : other.Options) {
      const bool ownToo = std::any_of(kind->Options.begin(), kind->Options.end(),
                                      [&](const TItemOption& Own) { return Own.Name == option.Name; });
      if (!ownToo && Given(Values, option.Name))
        throw EOptionValue(std::string(option.Name), "does not apply to a " + std::string(kind->Word) + " destination");
    }
  }
  // Without --dest, the item's current kind is applied with empty text, which each Apply takes as
  // keeping the stored address.
  kind->Apply(Item, Given(Values, "--dest") ? dest : std::string(), Values);

  ApplyRules(Item, Values);
  if (Given(Values, "--zip")) Item.Options().CopyType = moctZIP;
  if (Given(Values, "--mirror")) Item.Options().CopyType = moctCopy;
  ApplyEncryption(Item, Values, kind->Scheme.empty());
  // The ranges are --keep 1..999, --every 1..168 hours (a week) and --delay 0..1440 minutes (a
  // day); a delay of 0 turns the delay off.
  if (Given(Values, "--keep")) Item.KeepNOlderBackups = Number(Values, "--keep", 1, 999);
  if (Given(Values, "--delete")) Item.DeleteDeletedFiles = true;
  if (Given(Values, "--no-delete")) Item.DeleteDeletedFiles = false;
  if (Given(Values, "--days")) Item.Options().OnDays = ParseDays(Last(Values, "--days"));
  if (Given(Values, "--every-day")) Item.Options().OnDays = EveryDay;
  if (Given(Values, "--every")) Item.Interval = Number(Values, "--every", 1, 24 * 7);
  if (Given(Values, "--delay")) {
    Item.DelayInterval = Number(Values, "--delay", 0, 24 * 60);
    Item.DelayIntervalEnabled = Item.DelayInterval > 0;
  }
  if (Given(Values, "--before"))
    SplitCommand("--before", Last(Values, "--before"), Item.Options().BeforeProg, Item.Options().BeforeParams);
  if (Given(Values, "--after"))
    SplitCommand("--after", Last(Values, "--after"), Item.Options().AfterProg, Item.Options().AfterParams);
}

void CheckItem(TMirrorItem& Item, const TMirrorItemList& List, const TMirrorItem* Original) {
  // The name is checked only for a new item or a renamed one; Original, when not null, is the list
  // entry Item is checked against as itself.
  if (Original == nullptr || Item.Name != Original->Name) {
    // The item's own stored name does not count against it (a change of case).
    const bool excluded = Original != nullptr && Original->ExcludeFromNameCheck;
    // The flag is set only around ValidateName and restored afterwards; the exception is caught
    // first, so the flag is restored even when the name is refused.
    if (Original != nullptr) const_cast<TMirrorItem*>(Original)->ExcludeFromNameCheck = true;
    std::string problem;
    try {
      List.ValidateName(Item);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (Original != nullptr) const_cast<TMirrorItem*>(Original)->ExcludeFromNameCheck = excluded;
    if (!problem.empty()) throw EOptionValue("NAME", problem);
  }
  if (!Item.IsFTPItem && Item.DestinationPath().empty())
    throw EOptionValue("--dest", "Destination folder must be specified");
  const int code = Item.Validate(&List.Collection(), Original);
  if (code != 0) {
    std::string message;
    Item.ValidationMessage(code, message);
    // Carriage returns in the message become newlines for the command's output.
    std::replace(message.begin(), message.end(), '\r', '\n');
    // Each validation code is reported under the option that changes it; codes not listed here go
    // to --dest.
    const char* option = code == 4                  ? "--password-file"
                         : code == 10               ? "--delete"
                         : code == 11               ? "--delete"
                         : code == 16               ? "NAME"
                         : code == 14 || code == 15 ? "--zip"
                                                    : "--dest";
    throw EOptionValue(option, message);
  }
  int rule = 0;
  std::string message;
  // ShownPathsIn turns the stored paths in the sources' message into their shown form.
  if (!Item.CheckRuleSources(rule, message)) throw EOptionValue("--source", ShownPathsIn(message));
  if (Item.Rules().Count() == 0) throw EOptionValue("--source", "the item has no source folder");
  if (!Item.CheckExternalPrograms(message))
    throw EOptionValue(message.find("before") != std::string::npos ? "--before" : "--after", message);
  // Last: it may make the destination folder, which a refused item must not
  // leave behind.
  TCommandLineAnswers answers;
  // While scoped lives, the check's questions go to TCommandLineAnswers instead of a window.
  platform::TScopedMessageBox scoped(answers);
  message.clear();
  try {
    // Exceptions from the check also become a message, so every failure here ends as an
    // EOptionValue on --dest.
    const int verified = Item.VerifyDestination({}, [](const std::string& Path) { return ShownPath(Path); });
    if (verified != 0) Item.ValidationMessage(verified, message);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!message.empty()) {
    std::replace(message.begin(), message.end(), '\r', '\n');
    throw EOptionValue("--dest", ShownPathsIn(message));
  }
}

} // namespace tarnwall
