// Whole runs of mirror and ZIP items to object storage: the gateway on
// 127.0.0.1 as the destination.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "devices/s3/S3Client.h"
#include "devices/s3/S3Destination.h"
#include "devices/s3/S3Gateway.h"
#include "devices/s3/S3Settings.h"

namespace tarnwall::test {
namespace {

void SetHostTime(const std::string& Path, std::time_t When, long Nanos = 0) {
  const timespec times[2] = {{When, Nanos}, {When, Nanos}};
  // Sets both access and modification time, following symlinks, which is fine because the files
  // here are regular files.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
}

class S3CopyRun : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/b.txt", "bravo");
    dir_.WriteFile("src/sub/c.txt", "charlie");
    dir_.WriteFile("src/sub/deeper/d.txt", "delta");
  }

  TMirrorItem& NewS3Item(const std::string& Name, const s3::TS3Endpoint& Endpoint, const std::string& Url) {
    // The local destination folder passed here is never written to; ApplyS3Destination replaces it
    // with the bucket and prefix from Url.
    TMirrorItem& item = NewItem(Name, src_, dir_ / "unused");
    std::string error;
    EXPECT_TRUE(ApplyS3Destination(item, Url, Endpoint.Url, Endpoint.Region, error)) << error;
    item.S3Options().AccessKey = Endpoint.AccessKey;
    item.S3Options().SecretKey = Endpoint.SecretKey;
    return item;
  }

  // Key -> content of every object below Prefix (the index left out).
  std::map<std::string, std::string> Objects(s3::TS3Client& Client, const std::string& Bucket,
                                             const std::string& Prefix) {
    std::map<std::string, std::string> out;
    std::vector<std::string> keys;
    // Keys are collected first and fetched afterwards, so no GetObject is issued inside the
    // listing callback.
    Client.ListObjects(Bucket, Prefix, "", [&keys](const s3::TS3Object& o) { keys.push_back(o.Key); });
    for (const std::string& key : keys) {
      // Index objects and keys ending in '/' are not file contents and are left out, so maps
      // compare only backed-up files.
      if (key.find(".tarnwall-index") != std::string::npos || key.back() == '/') continue;
      std::string body;
      Client.GetObject(Bucket, key, [&body](const char* Data, std::size_t Count) {
        body.append(Data, Count);
        // Returning true asks for the rest of the body to be delivered.
        return true;
      });
      out[key] = body;
    }
    return out;
  }

  std::string src_;
};

TEST_F(S3CopyRun, MirrorSendsOnlyChangesAndNoticesEveryOne) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = NewBucket(client);
  TMirrorItem& item = NewS3Item("Cloud", endpoint, "s3://" + bucket + "/mirror");
  item.DeleteDeletedFiles = true;
  const std::time_t past = 1614834368;
  // Files get a fixed time with a 7 ns fraction, so the later edit can move it by a single
  // nanosecond.
  for (const char* f : {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt"}) SetHostTime(src_ + "/" + f, past, 7);

  TLogItem* first = Run(item);
  EXPECT_EQ(first->Text(), "Cloud, completed   (4 files)") << Dump(first);
  const std::map<std::string, std::string> expected{{"mirror/a.txt", "alpha"},
                                                    {"mirror/b.txt", "bravo"},
                                                    {"mirror/sub/c.txt", "charlie"},
                                                    {"mirror/sub/deeper/d.txt", "delta"}};
  EXPECT_EQ(Objects(client, bucket, "mirror/"), expected);

  // Nothing changed: listings only, nothing written.
  s3::TS3Counters& counters = s3::ProcessS3Counters();
  // The counters are process-wide atomics shared with every earlier test, so only the change
  // across this run is compared.
  const auto writes = counters.Writes.load();
  const auto sent = counters.BytesSent.load();
  TLogItem* second = Run(item);
  EXPECT_EQ(second->Text(), "Cloud, completed") << Dump(second);
  EXPECT_EQ(counters.Writes - writes, 0);
  EXPECT_EQ(counters.BytesSent - sent, 0);

  // A same-size edit one nanosecond later, a deleted source file, and an
  // object someone else replaced (same size) are all put right.
  dir_.WriteFile("src/a.txt", "ALPHA");
  // "ALPHA" has the same size as "alpha" and a time only 1 ns later, so only an exact time
  // comparison can notice it.
  SetHostTime(src_ + "/a.txt", past, 8);
  std::remove((src_ + "/b.txt").c_str());
  // An object overwritten behind the mirror's back with content of the same size; the run must
  // restore "charlie".
  client.PutObject(bucket, "mirror/sub/c.txt", "CHARLIE", {});
  client.DeleteObject(bucket, "mirror/sub/deeper/d.txt");
  TLogItem* third = Run(item);
  // Three files are sent: the edited a.txt, the replaced c.txt and the deleted d.txt; b.txt's
  // object is removed.
  EXPECT_EQ(third->Text(), "Cloud, completed   (3 files)") << Dump(third);
  EXPECT_EQ(Objects(client, bucket, "mirror/"),
            (std::map<std::string, std::string>{
                {"mirror/a.txt", "ALPHA"}, {"mirror/sub/c.txt", "charlie"}, {"mirror/sub/deeper/d.txt", "delta"}}));
}

TEST_F(S3CopyRun, KeepThreeGenerationsWithoutUploadingUnchangedFilesAgain) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = NewBucket(client);
  TMirrorItem& item = NewS3Item("Gens", endpoint, "s3://" + bucket + "/backup");
  item.KeepNOlderBackups = 3;
  // A 200,000-byte file that would exceed the per-run limit below tenfold if it were uploaded
  // again.
  dir_.WriteFile("src/big.bin", std::string(200000, 'b'));
  s3::TS3Counters& counters = s3::ProcessS3Counters();
  for (int run = 1; run <= 4; ++run) {
    dir_.WriteFile("src/run.txt", std::to_string(run));
    const auto sent = counters.BytesSent.load();
    TLogItem* entry = Run(item);
    EXPECT_EQ(entry->Text().rfind("Gens, completed", 0), 0u) << Dump(entry);
    // After the first run only run.txt (1 byte) and the index travel.
    if (run > 1) {
      // Under 20,000 bytes per run shows that big.bin is not sent again, neither to the current
      // folder nor into a generation.
      EXPECT_LT(counters.BytesSent - sent, 20000) << "run " << run;
    }
  }
  const auto objects = Objects(client, bucket, "");
  // With three kept generations, four runs leave run 4 in backup, runs 3 and 2 in backup-2 and
  // backup-3, and run 1 nowhere.
  EXPECT_EQ(objects.at("backup/run.txt"), "4");
  EXPECT_EQ(objects.at("backup-2/run.txt"), "3");
  EXPECT_EQ(objects.at("backup-3/run.txt"), "2");
  EXPECT_EQ(objects.at("backup-3/sub/deeper/d.txt"), "delta"); // complete, not just what changed
  for (const auto& [key, body] : objects) {
    // No fourth generation and no leftover in-progress folder may exist under any key.
    EXPECT_EQ(key.rfind("backup-4", 0), std::string::npos) << key;
    EXPECT_EQ(key.find("in-progress"), std::string::npos) << key;
  }
  // An empty list means every multipart upload begun during the runs was completed or aborted.
  EXPECT_TRUE(client.ListMultipartUploads(bucket, "").empty());
}

TEST_F(S3CopyRun, ZipArchiveIsOneObjectUpdatedInPlace) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = NewBucket(client);
  TMirrorItem& item = NewS3Item("Arch", endpoint, "s3://" + bucket + "/zips");
  item.Options().CopyType = moctZIP;
  TLogItem* first = Run<TZipCopy>(item);
  EXPECT_EQ(first->Text().rfind("Arch, completed", 0), 0u) << Dump(first);
  auto objects = Objects(client, bucket, "zips/");
  // The whole archive is one object; if not, the first key is printed to help diagnose.
  ASSERT_EQ(objects.size(), 1u) << objects.begin()->first;
  EXPECT_EQ(objects.begin()->first, "zips/Arch.zip");
  // Every ZIP file that starts with a local file header begins with the bytes "PK".
  EXPECT_EQ(objects.begin()->second.substr(0, 2), "PK");
  const std::size_t size = objects.begin()->second.size();

  dir_.WriteFile("src/new.txt", std::string(5000, 'n'));
  TLogItem* second = Run<TZipCopy>(item);
  EXPECT_EQ(second->Text().rfind("Arch, completed", 0), 0u) << Dump(second);
  objects = Objects(client, bucket, "zips/");
  ASSERT_EQ(objects.size(), 1u);
  // A larger single object under the same key shows that the new member was added to the existing
  // archive rather than stored as a separate object.
  EXPECT_GT(objects.begin()->second.size(), size); // the old members kept, the new one added
}

TEST_F(S3CopyRun, AfterAKillMidMultipartTheNextRunLeavesNoOpenUpload) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = NewBucket(client);
  TMirrorItem& item = NewS3Item("Big", endpoint, "s3://" + bucket + "/mirror");
  // 40 MiB, large enough to be sent as a multipart upload.
  std::string big(40 << 20, '\0');
  // Each 4 KiB block starts with its own index cast to char, which wraps every 256 blocks, so the
  // parts differ and a misordered reassembly would fail the final comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  dir_.WriteFile("src/big.bin", big);

  // A process killed while the parts of an upload are on their way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The device is driven directly rather than through a run, so the kill lands in the middle of
    // one upload.
    TS3Destination device("/mirror", 30);
    device.SetConnection(endpoint, bucket);
    // The first progress report kills the process, so the upload stays open with no chance to
    // clean up; _exit is reached only if no progress is ever reported, and then the WIFSIGNALED
    // assertion fails.
    device.OnProgress = [](TDestinationDevice&, int, bool&) { ::raise(SIGKILL); };
    try {
      device.CopyFile(WinPath(src_ + "/big.bin"), "/mirror/big.bin");
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Exactly one upload left open is the state the next run must clean up.
  ASSERT_EQ(client.ListMultipartUploads(bucket, "mirror").size(), 1u);
  s3::TS3Head head;
  // A multipart upload that was never completed leaves no object under the key.
  EXPECT_FALSE(client.HeadObject(bucket, "mirror/big.bin", head)); // nothing visible half-made

  TLogItem* entry = Run(item);
  // Five files: a.txt, b.txt, sub/c.txt, sub/deeper/d.txt and big.bin.
  EXPECT_EQ(entry->Text(), "Big, completed   (5 files)") << Dump(entry);
  EXPECT_NE(Dump(entry).find("An upload left open by an earlier run was aborted: mirror/big.bin"), std::string::npos)
      << Dump(entry);
  EXPECT_TRUE(client.ListMultipartUploads(bucket, "").empty());
  // The upload is compared byte for byte with the buffer written to the source.
  EXPECT_TRUE(Objects(client, bucket, "mirror/").at("mirror/big.bin") == big);
}

} // namespace
} // namespace tarnwall::test
