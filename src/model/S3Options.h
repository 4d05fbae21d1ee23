// The object-storage settings of a backup item: where the bucket is and how
// the item signs in. The folder (key prefix) is the item's destination path
// ("/folder/sub"); the item is shown as s3://bucket/folder.
//
// The secret key is stored like the FTP password (with the settings, which
// are enciphered when the configuration enciphers them) and is never put in
// a log line. Every property left at its default is not stored, so items of
// other kinds stream as before. Keys may instead come from the environment
// (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY) or from the shared credentials
// file (~/.aws/credentials, or AWS_SHARED_CREDENTIALS_FILE) with a profile.
#pragma once

#include <string>

#include "base/Classes.h"

namespace tarnwall {

// Where an item's keys come from.
enum TS3KeySource { s3kItem = 0, s3kEnvironment = 1, s3kCredentialsFile = 2 };

class TS3Options : public TPersistent {
public:
  const char* ClassName() const override { return "TS3Options"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  std::string Endpoint; // "https://host[:port]"
  std::string Region;   // "" is us-east-1
  std::string Bucket;
  int KeySource = s3kItem;
  std::string AccessKey;
  std::string SecretKey;
  std::string Profile; // of the credentials file; "" is "default"
  // A PEM file of the certificate (or its CA) the user accepted; "" for the
  // system's CA store.
  std::string CertificateFile;
  int Timeout = 60;
};

} // namespace tarnwall
