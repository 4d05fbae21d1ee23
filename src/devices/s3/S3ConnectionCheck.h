// "Test connection" for an object-storage item: signs in, lists the folder,
// puts and deletes a small probe object, and says in words what failed.
// Runs on the calling thread (blocking, bounded by the item's time-out).
#pragma once

#include <string>

namespace tarnwall {

class TMirrorItem;

struct TS3ConnectionReport {
  bool Ok = false;
  // One line per step taken ("Listed s3://b/f: 12 objects in the first page"),
  // the last naming the failure when !Ok. Never holds the secret key.
  std::string Text;
};

TS3ConnectionReport TestS3Connection(const TMirrorItem& Item);

} // namespace tarnwall
