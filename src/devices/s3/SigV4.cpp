/*
 * Builds signature-version-4 request signatures on OpenSSL's SHA-256 and HMAC, along with the hex,
 * base64 and percent encodings the signed strings use. SignV4 folds the headers into canonical
 * form and builds the canonical request and the string to sign. It then derives the signing key
 * from the secret in four HMAC steps (day, region, service, "aws4_request") and assembles the
 * Authorization value. AmzDateOf supplies the date string SignV4 expects.
 */
#include "devices/s3/SigV4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace tarnwall::s3 {

std::string HexEncode(std::string_view Bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (unsigned char c : Bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view Data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view Key, std::string_view Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()),
       Data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Base64Encode(std::string_view Bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the +1:
  // 5 bytes get a 9-byte buffer, n is 8, and the string is cut to that.
  std::string out(4 * ((Bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(Bytes.data()), static_cast<int>(Bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string UriEncode(std::string_view Text, bool EncodeSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (unsigned char c : Text) {
    // Bytes are tested as unsigned char so isalnum gets a valid argument; "a b/c" gives "a%20b/c",
    // or "a%20b%2Fc" with EncodeSlash.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !EncodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool UriDecode(std::string_view Text, std::string& Out) {
  Out.clear();
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '%') {
      Out += Text[i];
      continue;
    }
    // A '%' needs two hex digits after it. "%4" at the end or "%zz" fails the whole decode,
    // leaving Out with what was decoded so far.
    if (i + 2 >= Text.size() || !std::isxdigit(static_cast<unsigned char>(Text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(Text[i + 2])))
      return false;
    Out += static_cast<char>(std::stoi(std::string(Text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

std::string CanonicalQueryString(const TStringPairs& Query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(Query.size());
  for (const auto& [name, value] : Query) encoded.emplace_back(UriEncode(name, true), UriEncode(value, true));
  // Sorting comes after encoding, and pairs compare by name and then by value, so repeated names
  // get a fixed order.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

namespace {

std::string Lower(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string TrimValue(const std::string& Value) {
  std::string out;
  bool blank = false;
  for (char c : Value) {
    if (c == ' ' || c == '\t') {
      // A blank counts only once something was written, and it is emitted only before a following
      // character, so "  a \t b  " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

} // namespace

TSigV4Result SignV4(const TSigV4Request& Request, const TSigV4Credentials& Credentials, const std::string& AmzDate) {
  // Header names are unique once lower-cased; repeated ones join with ','.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : Request.Headers) {
    // The map keys are lower-cased names, so "Host" and "host" share one slot. Iteration yields
    // names in sorted order, which both the canonical headers and the SignedHeaders list need.
    std::string& slot = headers[Lower(name)];
    slot += (slot.empty() ? "" : ",") + TrimValue(value);
  }
  TSigV4Result result;
  std::string canonicalHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ':' + value + '\n';
    result.SignedHeaders += (result.SignedHeaders.empty() ? "" : ";") + name;
  }
  result.CanonicalRequest = Request.Method + '\n' + Request.CanonicalUri + '\n' + CanonicalQueryString(Request.Query) +
                            '\n' + canonicalHeaders + '\n' + result.SignedHeaders + '\n' + Request.PayloadHash;
  // The first eight characters of AmzDate ("20150830") are the day used in the credential scope
  // and in the first key step.
  const std::string day = AmzDate.substr(0, 8);
  const std::string scope = day + '/' + Credentials.Region + '/' + Credentials.Service + "/aws4_request";
  result.StringToSign = "AWS4-HMAC-SHA256\n" + AmzDate + '\n' + scope + '\n' + Sha256Hex(result.CanonicalRequest);
  // Each HMAC output is the raw 32-byte key of the next step; only the final signature is
  // hex-encoded.
  std::string key = HmacSha256("AWS4" + Credentials.SecretKey, day);
  key = HmacSha256(key, Credentials.Region);
  key = HmacSha256(key, Credentials.Service);
  key = HmacSha256(key, "aws4_request");
  result.Signature = HexEncode(HmacSha256(key, result.StringToSign));
  result.Authorization = "AWS4-HMAC-SHA256 Credential=" + Credentials.AccessKey + '/' + scope +
                         ", SignedHeaders=" + result.SignedHeaders + ", Signature=" + result.Signature;
  return result;
}

std::string AmzDateOf(long long UnixSeconds) {
  const std::time_t t = static_cast<std::time_t>(UnixSeconds);
  std::tm utc{};
  // gmtime_r converts without shared static state; 0 gives "19700101T000000Z".
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

} // namespace tarnwall::s3
