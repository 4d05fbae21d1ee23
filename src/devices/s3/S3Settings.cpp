#include "devices/s3/S3Settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "devices/DestinationDevices.h"
#include "model/MirrorItem.h"

namespace tarnwall {

namespace {

// Accepts 3 to 63 lower-case letters, digits, '.' and '-', first and last being a letter or digit:
// "my-bucket" passes, "ab" and "-abc" fail.
bool ValidBucket(const std::string& Name) {
  if (Name.size() < 3 || Name.size() > 63) return false;
  for (char c : Name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
          c == '-'))
      return false;
  return std::isalnum(static_cast<unsigned char>(Name.front())) &&
         std::isalnum(static_cast<unsigned char>(Name.back()));
}

// Strips spaces, tabs and carriage returns (left by CRLF files) from both ends; all-blank text
// gives "".
std::string Trim(const std::string& Text) {
  const std::size_t first = Text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return Text.substr(first, Text.find_last_not_of(" \t\r") - first + 1);
}

// An unset variable reads as "", so callers treat unset and empty alike.
std::string Env(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? value : "";
}

} // namespace

bool ParseS3Url(const std::string& Url, std::string& Bucket, std::string& Folder, std::string& Error) {
  if (Url.compare(0, 5, "s3://") != 0) {
    Error = "An object-storage destination is written s3://bucket/folder";
    return false;
  }
  const std::string rest = Url.substr(5);
  const std::size_t slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  if (!ValidBucket(bucket)) {
    Error = "\"" + bucket + "\" is not a bucket name (3 to 63 lower-case letters, digits, '.' and '-')";
    return false;
  }
  std::string folder = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (!folder.empty()) {
    std::size_t start = 0;
    // Walks the '/'-separated parts; a control character is any byte below 32 or 127.
    for (;;) {
      const std::size_t next = folder.find('/', start);
      const std::string part = folder.substr(start, next == std::string::npos ? std::string::npos : next - start);
      bool control = false;
      for (unsigned char c : part) control = control || c < 32 || c == 127;
      if (part.empty() || part == "." || part == ".." || control) {
        Error = "The folder \"" + folder + "\" has an empty, \".\" or \"..\" part or a control character";
        return false;
      }
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  Bucket = bucket;
  Folder = folder;
  return true;
}

std::string FormatS3Url(const std::string& Bucket, const std::string& Folder) {
  std::string folder = Folder;
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return "s3://" + Bucket + (folder.empty() ? "" : "/" + folder);
}

// Returns the error text, "" when accepted; Warning is set only for plain http to a host other
// than the loopback names.
std::string CheckS3Endpoint(const std::string& Url, std::string& Warning) {
  Warning.clear();
  if (Url.compare(0, 8, "https://") == 0) return Url.size() > 8 ? "" : "The endpoint names no server";
  if (Url.compare(0, 7, "http://") != 0)
    return "The endpoint \"" + Url + "\" must start with https:// (or http:// for this machine)";
  std::string host = Url.substr(7);
  host = host.substr(0, host.find('/'));
  // "[::1]" is matched before the cut at ':' because the IPv6 form itself holds colons.
  if (host.rfind("[::1]", 0) == 0) return "";
  host = host.substr(0, host.find(':'));
  if (host.empty()) return "The endpoint names no server";
  if (host != "127.0.0.1" && host != "localhost")
    Warning = "The endpoint " + Url + " is plain http: keys are signed, but data and names travel unencrypted";
  return "";
}

bool ApplyS3Destination(TMirrorItem& Item, const std::string& Url, const std::string& Endpoint,
                        const std::string& Region, std::string& Error) {
  std::string bucket, folder, warning;
  if (!ParseS3Url(Url, bucket, folder, Error)) return false;
  // An empty Endpoint or Region argument keeps the item's stored value.
  const std::string endpoint = Endpoint.empty() ? Item.S3Options().Endpoint : Endpoint;
  if (endpoint.empty()) {
    Error = "An object-storage destination needs an endpoint (https://host)";
    return false;
  }
  if (Error = CheckS3Endpoint(endpoint, warning); !Error.empty()) return false;
  Item.IsS3Item = true;
  Item.IsFTPItem = false;
  TS3Options& options = Item.S3Options();
  options.Endpoint = endpoint;
  if (!Region.empty()) options.Region = Region;
  options.Bucket = bucket;
  // The path always starts and ends with '/': "/a/b/", or "/" for the bucket root.
  Item.SetDestinationPath("/" + folder + (folder.empty() ? "" : "/"));
  return true;
}

std::string ItemS3Url(const TMirrorItem& Item) { return FormatS3Url(Item.S3Options().Bucket, Item.DestinationPath()); }

// Region defaults to us-east-1; every key source throws EDestinationDeviceException when either
// key ends up empty.
s3::TS3Endpoint ResolveS3Endpoint(const TS3Options& Options) {
  s3::TS3Endpoint endpoint;
  endpoint.Url = Options.Endpoint;
  endpoint.Region = Options.Region.empty() ? "us-east-1" : Options.Region;
  endpoint.CaFile = Options.CertificateFile;
  endpoint.TimeoutSeconds = Options.Timeout;
  switch (Options.KeySource) {
  case s3kEnvironment:
    endpoint.AccessKey = Env("AWS_ACCESS_KEY_ID");
    endpoint.SecretKey = Env("AWS_SECRET_ACCESS_KEY");
    if (endpoint.AccessKey.empty() || endpoint.SecretKey.empty())
      throw EDestinationDeviceException("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
    break;
  case s3kCredentialsFile: {
    // The file is AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials, and the profile is
    // "default" unless one is set.
    std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty()) file = Env("HOME") + "/.aws/credentials";
    const std::string profile = Options.Profile.empty() ? std::string("default") : Options.Profile;
    std::ifstream in(file);
    if (!in) throw EDestinationDeviceException("Unable to read the credentials file " + file);
    std::string line;
    bool inProfile = false;
    // Lines starting '#' or ';' are skipped, "[name]" switches whether the following lines count,
    // and within the profile a later key line overrides an earlier one.
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        inProfile = Trim(line.substr(1, line.size() - 2)) == profile;
        continue;
      }
      const std::size_t eq = line.find('=');
      if (!inProfile || eq == std::string::npos) continue;
      const std::string name = Trim(line.substr(0, eq));
      if (name == "aws_access_key_id") endpoint.AccessKey = Trim(line.substr(eq + 1));
      if (name == "aws_secret_access_key") endpoint.SecretKey = Trim(line.substr(eq + 1));
    }
    if (endpoint.AccessKey.empty() || endpoint.SecretKey.empty())
      throw EDestinationDeviceException("The profile " + profile + " of " + file + " has no access key and secret key");
    break;
  }
  default:
    endpoint.AccessKey = Options.AccessKey;
    endpoint.SecretKey = Options.SecretKey;
    if (endpoint.AccessKey.empty() || endpoint.SecretKey.empty())
      throw EDestinationDeviceException("The item has no access key and secret key for its bucket");
  }
  return endpoint;
}

} // namespace tarnwall
