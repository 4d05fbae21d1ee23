// The object-storage server of the tests: a one-node gateway
// (tests/devices/s3/s3-gateway.sh) started once per test program, on first
// use, and stopped when the program ends; or the one whose folder
// TARNWALL_S3_GATEWAY_DIR names (started by CTest's fixture, left running).
// Each test takes a bucket of its own (NewBucket).
#pragma once

#include <string>

#include "devices/s3/S3Client.h"

namespace tarnwall::test {

// The running gateway's endpoint, or null with WhyNot set when its daemons
// cannot run on this machine (packages missing). A gateway that should run
// but does not start fails the calling test.
const s3::TS3Endpoint* S3Gateway(std::string& WhyNot);

// A new, empty bucket on Endpoint with a name no other test uses.
std::string NewBucket(s3::TS3Client& Client);

} // namespace tarnwall::test

// Skips the test (with the reason) where no gateway can run; sets Endpoint.
#define REQUIRE_S3_GATEWAY(Endpoint)                                                                                   \
  std::string s3WhyNot_;                                                                                               \
  const ::tarnwall::s3::TS3Endpoint* Endpoint##Ptr_ = ::tarnwall::test::S3Gateway(s3WhyNot_);                          \
  if (!Endpoint##Ptr_) GTEST_SKIP() << s3WhyNot_;                                                                      \
  const ::tarnwall::s3::TS3Endpoint& Endpoint = *Endpoint##Ptr_
