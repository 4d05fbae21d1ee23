// An item's object-storage settings as users type and read them
// ("s3://bucket/folder" with the endpoint beside it), and the endpoint a
// device signs in with. Pure functions of their arguments and the process's
// environment; safe from any thread.
#pragma once

#include <string>

#include "devices/s3/S3Client.h"

namespace tarnwall {

class TMirrorItem;
class TS3Options;

// "s3://bucket/folder/sub" -> Bucket "bucket", Folder "folder/sub" (no
// leading or trailing '/'; "" for the bucket's root). False with Error set
// for another scheme, a missing or invalid bucket name (3-63 characters:
// lower-case letters, digits, '.', '-', starting and ending with a letter or
// digit), or a folder with an empty, "." or ".." part.
bool ParseS3Url(const std::string& Url, std::string& Bucket, std::string& Folder, std::string& Error);
// The inverse: "s3://bucket/folder" ("s3://bucket" for the root).
std::string FormatS3Url(const std::string& Bucket, const std::string& Folder);

// "" when Url may be used as an endpoint: https, or http to this machine
// (127.0.0.1, ::1, localhost). Otherwise what is wrong (no scheme, another
// scheme), or, for http elsewhere, Warning says that keys and data travel
// unencrypted (and the answer is "").
std::string CheckS3Endpoint(const std::string& Url, std::string& Warning);

// Makes Item an object-storage item for Url (see ParseS3Url) on Endpoint
// ("" keeps the item's) and Region ("" keeps the item's). False with Error
// set when Url or Endpoint is refused; nothing is changed then.
bool ApplyS3Destination(TMirrorItem& Item, const std::string& Url, const std::string& Endpoint,
                        const std::string& Region, std::string& Error);
// The item's destination as s3://bucket/folder.
std::string ItemS3Url(const TMirrorItem& Item);

// The endpoint and keys a device for Options signs in with: the item's keys,
// the environment's, or the credentials file's profile. Raises
// EDestinationDeviceException naming what is missing (never the secret).
s3::TS3Endpoint ResolveS3Endpoint(const TS3Options& Options);

} // namespace tarnwall
