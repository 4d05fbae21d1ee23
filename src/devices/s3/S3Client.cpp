/*
 * Talks to an S3-compatible server over libcurl. Each request is signed with SigV4 and sent on a
 * TS3Connection, which keeps one curl handle alive between requests. TS3Client::Perform wraps each
 * try of Exec: it retries server errors and broken transfers, resumes downloads where they
 * stopped, and turns refusals into ES3Exception texts built from the server's XML error. The
 * object calls build requests and read the answers through the S3Xml helpers. Large files go
 * through a multipart upload spread over worker threads, each with its own connection. Every try
 * is counted both in the client's counters and in the process-wide ones.
 */
#include "devices/s3/S3Client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "devices/s3/S3Xml.h"

namespace tarnwall::s3 {

namespace {

// Header names are stored lowercased by HeaderCallback, so Header and the range lookup in Perform
// pass names through this to compare them without regard to case.
std::string Lower(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// The Content-MD5 header wants the raw 16-byte digest in base64, not hex; the server rejects a
// body whose digest differs.
std::string Md5Base64(std::string_view Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(Data.data(), Data.size(), digest, &length, EVP_md5(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Servers send ETags wrapped in double quotes; one pair is stripped, and only when both ends carry
// one.
std::string Unquote(std::string Text) {
  if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') Text = Text.substr(1, Text.size() - 2);
  return Text;
}

// "http://host:port/base" -> scheme+authority "http://host:port", host
// header "host:port", base path "/base" ("" when none).
struct TUrlParts {
  std::string Origin;
  std::string Host;
  std::string BasePath;
};

TUrlParts SplitUrl(const std::string& Url) {
  TUrlParts parts;
  const std::size_t scheme = Url.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t slash = Url.find('/', hostStart);
  parts.Origin = Url.substr(0, slash);
  parts.Host = Url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  if (slash != std::string::npos) parts.BasePath = Url.substr(slash);
  while (!parts.BasePath.empty() && parts.BasePath.back() == '/') parts.BasePath.pop_back();
  // The default port is not part of the host the server sees.
  const bool https = Url.compare(0, 8, "https://") == 0;
  const std::string defaultPort = https ? ":443" : ":80";
  // Origin keeps the port for the connection; only the signed host header drops it. The size check
  // keeps a host that is nothing but ":80" from being emptied.
  if (parts.Host.size() > defaultPort.size() &&
      parts.Host.compare(parts.Host.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    parts.Host.resize(parts.Host.size() - defaultPort.size());
  return parts;
}

// Only these server-side 5xx answers are tried again; any other status, 4xx included, is final on
// its first answer.
bool RetryableStatus(long Status) { return Status == 500 || Status == 502 || Status == 503 || Status == 504; }

// Failures to connect and breaks in mid-transfer are retried. Every other curl code, such as
// certificate checks or a writer's abort, fails at once.
bool RetryableTransport(CURLcode Code) {
  switch (Code) {
  case CURLE_COULDNT_CONNECT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_PARTIAL_FILE:
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_GOT_NOTHING:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return true;
  default:
    return false;
  }
}

struct TCurlGlobal {
  TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static runs curl_global_init once, thread-safely, before the first handle is
// made on any thread.
void EnsureCurlGlobal() {
  static TCurlGlobal once;
  (void)once;
}

} // namespace

// Process-wide totals. Exec and Perform add each try, byte and retry both here and to the client's
// own counters.
TS3Counters& ProcessS3Counters() {
  static TS3Counters counters;
  return counters;
}

// Gives "" for a header that is missing, so callers such as HeadObject read a missing
// content-length as 0.
std::string TS3Response::Header(const std::string& Name) const {
  const auto it = Headers.find(Lower(Name));
  return it == Headers.end() ? std::string() : it->second;
}

// Example: Method "DELETE", Bucket "b", Key "k/x" gives "DELETE b/k/x", then '?' and the canonical
// query string when there is one. A request with neither bucket nor key shows "/".
std::string DescribeRequest(const TS3Request& Request) {
  std::string target = Request.Bucket;
  if (!Request.Key.empty()) target += '/' + Request.Key;
  const std::string query = CanonicalQueryString(Request.Query);
  return Request.Method + ' ' + (target.empty() ? std::string("/") : target) + (query.empty() ? "" : "?" + query);
}

// One libcurl handle: one request at a time, kept alive between requests.
class TS3Connection {
public:
  // Keeps a reference to Endpoint, which must outlive the connection. It throws when curl cannot
  // make a handle, so a connection always holds one.
  explicit TS3Connection(const TS3Endpoint& Endpoint) : endpoint_(Endpoint), url_(SplitUrl(Endpoint.Url)) {
    EnsureCurlGlobal();
    curl_ = curl_easy_init();
    if (!curl_) throw ES3Exception("Unable to start an HTTP client", 0, "");
  }
  ~TS3Connection() { curl_easy_cleanup(curl_); }
  TS3Connection(const TS3Connection&) = delete;
  TS3Connection& operator=(const TS3Connection&) = delete;

  // One try. Transport failures give Status 0 with Error set.
  TS3Response Exec(const TS3Request& Request, TS3Counters& Counters, CURLcode& Error, std::string& ErrorText) {
    // Path-style addressing: the bucket is the first segment after the endpoint's base path, then
    // the key. For example, "/base", "b" and "a/c" give "/base/b/a/c" when no character needs
    // encoding.
    std::string path = url_.BasePath;
    if (!Request.Bucket.empty()) path += '/' + UriEncode(Request.Bucket, true);
    if (!Request.Key.empty()) path += '/' + UriEncode(Request.Key, false);
    if (path.empty()) path = "/";
    const std::string query = CanonicalQueryString(Request.Query);
    const std::string url = url_.Origin + path + (query.empty() ? "" : "?" + query);

    // PUT and POST always take the upload branch below, even with an empty body, as for
    // CreateBucket or starting a multipart upload; they then send a length of 0.
    const bool hasBody =
        Request.BodyReader || !Request.Body.empty() || Request.Method == "PUT" || Request.Method == "POST";
    std::string payloadHash = Request.PayloadHash;
    // A streamed body cannot be hashed before it is sent, so it is signed as "UNSIGNED-PAYLOAD".
    // An in-memory body is hashed here unless the caller already gave its hash.
    if (payloadHash.empty()) payloadHash = Request.BodyReader ? "UNSIGNED-PAYLOAD" : Sha256Hex(Request.Body);
    const std::string amzDate = AmzDateOf(static_cast<long long>(std::time(nullptr)));

    // The same amzDate goes into the x-amz-date header and into the signature, so the two always
    // agree.
    TSigV4Request toSign{Request.Method, path, Request.Query, Request.Headers, payloadHash};
    toSign.Headers.emplace_back("host", url_.Host);
    toSign.Headers.emplace_back("x-amz-date", amzDate);
    toSign.Headers.emplace_back("x-amz-content-sha256", payloadHash);
    const TSigV4Result signature =
        SignV4(toSign, {endpoint_.AccessKey, endpoint_.SecretKey, endpoint_.Region, "s3"}, amzDate);

    curl_slist* headers = nullptr;
    // Exactly the signed headers are sent, so host, date and content hash added above are both
    // signed and sent; only Authorization comes after the signing.
    for (const auto& [name, value] : toSign.Headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, ("Authorization: " + signature.Authorization).c_str());
    // An empty "Expect:" removes the Expect: 100-continue that curl adds to uploads, so a body is
    // sent without waiting for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");

    // The reset clears the last request's options (NOBODY, UPLOAD, CUSTOMREQUEST, callbacks) but
    // keeps the open connection, which is why one handle is reused.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L); // keys are data: no dot-segment folding
    // NOSIGNAL keeps curl from using signals for timeouts, which matters because multipart workers
    // run transfers on several threads at once.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(endpoint_.TimeoutSeconds));
    // The transfer is not capped in total time. It fails with CURLE_OPERATION_TIMEDOUT, which is
    // retried, only when less than 1 byte per second moves for TimeoutSeconds.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(endpoint_.TimeoutSeconds));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    // CaFile replaces the default certificate bundle. Peer and host checks stay on either way, and
    // only http and https may be used.
    if (!endpoint_.CaFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, endpoint_.CaFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");

    TS3Response response;
    State state{&Request, &response, curl_, 0};
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &state);
    // Method selection: HEAD asks for no body. Body requests set UPLOAD, which makes curl send
    // PUT, and POST is renamed through CUSTOMREQUEST. DELETE and other body-less methods are
    // renamed the same way, and GET is curl's default.
    if (Request.Method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      const std::int64_t length =
          Request.BodyReader ? Request.BodyLength : static_cast<std::int64_t>(Request.Body.size());
      curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &ReadCallback);
      curl_easy_setopt(curl_, CURLOPT_READDATA, &state);
      if (Request.Method != "PUT") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
    } else if (Request.Method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
    }
    // curl writes its detailed message here. When it stays empty, the generic text for the code is
    // used at the failure below.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer);
    const bool write = Request.Method == "PUT" || Request.Method == "POST" || Request.Method == "DELETE";
    // Counting happens before the transfer, so every try, failed or retried, counts as a request.
    // PUT, POST and DELETE also count as writes.
    for (TS3Counters* counters : {&Counters, &ProcessS3Counters()}) {
      ++counters->Requests;
      if (write) ++counters->Writes;
    }
    Error = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    // Sent is what ReadCallback handed to curl on this try, so bytes of a failed try count too.
    Counters.BytesSent += state.Sent;
    ProcessS3Counters().BytesSent += state.Sent;
    // A callback returning 0 gives CURLE_WRITE_ERROR both when the download's writer refused data
    // and when the error-body cap was hit. WriterStopped turns the first case into an abort.
    if (Error == CURLE_WRITE_ERROR && state.WriterStopped) Error = CURLE_ABORTED_BY_CALLBACK;
    if (Error != CURLE_OK) {
      ErrorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(Error);
      // After a transport failure the status is forced to 0, even if a status line arrived, so
      // Perform decides by the curl code alone.
      response.Status = 0;
      return response;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
  }

private:
  // Per-try state shared by the three callbacks through their user pointer; it lives on Exec's
  // stack only while curl_easy_perform runs.
  struct State {
    const TS3Request* Request;
    TS3Response* Response;
    CURL* Curl;
    std::int64_t Sent;
    bool WriterStopped = false;
  };

  // curl calls this once per header line, the status line and the closing blank line included. The
  // status line clears what came before, so only the final answer's headers remain; a repeated
  // name keeps its last value.
  static std::size_t HeaderCallback(char* Data, std::size_t Size, std::size_t Count, void* User) {
    auto& state = *static_cast<State*>(User);
    const std::string line(Data, Size * Count);
    if (line.compare(0, 5, "HTTP/") == 0) {
      state.Response->Headers.clear(); // a new answer (after 100 Continue)
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      const std::size_t last = value.find_last_not_of(" \t\r\n");
      // Example: "ETag:  \"abc\"\r\n" stores "etag" with the value "\"abc\"". A header with
      // nothing after its colon stores "".
      value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
      state.Response->Headers[Lower(line.substr(0, colon))] = value;
    }
    return Size * Count;
  }

  // Returning fewer bytes than given, here 0, makes curl stop the transfer with CURLE_WRITE_ERROR.
  static std::size_t WriteCallback(char* Data, std::size_t Size, std::size_t Count, void* User) {
    auto& state = *static_cast<State*>(User);
    const std::size_t n = Size * Count;
    long status = 0;
    curl_easy_getinfo(state.Curl, CURLINFO_RESPONSE_CODE, &status);
    // The status is checked on every chunk, so a download's writer only ever sees a 2xx body. An
    // error page, such as a 404's XML, goes to Body for Perform's message.
    if (state.Request->Download && status >= 200 && status < 300) {
      if (!state.Request->Download(Data, n)) {
        state.WriterStopped = true;
        return 0;
      }
      return n;
    }
    // Error bodies are short; a server that sends more is cut off.
    if (state.Response->Body.size() + n > (64u << 20)) return 0;
    state.Response->Body.append(Data, n);
    return n;
  }

  // Feeds the upload from BodyReader, at BodyOffset + Sent, or from the in-memory Body. Sent
  // starts at 0 on each try, so a retried upload reads its body again from the start.
  static std::size_t ReadCallback(char* Buffer, std::size_t Size, std::size_t Count, void* User) {
    auto& state = *static_cast<State*>(User);
    const TS3Request& request = *state.Request;
    const std::size_t room = Size * Count;
    std::size_t n = 0;
    if (request.BodyReader) {
      const std::int64_t left = request.BodyLength - state.Sent;
      // Example: BodyLength 100000, Sent 98000 and room 16384 give want 2000, so curl never gets
      // more than the declared length.
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(room)));
      // Returning 0 once all of BodyLength is sent tells curl the body is complete.
      if (want == 0) return 0;
      n = request.BodyReader(request.BodyOffset + state.Sent, Buffer, want);
      // A reader that returns 0 before BodyLength would leave the sent length short of the
      // declared size, so the transfer is aborted instead.
      if (n == 0) return CURL_READFUNC_ABORT; // the source ended early
    } else {
      const std::size_t left = request.Body.size() - static_cast<std::size_t>(state.Sent);
      n = std::min(left, room);
      std::copy_n(request.Body.data() + state.Sent, n, Buffer);
    }
    state.Sent += static_cast<std::int64_t>(n);
    return n;
  }

  const TS3Endpoint& endpoint_;
  TUrlParts url_;
  CURL* curl_ = nullptr;
};

// This connection serves calls made on the client's own thread; multipart workers make their own.
TS3Client::TS3Client(TS3Endpoint Endpoint)
    : endpoint_(std::move(Endpoint)), connection_(std::make_unique<TS3Connection>(endpoint_)) {}

TS3Client::~TS3Client() = default;

// Send throws on any answer outside 2xx; SendAllowMissing also hands back a 404 as a response,
// with Status 404.
TS3Response TS3Client::Send(const TS3Request& Request) { return Perform(*connection_, Request, false); }

TS3Response TS3Client::SendAllowMissing(const TS3Request& Request) { return Perform(*connection_, Request, true); }

// Runs Exec until it succeeds, until the failure is not retryable or until MaxTries is reached.
// The message thrown always names the caller's Request, not the resumed one.
TS3Response TS3Client::Perform(TS3Connection& Connection, const TS3Request& Request, bool AllowMissing) {
  // A download that broke off goes on where it stopped, so the writer never
  // sees a byte twice.
  std::int64_t delivered = 0;
  TS3Request current = Request;
  TS3BodyWriter original = Request.Download;
  // The wrapper counts bytes the caller's writer accepted; the resume range below is built from
  // this count.
  if (original)
    current.Download = [&delivered, &original](const char* Data, std::size_t Count) {
      if (!original(Data, Count)) return false;
      delivered += static_cast<std::int64_t>(Count);
      return true;
    };
  std::int64_t rangeFirst = 0;
  std::string rangeLast;
  // Example: "bytes=100-199" gives rangeFirst 100 and rangeLast "199", and "bytes=100-" leaves
  // rangeLast "". Without a range header a resume asks "bytes=N-" from N = 0.
  for (const auto& [name, value] : Request.Headers)
    if (Lower(name) == "range" && value.compare(0, 6, "bytes=") == 0) {
      const std::size_t dash = value.find('-');
      rangeFirst = std::stoll(value.substr(6, dash - 6));
      rangeLast = value.substr(dash + 1);
    }

  // At least one try is made even when MaxTries is 0 or negative.
  const int tries = std::max(1, endpoint_.MaxTries);
  for (int attempt = 1;; ++attempt) {
    // Example: with the caller's "bytes=100-199" and 30 bytes delivered, the next try asks for
    // "bytes=130-199". Before any byte arrives, the request is resent unchanged.
    if (original && delivered > 0) {
      std::erase_if(current.Headers, [](const auto& h) { return Lower(h.first) == "range"; });
      current.Headers.emplace_back("Range", "bytes=" + std::to_string(rangeFirst + delivered) + "-" + rangeLast);
    }
    CURLcode error = CURLE_OK;
    std::string errorText;
    TS3Response response = Connection.Exec(current, counters_, error, errorText);
    const bool ok = error == CURLE_OK && response.Status >= 200 && response.Status < 300;
    // A transport failure has Status 0, so only a real 404 answer passes as missing.
    if (ok || (AllowMissing && response.Status == 404)) return response;
    const bool retry = error == CURLE_OK ? RetryableStatus(response.Status) : RetryableTransport(error);
    if (!retry || attempt >= tries) {
      if (error != CURLE_OK)
        throw ES3Exception(DescribeRequest(Request) + " failed: " + errorText +
                               (attempt > 1 ? " (after " + std::to_string(attempt) + " tries)" : ""),
                           0, "");
      // Example: a 403 whose body has Code AccessDenied throws "GET b/k refused: HTTP 403
      // AccessDenied, " followed by its Message. Without a Code, the exception's code is the
      // status number as text.
      const std::string code = XmlFirst(response.Body, "Code");
      const std::string message = XmlFirst(response.Body, "Message");
      std::string text = DescribeRequest(Request) + " refused: HTTP " + std::to_string(response.Status);
      if (!code.empty()) text += " " + code;
      if (!message.empty()) text += ", " + message;
      if (attempt > 1) text += " (after " + std::to_string(attempt) + " tries)";
      throw ES3Exception(text, response.Status, code.empty() ? std::to_string(response.Status) : code);
    }
    ++counters_.Retries;
    ++ProcessS3Counters().Retries;
    // The pause doubles per try from RetryBaseMilliseconds, and the shift stops at 10. Example: a
    // base of 200 gives 200, 400, 800 … 6400 ms, then the 10000 ms cap.
    const int pause = std::min(endpoint_.RetryBaseMilliseconds << std::min(attempt - 1, 10), 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

// A PUT on the bucket with an empty body; any refusal from the server throws.
void TS3Client::CreateBucket(const std::string& Bucket) {
  TS3Request request;
  request.Method = "PUT";
  request.Bucket = Bucket;
  Send(request);
}

// Pages through a v2 listing, 1000 entries a page, asking the server to URL-encode keys. It stops
// on a page that is not truncated, and throws rather than loop when paging does not move forward.
void TS3Client::ListObjects(const std::string& Bucket, const std::string& Prefix, const std::string& Delimiter,
                            const std::function<void(const TS3Object&)>& OnObject,
                            const std::function<void(const std::string&)>& OnPrefix) {
  std::string token;
  std::string lastKey;
  for (;;) {
    TS3Request request;
    request.Bucket = Bucket;
    request.Query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", Prefix}, {"encoding-type", "url"}};
    if (!Delimiter.empty()) request.Query.emplace_back("delimiter", Delimiter);
    if (!token.empty()) request.Query.emplace_back("continuation-token", token);
    const TS3Response response = Send(request);
    // Keys are percent-decoded only when the answer says it encoded them; a server that ignored
    // the request sends raw keys, which must not be decoded.
    const bool urlEncoded = XmlFirst(response.Body, "EncodingType") == "url";
    // Decoding undoes XML entities first, then percent encoding. A key that fails to decode aborts
    // the whole listing.
    auto decode = [&](std::string_view raw) {
      std::string text = XmlDecode(raw);
      std::string out;
      if (!urlEncoded) return text;
      if (!UriDecode(text, out)) throw ES3Exception("Listing of " + Bucket + " holds a malformed key", 0, "");
      return out;
    };
    std::string pageLast;
    for (std::string_view item : XmlElements(response.Body, "Contents")) {
      const auto keys = XmlElements(item, "Key");
      if (keys.empty()) continue;
      TS3Object object;
      object.Key = decode(keys.front());
      object.Size = std::atoll(XmlFirst(item, "Size").c_str());
      object.ETag = Unquote(XmlFirst(item, "ETag"));
      object.LastModified = XmlFirst(item, "LastModified");
      // Every key and prefix must sort above the greatest one of the previous page; lastKey is
      // empty on the first page, so nothing is checked there.
      if (!lastKey.empty() && object.Key <= lastKey)
        throw ES3Exception("Listing of " + Bucket + "/" + Prefix + " does not advance (a key repeats)", 0, "");
      pageLast = std::max(pageLast, object.Key);
      OnObject(object);
    }
    for (std::string_view group : XmlElements(response.Body, "CommonPrefixes")) {
      const auto prefixes = XmlElements(group, "Prefix");
      if (prefixes.empty()) continue;
      std::string prefix = decode(prefixes.front());
      if (!lastKey.empty() && prefix <= lastKey)
        throw ES3Exception("Listing of " + Bucket + "/" + Prefix + " does not advance (a prefix repeats)", 0, "");
      pageLast = std::max(pageLast, prefix);
      if (OnPrefix) OnPrefix(prefix);
    }
    if (XmlFirst(response.Body, "IsTruncated") != "true") return;
    std::string next = XmlFirst(response.Body, "NextContinuationToken");
    // Any of these would page forever or skip nothing: no token, the same token again, or a
    // truncated page with no entries.
    if (next.empty() || next == token || pageLast.empty())
      throw ES3Exception("Listing of " + Bucket + "/" + Prefix + " does not advance (continuation)", 0, "");
    token = std::move(next);
    lastKey = std::move(pageLast);
  }
}

// Returns false only on 404, when Head is left untouched. Metadata names come lowercased with the
// prefix cut off; for example, "x-amz-meta-mtime: 5" gives Metadata["mtime"] = "5".
bool TS3Client::HeadObject(const std::string& Bucket, const std::string& Key, TS3Head& Head) {
  TS3Request request;
  request.Method = "HEAD";
  request.Bucket = Bucket;
  request.Key = Key;
  const TS3Response response = SendAllowMissing(request);
  if (response.Status == 404) return false;
  Head = TS3Head();
  Head.Size = std::atoll(response.Header("content-length").c_str());
  Head.ETag = Unquote(response.Header("etag"));
  for (const auto& [name, value] : response.Headers)
    if (name.compare(0, 11, "x-amz-meta-") == 0) Head.Metadata[name.substr(11)] = value;
  return true;
}

namespace {

// Each metadata entry becomes an x-amz-meta- header, which HeadObject reads back with the prefix
// removed.
void AddMetadata(TStringPairs& Headers, const std::map<std::string, std::string>& Metadata) {
  for (const auto& [name, value] : Metadata) Headers.emplace_back("x-amz-meta-" + name, value);
}

// A 200 answer whose body is an <Error> (complete and copy may answer so).
void CheckBodyError(const TS3Request& Request, const TS3Response& Response) {
  // Any "<Error>" in the body counts as a refusal, reported with the answer's own status,
  // typically 200.
  if (Response.Body.find("<Error>") == std::string::npos) return;
  const std::string code = XmlFirst(Response.Body, "Code");
  throw ES3Exception(DescribeRequest(Request) + " refused: " + code + ", " + XmlFirst(Response.Body, "Message"),
                     Response.Status, code);
}

} // namespace

// The body is hashed once for the signature and once as MD5 for the server's integrity check.
// Returns the ETag unquoted, or "" when the answer has none.
std::string TS3Client::PutObject(const std::string& Bucket, const std::string& Key, const std::string& Body,
                                 const std::map<std::string, std::string>& Metadata, const TStringPairs& ExtraHeaders) {
  TS3Request request;
  request.Method = "PUT";
  request.Bucket = Bucket;
  request.Key = Key;
  request.Body = Body;
  request.PayloadHash = Sha256Hex(Body);
  request.Headers = ExtraHeaders;
  request.Headers.emplace_back("Content-MD5", Md5Base64(Body));
  AddMetadata(request.Headers, Metadata);
  return Unquote(Send(request).Header("etag"));
}

std::string TS3Client::PutFile(const std::string& Bucket, const std::string& Key, std::int64_t Size,
                               const TS3BodyReader& Reader, const std::map<std::string, std::string>& Metadata,
                               const std::function<bool(std::int64_t Done)>& OnProgress) {
  // Only a Size above MultipartThreshold goes multipart; a Size equal to it is read whole into
  // memory and sent in one PUT.
  if (Size > MultipartThreshold) return MultipartUpload(Bucket, Key, Size, Reader, Metadata, OnProgress);
  std::string body(static_cast<std::size_t>(Size), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    // The reader may return fewer bytes than asked, so it is called until the buffer is full. A 0
    // before then means the source shrank, and the call throws.
    const std::size_t n = Reader(static_cast<std::int64_t>(got), body.data() + got, body.size() - got);
    if (n == 0) throw ES3Exception("The source of " + Key + " ended before its size", 0, "");
    got += n;
  }
  const std::string etag = PutObject(Bucket, Key, body, Metadata);
  // Progress is reported once, at the full size, and its answer is not used here.
  if (OnProgress) OnProgress(Size);
  return etag;
}

// Starts the upload, has worker threads send the parts, and then completes it with the parts in
// order. Any failure or progress refusal aborts the upload on the server before the error is
// rethrown.
std::string TS3Client::MultipartUpload(const std::string& Bucket, const std::string& Key, std::int64_t Size,
                                       const TS3BodyReader& Reader, const std::map<std::string, std::string>& Metadata,
                                       const std::function<bool(std::int64_t Done)>& OnProgress) {
  TS3Request create;
  create.Method = "POST";
  create.Bucket = Bucket;
  create.Key = Key;
  create.Query = {{"uploads", ""}};
  AddMetadata(create.Headers, Metadata);
  const std::string uploadId = XmlFirst(Send(create).Body, "UploadId");
  if (uploadId.empty()) throw ES3Exception(DescribeRequest(create) + " gave no upload ID", 0, "");

  // Parts are at least 5 << 20 = 5242880 bytes, the S3 minimum for every part but the last.
  // Example: a Size of 12 MiB with 5 MiB parts gives 3 parts, the last 2 MiB.
  const std::int64_t partSize = std::max<std::int64_t>(PartSize, 5 << 20);
  const std::size_t parts = static_cast<std::size_t>((Size + partSize - 1) / partSize);
  std::vector<std::string> etags(parts);
  // next hands out part indexes and done sums the bytes sent. mutex guards etags, failure and
  // running, and finished wakes the waiting thread below.
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr failure;
  int running = 0;

  auto work = [&] {
    try {
      TS3Connection connection(endpoint_);
      std::string buffer;
      for (;;) {
        const std::size_t index = next++;
        // stop is checked after an index is taken, so after a failure or abort each worker
        // finishes its current part and then leaves. Indexes past the end are simply dropped.
        if (index >= parts || stop) break;
        const std::int64_t offset = static_cast<std::int64_t>(index) * partSize;
        const std::size_t length = static_cast<std::size_t>(std::min(partSize, Size - offset));
        buffer.resize(length);
        std::size_t got = 0;
        while (got < length) {
          const std::size_t n = Reader(offset + static_cast<std::int64_t>(got), buffer.data() + got, length - got);
          if (n == 0) throw ES3Exception("The source of " + Key + " ended before its size", 0, "");
          got += n;
        }
        TS3Request part;
        part.Method = "PUT";
        part.Bucket = Bucket;
        part.Key = Key;
        part.Query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", uploadId}};
        // The buffer moves into the request and back after the send, so each worker reuses one
        // allocation across its parts.
        part.Body = std::move(buffer);
        part.PayloadHash = Sha256Hex(part.Body);
        part.Headers.emplace_back("Content-MD5", Md5Base64(part.Body));
        const TS3Response response = Perform(connection, part, false);
        buffer = std::move(part.Body);
        // The ETag is kept exactly as the server sent it, since the completion request names each
        // part by it.
        const std::string etag = response.Header("etag");
        if (etag.empty()) throw ES3Exception(DescribeRequest(part) + " gave no ETag", response.Status, "");
        {
          std::lock_guard<std::mutex> lock(mutex);
          etags[index] = etag;
        }
        done += static_cast<std::int64_t>(length);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first failure is kept; stop tells the other workers to take no new part.
      if (!failure) failure = std::current_exception();
      stop = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_all();
  };

  // Example: PartWorkers 4 and 3 parts start 3 threads; a PartWorkers below 1 counts as 1.
  const int workers =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, PartWorkers)), parts));
  std::vector<std::thread> threads;
  // running is set before any thread starts, so the wait below cannot see 0 too early.
  running = workers;
  for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      // The wait wakes at least every 200 ms, so progress is reported while parts are in flight,
      // not only when a worker ends.
      finished.wait_for(lock, std::chrono::milliseconds(200));
      if (OnProgress && !stop) {
        const std::int64_t now = done;
        // The lock is released during OnProgress, so workers can store ETags and finish meanwhile.
        lock.unlock();
        const bool goOn = OnProgress(now);
        lock.lock();
        if (!goOn && !stop) {
          stop = true;
          if (!failure) failure = std::make_exception_ptr(ES3Exception("Upload of " + Key + " aborted", 0, "Aborted"));
        }
      }
    }
  }
  // All threads are joined before etags or failure are read.
  for (std::thread& thread : threads) thread.join();
  if (failure) {
    try {
      // Abort errors are swallowed so that the first failure is the one the caller sees.
      AbortMultipartUpload(Bucket, Key, uploadId);
    } catch (const ES3Exception&) {
      // The next run's clean-up removes what this abort could not.
    }
    std::rethrow_exception(failure);
  }

  std::string xml = "<CompleteMultipartUpload>";
  // Parts are listed in ascending part number, which completion requires.
  for (std::size_t i = 0; i < parts; ++i)
    xml +=
        "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags[i]) + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  TS3Request complete;
  complete.Method = "POST";
  complete.Bucket = Bucket;
  complete.Key = Key;
  complete.Query = {{"uploadId", uploadId}};
  complete.Body = xml;
  complete.Headers.emplace_back("Content-Type", "application/xml");
  try {
    const TS3Response response = Send(complete);
    CheckBodyError(complete, response);
    // Progress at the full size is reported only after the server accepted the completion.
    if (OnProgress) OnProgress(Size);
    std::string etag = Unquote(XmlFirst(response.Body, "ETag"));
    TS3Head head;
    // Some servers leave the completed object's ETag out of the answer.
    if (etag.empty() && HeadObject(Bucket, Key, head)) etag = head.ETag;
    return etag;
  } catch (const ES3Exception&) {
    try {
      AbortMultipartUpload(Bucket, Key, uploadId);
    } catch (const ES3Exception&) {
    }
    throw;
  }
}

// Streams the object to Writer. A negative RangeFirst asks for the whole object; a negative
// RangeLast leaves the range open-ended. Example: 0 and 99 ask "bytes=0-99", 100 bytes.
void TS3Client::GetObject(const std::string& Bucket, const std::string& Key, const TS3BodyWriter& Writer,
                          std::int64_t RangeFirst, std::int64_t RangeLast) {
  TS3Request request;
  request.Bucket = Bucket;
  request.Key = Key;
  request.Download = Writer;
  if (RangeFirst >= 0)
    request.Headers.emplace_back("Range", "bytes=" + std::to_string(RangeFirst) + "-" +
                                              (RangeLast >= 0 ? std::to_string(RangeLast) : std::string()));
  Send(request);
}

// A 404 is not an error here: an object already gone counts as deleted.
void TS3Client::DeleteObject(const std::string& Bucket, const std::string& Key) {
  TS3Request request;
  request.Method = "DELETE";
  request.Bucket = Bucket;
  request.Key = Key;
  SendAllowMissing(request);
}

// Sends the keys in batches of 1000, the per-request limit. Example: 2500 keys make requests of
// 1000, 1000 and 500. Quiet mode lists only failures, each returned as "key: Code Message".
std::vector<std::string> TS3Client::DeleteObjects(const std::string& Bucket, const std::vector<std::string>& Keys) {
  std::vector<std::string> refused;
  for (std::size_t start = 0; start < Keys.size(); start += 1000) {
    std::string xml = "<Delete><Quiet>true</Quiet>";
    for (std::size_t i = start; i < std::min(Keys.size(), start + 1000); ++i)
      xml += "<Object><Key>" + XmlEscape(Keys[i]) + "</Key></Object>";
    xml += "</Delete>";
    TS3Request request;
    request.Method = "POST";
    request.Bucket = Bucket;
    request.Query = {{"delete", ""}};
    request.Body = xml;
    // This call's Content-MD5 is taken over the exact XML sent.
    request.Headers = {{"Content-MD5", Md5Base64(xml)}, {"Content-Type", "application/xml"}};
    const TS3Response response = Send(request);
    for (std::string_view error : XmlElements(response.Body, "Error"))
      refused.push_back(XmlFirst(error, "Key") + ": " + XmlFirst(error, "Code") + " " + XmlFirst(error, "Message"));
  }
  return refused;
}

// A copy inside the bucket made by the server. With a null Metadata the source's metadata is kept;
// otherwise it is replaced by exactly the map given. A 200 that carries an error body still
// throws.
void TS3Client::CopyObject(const std::string& Bucket, const std::string& SourceKey, const std::string& DestKey,
                           const std::map<std::string, std::string>* Metadata) {
  TS3Request request;
  request.Method = "PUT";
  request.Bucket = Bucket;
  request.Key = DestKey;
  request.Headers.emplace_back("x-amz-copy-source", "/" + UriEncode(Bucket, true) + "/" + UriEncode(SourceKey, false));
  if (Metadata) {
    request.Headers.emplace_back("x-amz-metadata-directive", "REPLACE");
    AddMetadata(request.Headers, *Metadata);
  }
  CheckBodyError(request, Send(request));
}

// Pages through open multipart uploads by the key and upload-id markers, collecting every page
// before returning.
std::vector<TS3Upload> TS3Client::ListMultipartUploads(const std::string& Bucket, const std::string& Prefix) {
  std::vector<TS3Upload> uploads;
  std::string keyMarker, idMarker;
  for (;;) {
    TS3Request request;
    request.Bucket = Bucket;
    request.Query = {{"uploads", ""}, {"prefix", Prefix}};
    if (!keyMarker.empty()) {
      request.Query.emplace_back("key-marker", keyMarker);
      request.Query.emplace_back("upload-id-marker", idMarker);
    }
    const TS3Response response = Send(request);
    for (std::string_view upload : XmlElements(response.Body, "Upload"))
      uploads.push_back({XmlFirst(upload, "Key"), XmlFirst(upload, "UploadId")});
    if (XmlFirst(response.Body, "IsTruncated") != "true") return uploads;
    std::string nextKey = XmlFirst(response.Body, "NextKeyMarker");
    std::string nextId = XmlFirst(response.Body, "NextUploadIdMarker");
    // Throws rather than loop when there is no next key or the markers do not change.
    if (nextKey.empty() || (nextKey == keyMarker && nextId == idMarker))
      throw ES3Exception("Listing of open uploads in " + Bucket + " does not advance", 0, "");
    keyMarker = std::move(nextKey);
    idMarker = std::move(nextId);
  }
}

// A 404 is tolerated, so an upload already completed or aborted counts as aborted.
void TS3Client::AbortMultipartUpload(const std::string& Bucket, const std::string& Key, const std::string& UploadId) {
  TS3Request request;
  request.Method = "DELETE";
  request.Bucket = Bucket;
  request.Key = Key;
  request.Query = {{"uploadId", UploadId}};
  SendAllowMissing(request);
}

} // namespace tarnwall::s3
