// A client for object storage over HTTP (the S3 API), on libcurl.
//
// Requests are signed (signature version 4, devices/s3/SigV4.h) and always
// carry x-amz-content-sha256; buckets are addressed path-style
// (ENDPOINT/BUCKET/KEY), which every server supports. https verifies the
// server against the system's CA store (or CaFile). Queries are written
// canonically, so the signed and the sent query are the same bytes.
//
// Failures raise ES3Exception with the HTTP status and the server's error code
// and message. A request is retried with back-off (RetryBaseMilliseconds,
// doubling, MaxTries in all) after a transport failure or a 500, 502, 503
// (also SlowDown) or 504; every other answer counts at once.
//
// Secrets: the secret key is used to sign and is never put in a message.
//
// Threads: a TS3Client is used by one thread at a time. PutFile runs the parts
// of a multipart upload on worker threads of its own, each with its own
// connection, and joins them before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/DestinationDevices.h"
#include "devices/s3/SigV4.h"

namespace tarnwall::s3 {

class ES3Exception : public EDestinationDeviceException {
public:
  ES3Exception(std::string Message, long Status, std::string ErrorCode)
      : EDestinationDeviceException(std::move(Message)), HttpStatus(Status), Code(std::move(ErrorCode)) {}
  const char* ClassName() const noexcept override { return "ES3Exception"; }
  long HttpStatus;  // 0: no answer (transport failure)
  std::string Code; // the server's <Code>, "" when none

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("ES3Exception");
    EDestinationDeviceException::AppendAncestry(out);
  }
};

struct TS3Endpoint {
  std::string Url; // "https://host[:port]" (a path after it is kept as a base path)
  std::string Region = "us-east-1";
  std::string AccessKey;
  std::string SecretKey;
  std::string CaFile; // "" for the system's CA store
  int TimeoutSeconds = 60;
  int MaxTries = 5;
  int RetryBaseMilliseconds = 200;
};

struct TS3Response {
  long Status = 0;
  std::map<std::string, std::string> Headers; // names lower-case
  std::string Body;
  std::string Header(const std::string& Name) const;
};

// Reads Count bytes at Offset of a body into Buffer; returns the bytes read
// (fewer only at the end). May be called from several threads at once.
using TS3BodyReader = std::function<std::size_t(std::int64_t Offset, char* Buffer, std::size_t Count)>;
// Takes the next bytes of a download; false stops it.
using TS3BodyWriter = std::function<bool(const char* Data, std::size_t Count)>;

struct TS3Request {
  std::string Method = "GET";
  std::string Bucket; // "" for the service
  std::string Key;    // "" for the bucket
  TStringPairs Query;
  TStringPairs Headers;
  std::string Body;         // a body in memory, or:
  TS3BodyReader BodyReader; // a body read at BodyOffset, BodyLength bytes
  std::int64_t BodyOffset = 0;
  std::int64_t BodyLength = 0;
  std::string PayloadHash; // "" computes it from Body (BodyReader bodies must give it)
  TS3BodyWriter Download;  // set: the body of a 2xx answer goes here, not into Body
};

struct TS3Object {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag; // with its quotes removed
  std::string LastModified;
};

struct TS3Head {
  std::int64_t Size = 0;
  std::string ETag;
  std::map<std::string, std::string> Metadata; // x-amz-meta-NAME -> NAME (lower-case)
};

struct TS3Upload {
  std::string Key;
  std::string UploadId;
};

// Counts what a client sent, for tests and benchmarks.
struct TS3Counters {
  std::atomic<std::int64_t> Requests{0};
  std::atomic<std::int64_t> Writes{0}; // PUT, POST and DELETE requests
  std::atomic<std::int64_t> BytesSent{0};
  std::atomic<std::int64_t> Retries{0};
};
// The same, summed over every client of the process.
TS3Counters& ProcessS3Counters();

class TS3Connection;

class TS3Client {
public:
  explicit TS3Client(TS3Endpoint Endpoint);
  ~TS3Client();
  TS3Client(const TS3Client&) = delete;
  TS3Client& operator=(const TS3Client&) = delete;

  // One request with retries; a status outside 2xx raises (404 too).
  TS3Response Send(const TS3Request& Request);
  // The same, where 404 is an answer: returns it instead of raising.
  TS3Response SendAllowMissing(const TS3Request& Request);

  void CreateBucket(const std::string& Bucket);
  // Lists every key under Prefix, 1,000 a request, in the server's order.
  // With Delimiter, keys holding it after the prefix come as common prefixes
  // (OnPrefix). A continuation that does not advance (the same token again,
  // or keys not after the last page's) raises. Keys are handed out as
  // listed: callers judge them (devices/remote/ObjectKeys.h).
  void ListObjects(const std::string& Bucket, const std::string& Prefix, const std::string& Delimiter,
                   const std::function<void(const TS3Object&)>& OnObject,
                   const std::function<void(const std::string&)>& OnPrefix = {});
  // nullopt-like: false when the object does not exist.
  bool HeadObject(const std::string& Bucket, const std::string& Key, TS3Head& Head);
  // A body in memory, checked by the server (Content-MD5 and its SHA-256).
  // Metadata names without "x-amz-meta-". Returns the ETag.
  std::string PutObject(const std::string& Bucket, const std::string& Key, const std::string& Body,
                        const std::map<std::string, std::string>& Metadata, const TStringPairs& ExtraHeaders = {});
  // Size bytes from Reader: one PUT up to MultipartThreshold, else a
  // multipart upload of PartSize parts, PartWorkers at a time (memory:
  // PartWorkers x PartSize), completed only when every part is stored and
  // aborted when one fails. The object appears whole or not at all.
  // OnProgress gets the bytes stored so far; false from it aborts the upload.
  std::string PutFile(const std::string& Bucket, const std::string& Key, std::int64_t Size, const TS3BodyReader& Reader,
                      const std::map<std::string, std::string>& Metadata,
                      const std::function<bool(std::int64_t Done)>& OnProgress = {});
  // The object's bytes (RangeFirst/RangeLast >= 0: only those) to Writer.
  void GetObject(const std::string& Bucket, const std::string& Key, const TS3BodyWriter& Writer,
                 std::int64_t RangeFirst = -1, std::int64_t RangeLast = -1);
  void DeleteObject(const std::string& Bucket, const std::string& Key);
  // Deletes Keys, 1,000 a request; the keys the server refused, each with its
  // code and message ("key: Code Message").
  std::vector<std::string> DeleteObjects(const std::string& Bucket, const std::vector<std::string>& Keys);
  // A server-side copy; Metadata non-null replaces the metadata.
  void CopyObject(const std::string& Bucket, const std::string& SourceKey, const std::string& DestKey,
                  const std::map<std::string, std::string>* Metadata = nullptr);
  std::vector<TS3Upload> ListMultipartUploads(const std::string& Bucket, const std::string& Prefix);
  void AbortMultipartUpload(const std::string& Bucket, const std::string& Key, const std::string& UploadId);

  const TS3Endpoint& Endpoint() const { return endpoint_; }
  TS3Counters& Counters() { return counters_; }
  std::int64_t MultipartThreshold = 16 << 20;
  std::int64_t PartSize = 8 << 20;
  int PartWorkers = 4;

private:
  TS3Response Perform(TS3Connection& Connection, const TS3Request& Request, bool AllowMissing);
  std::string MultipartUpload(const std::string& Bucket, const std::string& Key, std::int64_t Size,
                              const TS3BodyReader& Reader, const std::map<std::string, std::string>& Metadata,
                              const std::function<bool(std::int64_t Done)>& OnProgress);

  TS3Endpoint endpoint_;
  std::unique_ptr<TS3Connection> connection_;
  TS3Counters counters_;
};

// The request's target for a log line: "PUT bucket/key".
std::string DescribeRequest(const TS3Request& Request);

} // namespace tarnwall::s3
