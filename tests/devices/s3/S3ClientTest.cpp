/*
 * Runs TS3Client against a live gateway, with each test first obtaining the endpoint through
 * REQUIRE_S3_GATEWAY and making its own bucket with test::NewBucket. The tests cover single-object
 * calls with metadata and ranges, paged listing with a delimiter, batch delete, parallel multipart
 * upload with progress and cancel, explicit abort of open uploads, and how refusals are reported.
 * Small helpers adapt the client's callback interfaces: ReaderOf serves a string as a positional
 * body source, Get collects a download into a string and Keys gathers the listed keys.
 */
#include "devices/s3/S3Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/s3/S3Gateway.h"
#include "devices/s3/SigV4.h"

namespace tarnwall::s3 {
namespace {

// The output is deterministic for a given Seed, so a failing run repeats with the same bytes. Each
// char keeps only the low byte of the generator's 32-bit output.
std::string RandomBytes(std::size_t Size, unsigned Seed) {
  std::mt19937 random(Seed);
  std::string out(Size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TS3BodyReader ReaderOf(const std::string& Data) {
  // The lambda holds Data by reference, so the string must outlive every read the client makes,
  // including reads of parts done in parallel.
  return [&Data](std::int64_t Offset, char* Buffer, std::size_t Count) {
    // A part that starts past the end (a source shorter than promised) gets nothing.
    if (static_cast<std::size_t>(Offset) >= Data.size()) return std::size_t{0};
    // Clamps the copy to what is left: with 12 bytes of data and Offset 10, a Count of 5 copies 2
    // bytes.
    const std::size_t n = std::min(Count, Data.size() - static_cast<std::size_t>(Offset));
    std::copy_n(Data.data() + Offset, n, Buffer);
    return n;
  };
}

// First and Last of -1 ask for the whole object. The tests use 6,10 for bytes 6 through 10
// inclusive ("world") and 6,-1 for byte 6 to the end.
std::string Get(TS3Client& Client, const std::string& Bucket, const std::string& Key, std::int64_t First = -1,
                std::int64_t Last = -1) {
  std::string out;
  Client.GetObject(
      Bucket, Key,
      [&out](const char* Data, std::size_t Count) {
        out.append(Data, Count);
        return true;
      },
      First, Last);
  return out;
}

std::vector<std::string> Keys(TS3Client& Client, const std::string& Bucket, const std::string& Prefix) {
  std::vector<std::string> keys;
  // An empty delimiter lists every key under Prefix flat, with no common prefixes.
  Client.ListObjects(Bucket, Prefix, "", [&keys](const TS3Object& o) { keys.push_back(o.Key); });
  return keys;
}

TEST(S3Client, PutHeadGetRangeDeleteWithMetadata) {
  REQUIRE_S3_GATEWAY(endpoint);
  TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  // The key mixes a space, reserved URL characters and non-ASCII bytes, so it round-trips only if
  // every request encodes it the same way for the path and for signing.
  const std::string key = "dir/a b+c%&=?~\xC3\xA9.txt";
  const std::string body = "hello world\n";
  const std::string etag = client.PutObject(bucket, key, body, {{"mtime-ns", "1700000000123456789"}, {"mode", "640"}});
  EXPECT_EQ(etag, "6f5902ac237024bdd0c176cb93063dc4"); // the body's MD5

  TS3Head head;
  ASSERT_TRUE(client.HeadObject(bucket, key, head));
  EXPECT_EQ(head.Size, 12);
  EXPECT_EQ(head.ETag, etag);
  EXPECT_EQ(head.Metadata["mtime-ns"], "1700000000123456789");
  EXPECT_EQ(head.Metadata["mode"], "640");
  EXPECT_EQ(Get(client, bucket, key), body);
  EXPECT_EQ(Get(client, bucket, key, 6, 10), "world");
  EXPECT_EQ(Get(client, bucket, key, 6), "world\n");
  // The listing returns exactly the original key bytes, so key decoding in listings matches what
  // was sent.
  EXPECT_EQ(Keys(client, bucket, "dir/"), std::vector<std::string>{key});

  // The copy must carry the source's metadata along, which is checked through mode.
  client.CopyObject(bucket, key, "copy/" + key);
  ASSERT_TRUE(client.HeadObject(bucket, "copy/" + key, head));
  EXPECT_EQ(head.Metadata["mode"], "640");
  EXPECT_EQ(Get(client, bucket, "copy/" + key), body);

  client.DeleteObject(bucket, key);
  EXPECT_FALSE(client.HeadObject(bucket, key, head));
  client.DeleteObject(bucket, key); // gone already: no error
}

TEST(S3Client, ListingPagesPrefixesAndBatchDelete) {
  REQUIRE_S3_GATEWAY(endpoint);
  TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  std::vector<std::string> keys;
  // The 1003 keys are numbered from 10000 so their names sort in the order they were pushed, which
  // is what lets files compare equal to keys.
  for (int i = 0; i < 1003; ++i) keys.push_back("p/f" + std::to_string(10000 + i));
  for (const std::string& key : keys) client.PutObject(bucket, key, "x", {});
  client.PutObject(bucket, "p/sub/deep", "y", {});
  client.PutObject(bucket, "other", "z", {});

  // The counter is read just before listing, so the difference counts only listing pages: 1003
  // files plus one common prefix take two pages.
  const auto before = client.Counters().Requests.load();
  std::vector<std::string> files, prefixes;
  client.ListObjects(
      bucket, "p/", "/", [&](const TS3Object& o) { files.push_back(o.Key); },
      [&](const std::string& p) { prefixes.push_back(p); });
  EXPECT_EQ(client.Counters().Requests - before, 2); // 1,000 a page
  EXPECT_EQ(files, keys);
  EXPECT_EQ(prefixes, std::vector<std::string>{"p/sub/"});

  // A key that never existed is added to the batch, yet the returned list must stay empty.
  keys.push_back("p/never-was");
  EXPECT_TRUE(client.DeleteObjects(bucket, keys).empty());
  // Only the key outside p/ and the p/sub/deep key, which was never in the batch, remain, in key
  // order.
  EXPECT_EQ(Keys(client, bucket, ""), (std::vector<std::string>{"other", "p/sub/deep"}));
}

TEST(S3Client, MultipartInParallelWholeOrNothing) {
  REQUIRE_S3_GATEWAY(endpoint);
  TS3Client client(endpoint);
  // With a 5 MiB threshold and part size, the 12 MiB + 17 byte body splits into parts of 5 MiB, 5
  // MiB and 2 MiB + 17 bytes, three in all, which is why the ETag ends in -3.
  client.MultipartThreshold = 5 << 20;
  client.PartSize = 5 << 20;
  client.PartWorkers = 3;
  const std::string bucket = test::NewBucket(client);
  const std::string data = RandomBytes((12 << 20) + 17, 1);

  // Records every byte total the progress callback reports; the last one must equal the whole
  // size.
  std::vector<std::int64_t> progress;
  const std::string etag = client.PutFile(bucket, "big.bin", static_cast<std::int64_t>(data.size()), ReaderOf(data),
                                          {{"mode", "600"}}, [&](std::int64_t Done) {
                                            progress.push_back(Done);
                                            return true;
                                          });
  EXPECT_TRUE(etag.size() > 2 && etag.substr(etag.size() - 2) == "-3") << "[" << etag << "]";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<std::int64_t>(data.size()));
  TS3Head head;
  ASSERT_TRUE(client.HeadObject(bucket, "big.bin", head));
  EXPECT_EQ(head.Size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(head.Metadata["mode"], "600");
  // EXPECT_TRUE on == reports a mismatch without printing both 12 MiB strings.
  EXPECT_TRUE(Get(client, bucket, "big.bin") == data);

  // Stopped half-way: no object, and no upload left open.
  EXPECT_THROW(client.PutFile(bucket, "stopped.bin", static_cast<std::int64_t>(data.size()), ReaderOf(data), {},
                              [](std::int64_t) { return false; }),
               ES3Exception);
  // A source shorter than promised fails the same way.
  const std::string shortData = data.substr(0, 7 << 20);
  // Only 7 MiB of the promised size exist. The second part comes up 3 MiB short, and the third
  // part, starting at 10 MiB, gets nothing from ReaderOf.
  EXPECT_THROW(client.PutFile(bucket, "short.bin", static_cast<std::int64_t>(data.size()), ReaderOf(shortData), {}),
               ES3Exception);
  EXPECT_FALSE(client.HeadObject(bucket, "stopped.bin", head));
  EXPECT_FALSE(client.HeadObject(bucket, "short.bin", head));
  // An empty list under the whole bucket shows that both failed uploads were aborted rather than
  // left open.
  EXPECT_TRUE(client.ListMultipartUploads(bucket, "").empty());
}

TEST(S3Client, OpenUploadsAreListedAndAborted) {
  REQUIRE_S3_GATEWAY(endpoint);
  TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  for (const char* key : {"item/left.bin", "elsewhere/left.bin"}) {
    // Sends a raw create-multipart-upload request (POST with the uploads query) and never
    // completes it, leaving one open upload under each key.
    TS3Request create;
    create.Method = "POST";
    create.Bucket = bucket;
    create.Key = key;
    create.Query = {{"uploads", ""}};
    client.Send(create);
  }
  // The prefix filter returns only the item/ upload, and after the abort the elsewhere/ upload is
  // still listed under the empty prefix.
  const auto open = client.ListMultipartUploads(bucket, "item/");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Key, "item/left.bin");
  client.AbortMultipartUpload(bucket, open[0].Key, open[0].UploadId);
  EXPECT_TRUE(client.ListMultipartUploads(bucket, "item/").empty());
  EXPECT_EQ(client.ListMultipartUploads(bucket, "").size(), 1u);
}

TEST(S3Client, RefusalsCarryTheServersCodeAndMessage) {
  REQUIRE_S3_GATEWAY(endpoint);
  TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  try {
    // A missing key makes Get throw rather than return an empty string. The message names the
    // method, bucket, key, status and code.
    Get(client, bucket, "missing");
    FAIL() << "no exception";
  } catch (const ES3Exception& e) {
    EXPECT_EQ(e.HttpStatus, 404);
    EXPECT_EQ(e.Code, "NoSuchKey");
    EXPECT_NE(e.Message().find("GET " + bucket + "/missing refused: HTTP 404 NoSuchKey"), std::string::npos)
        << e.Message();
  }
  TS3Endpoint wrong = endpoint;
  // This is the same endpoint with a different secret key, so the server rejects the request
  // signature.
  wrong.SecretKey = "not-the-secret-key-at-all";
  TS3Client intruder(wrong);
  try {
    intruder.PutObject(bucket, "x", "x", {});
    FAIL() << "no exception";
  } catch (const ES3Exception& e) {
    EXPECT_EQ(e.HttpStatus, 403);
    EXPECT_EQ(e.Code, "SignatureDoesNotMatch");
    // The wrong secret must not appear anywhere in the message.
    EXPECT_EQ(e.Message().find("not-the-secret"), std::string::npos);
  }
  EXPECT_EQ(intruder.Counters().Retries, 0); // a refusal is not retried
}

} // namespace
} // namespace tarnwall::s3
