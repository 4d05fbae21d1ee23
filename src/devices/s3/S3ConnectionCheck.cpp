/*
 * Runs the object-storage connection test for one mirror item. CheckS3Endpoint screens the
 * endpoint first: its refusal ends the test, and its warning heads the report. A client with two
 * tries then lists up to 100 keys under the item's folder, puts a probe object and deletes it.
 * Each step sets `step` before its call, so a raised exception names the step that was running. A
 * server refusal is put into words by Explain, beside the server's own message.
 */
#include "devices/s3/S3ConnectionCheck.h"

#include <chrono>

#include "devices/s3/S3Client.h"
#include "devices/s3/S3Settings.h"
#include "model/MirrorItem.h"

namespace tarnwall {

namespace {

// What a refusal means to a user, beside the server's own words.
std::string Explain(const s3::ES3Exception& E) {
  // The server's error code is checked before the status. A code not listed here falls through to
  // the transport test.
  if (E.Code == "SignatureDoesNotMatch") return "the secret key is wrong";
  if (E.Code == "InvalidAccessKeyId") return "the server does not know the access key";
  if (E.Code == "NoSuchBucket") return "the bucket does not exist";
  if (E.Code == "AccessDenied") return "the keys may not do this in the bucket";
  if (E.HttpStatus == 0) return "the server could not be reached";
  return "the server refused";
}

} // namespace

TS3ConnectionReport TestS3Connection(const TMirrorItem& Item) {
  TS3ConnectionReport report;
  const TS3Options& options = Item.S3Options();
  const std::string where = ItemS3Url(Item);
  std::string warning;
  if (const std::string refused = CheckS3Endpoint(options.Endpoint, warning); !refused.empty()) {
    report.Text = refused;
    return report;
  }
  if (!warning.empty()) report.Text += warning + "\n";
  std::string step = "Signing in";
  try {
    s3::TS3Endpoint endpoint = ResolveS3Endpoint(options);
    // Two tries instead of the default keeps a failing test from waiting through the whole
    // back-off series.
    endpoint.MaxTries = 2;
    s3::TS3Client client(endpoint);
    std::string folder = Item.DestinationPath();
    while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
    if (!folder.empty() && folder.back() != '/') folder += '/';
    step = "Listing " + where;
    int objects = 0;
    s3::TS3Request list;
    list.Bucket = options.Bucket;
    list.Query = {{"list-type", "2"}, {"max-keys", "100"}, {"prefix", folder}};
    const s3::TS3Response listed = client.Send(list);
    // Counts occurrences of "<Key>" in the raw XML answer instead of parsing it.
    for (std::size_t at = 0; (at = listed.Body.find("<Key>", at)) != std::string::npos; at += 5) ++objects;
    report.Text += "Listed " + where + ": " + std::to_string(objects) + " objects in the first 100 keys\n";
    // The millisecond clock reading makes each probe's name differ between runs.
    const std::string probe =
        folder + ".tarnwall-probe-" +
        std::to_string(std::chrono::system_clock::now().time_since_epoch() / std::chrono::milliseconds(1));
    step = "Putting a probe object " + probe;
    client.PutObject(options.Bucket, probe, "tarnwall connection test\n", {});
    step = "Deleting the probe object " + probe;
    client.DeleteObject(options.Bucket, probe);
    report.Text += "Put and deleted a probe object\n";
    report.Ok = true;
  } catch (const s3::ES3Exception& e) {
    report.Text += step + " failed: " + Explain(e) + " (" + e.Message() + ")";
  } catch (const Exception& e) {
    report.Text += step + " failed: " + e.Message();
  }
  return report;
}

} // namespace tarnwall
