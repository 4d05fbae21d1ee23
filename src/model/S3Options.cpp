/*
 * Copies the object-storage settings from another TS3Options and lists them as persisted
 * properties for the shared streaming layer.
 */
#include "model/S3Options.h"

#include "base/Published.h"

namespace tarnwall {

// Copies every field one by one; any other source type goes to the base class's assignment.
void TS3Options::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TS3Options*>(Source);
  if (s == nullptr) return TPersistent::Assign(Source);
  Endpoint = s->Endpoint;
  Region = s->Region;
  Bucket = s->Bucket;
  KeySource = s->KeySource;
  AccessKey = s->AccessKey;
  SecretKey = s->SecretKey;
  Profile = s->Profile;
  CertificateFile = s->CertificateFile;
  Timeout = s->Timeout;
}

const TPropList& TS3Options::Properties() const {
  using C = TS3Options;
  // The integer defaults 0 and 60 equal the members' initial values.
  static const TPropList props = {
      prop::String("Endpoint", &C::Endpoint),    prop::String("Region", &C::Region),
      prop::String("Bucket", &C::Bucket),        prop::Integer("KeySource", &C::KeySource, 0),
      prop::String("AccessKey", &C::AccessKey),  prop::String("SecretKey", &C::SecretKey),
      prop::String("Profile", &C::Profile),      prop::String("CertificateFile", &C::CertificateFile),
      prop::Integer("Timeout", &C::Timeout, 60),
  };
  return props;
}

} // namespace tarnwall
