// Request signing for object storage (signature version 4) and the hashing
// and encoding it rests on. Pure functions: safe from any thread.
//
// The caller gives the request as it will be sent: the canonical URI (each
// path segment already percent-encoded, see UriEncode), the query as
// name/value pairs (encoded and sorted here), and the headers to sign (the
// host always among them). Nothing here logs or keeps the secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwall::s3 {

using TStringPairs = std::vector<std::pair<std::string, std::string>>;

std::string Sha256Hex(std::string_view Data);
std::string HmacSha256(std::string_view Key, std::string_view Data); // raw 32 bytes
std::string HexEncode(std::string_view Bytes);
std::string Base64Encode(std::string_view Bytes);
// The SHA-256 of no bytes, the payload hash of every request without a body.
inline constexpr const char* EmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and '/' unless
// EncodeSlash), upper-case hex: the one encoding the signature accepts.
std::string UriEncode(std::string_view Text, bool EncodeSlash);
// Undoes percent-encoding ('+' stays '+'). False for a malformed escape.
bool UriDecode(std::string_view Text, std::string& Out);
// "a=1&b=&c=x%2Fy": names and values encoded, sorted by encoded name then
// value; a name without value is written "name=".
std::string CanonicalQueryString(const TStringPairs& Query);

struct TSigV4Request {
  std::string Method;       // "GET"
  std::string CanonicalUri; // "/bucket/key%20with%20blank"
  TStringPairs Query;
  TStringPairs Headers;    // names in any case; values are trimmed here
  std::string PayloadHash; // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct TSigV4Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string Service = "s3";
};

struct TSigV4Result {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string SignedHeaders; // "host;x-amz-date"
  std::string Signature;     // hex
  std::string Authorization; // the header's value
};

// AmzDate is the request's time as "20150830T123600Z"; the same value must be
// sent (x-amz-date) and is expected among the headers.
TSigV4Result SignV4(const TSigV4Request& Request, const TSigV4Credentials& Credentials, const std::string& AmzDate);

// "20150830T123600Z" for a time in seconds since 1970 (UTC).
std::string AmzDateOf(long long UnixSeconds);

} // namespace tarnwall::s3
