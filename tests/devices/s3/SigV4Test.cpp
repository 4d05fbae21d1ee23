#include "devices/s3/SigV4.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwall::s3 {
namespace {

// Published signature version 4 examples: the generic suite (service
// "service", host example.amazonaws.com) and the object-storage examples
// (bucket examplebucket). Each signature must match to the last digit.
struct TVector {
  const char* Name;
  TSigV4Request Request;
  TSigV4Credentials Credentials;
  const char* AmzDate;
  const char* Signature;
};

const TSigV4Credentials SuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
const TSigV4Credentials BucketKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                                   "s3"};
const TStringPairs SuiteHeaders{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
const std::string BucketHost = "examplebucket.s3.amazonaws.com";

TEST(SigV4, PublishedVectors) {
  const TVector vectors[] = {
      {"get-vanilla",
       {"GET", "/", {}, SuiteHeaders, EmptyPayloadHash},
       SuiteKeys,
       "20150830T123600Z",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, SuiteHeaders, EmptyPayloadHash},
       SuiteKeys,
       "20150830T123600Z",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST", "/", {}, SuiteHeaders, EmptyPayloadHash},
       SuiteKeys,
       "20150830T123600Z",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"object GET with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", BucketHost},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", EmptyPayloadHash},
         {"x-amz-date", "20130524T000000Z"}},
        EmptyPayloadHash},
       BucketKeys,
       "20130524T000000Z",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"object PUT, a '$' in the key",
       {"PUT",
        "/" + UriEncode("test$file.text", false),
        {},
        {{"Host", BucketHost},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       BucketKeys,
       "20130524T000000Z",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"bucket sub-resource without value",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", BucketHost}, {"x-amz-content-sha256", EmptyPayloadHash}, {"x-amz-date", "20130524T000000Z"}},
        EmptyPayloadHash},
       BucketKeys,
       "20130524T000000Z",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"listing query",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", BucketHost}, {"x-amz-content-sha256", EmptyPayloadHash}, {"x-amz-date", "20130524T000000Z"}},
        EmptyPayloadHash},
       BucketKeys,
       "20130524T000000Z",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const TVector& v : vectors) {
    const TSigV4Result r = SignV4(v.Request, v.Credentials, v.AmzDate);
    EXPECT_EQ(r.Signature, v.Signature) << v.Name << "\n" << r.CanonicalRequest << "\n--\n" << r.StringToSign;
  }
}

TEST(SigV4, AuthorizationHeaderAndPayloadHash) {
  const TSigV4Result r = SignV4({"GET", "/", {}, SuiteHeaders, EmptyPayloadHash}, SuiteKeys, "20150830T123600Z");
  EXPECT_EQ(r.Authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                             "SignedHeaders=host;x-amz-date, "
                             "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(Sha256Hex(""), EmptyPayloadHash);
  EXPECT_EQ(AmzDateOf(1440938160), "20150830T123600Z");
}

TEST(SigV4, CanonicalQueryEncodesAndSorts) {
  struct {
    TStringPairs Query;
    const char* Canonical;
  } cases[] = {
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "a b/c+d"}, {"list-type", "2"}, {"delimiter", "/"}},
       "delimiter=%2F&list-type=2&prefix=a%20b%2Fc%2Bd"},
      {{{"b", "2"}, {"a", "z"}, {"a", "y"}}, "a=y&a=z&b=2"},
      {{{"k~_.-", "\xC3\xA9\x01"}}, "k~_.-=%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQueryString(c.Query), c.Canonical);
  EXPECT_EQ(UriEncode("dir/a b%.txt", false), "dir/a%20b%25.txt");
  std::string decoded;
  EXPECT_TRUE(UriDecode("a%2Fb%20c+", decoded));
  EXPECT_EQ(decoded, "a/b c+");
  EXPECT_FALSE(UriDecode("bad%2", decoded));
  EXPECT_FALSE(UriDecode("bad%zz", decoded));
}

} // namespace
} // namespace tarnwall::s3
