/*
 * Exercises TS3Destination, a destination device that keeps its files as objects below a prefix,
 * against the live gateway. The fixture builds each device for /backup, collects its messages and
 * connects it. A fresh device stands for a later run that must rebuild its view from the bucket,
 * including the index object kept there. The tests cover upload and download of time and mode,
 * filtering of unusable keys, cleanup of open uploads on connect, server-side copying and moving
 * of generations, and the wording of TestS3Connection reports.
 */
#include "devices/s3/S3Destination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devices/s3/S3ConnectionCheck.h"
#include "devices/s3/S3Gateway.h"
#include "devices/s3/S3Settings.h"
#include "model/MirrorItem.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Turns a host path into the drive-letter form the device takes for local files: "/tmp/x/a.txt"
// becomes "C:\tmp\x\a.txt".
std::string WinPath(const std::string& Host) {
  std::string path = "C:" + Host;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void SetTime(const std::string& Host, long long Seconds, long Nanos) {
  // Sets the access and modification times alike, down to the nanosecond, so the tests can check
  // that the time survives upload and download.
  const timespec times[2] = {{Seconds, Nanos}, {Seconds, Nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host.c_str(), times, 0), 0);
}

struct TListed {
  std::string Name;
  bool Folder;
  std::int64_t Size;
  // Exact keeps GetLastWrite's result. The tests expect it true for objects the device wrote
  // itself and false once someone else has replaced the object.
  bool Exact;
  platform::FileTime Time;
};

std::vector<TListed> List(TS3Destination& Device, const std::string& Dir) {
  std::vector<TListed> out;
  // ddAllEntries lists folders as well as files, and the loop follows the FindFirst, Eof, FindNext
  // order of the search object.
  auto search = Device.CreateSearch(ddAllEntries);
  for (search->FindFirst(Dir); !search->Eof(); search->FindNext()) {
    TListed e{search->GetName(), (search->GetAttr() & platform::faDirectory) != 0, search->GetSize(), false, {}};
    e.Exact = search->GetLastWrite(e.Time);
    out.push_back(e);
  }
  return out;
}

class S3DestinationTest : public ::testing::Test {
protected:
  std::unique_ptr<TS3Destination> Device(const s3::TS3Endpoint& Endpoint, const std::string& Bucket) {
    auto device = std::make_unique<TS3Destination>("/backup", 30);
    device->SetConnection(Endpoint, Bucket);
    // Collects every message from the device so tests can count them and check their text.
    device->SetOnMessage([this](TDestinationDevice&, const std::string& Msg) { messages.push_back(Msg); });
    // Connect has already run when the device is returned;
    // ConnectAbortsUploadsLeftOpenBelowThePrefixOnly relies on that to find the cleanup done.
    device->Connect();
    return device;
  }
  test::ScopedHome home;
  test::TempDir local;
  std::vector<std::string> messages;
};

TEST_F(S3DestinationTest, UploadKeepsTimeAndModeAndTheNextRunKnowsTheObjects) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  const std::string file = local.WriteFile("src/a.txt", "first version");
  ::chmod(file.c_str(), 0640);
  SetTime(file, 1700000000, 123456789);
  {
    auto device = Device(endpoint, bucket);
    device->ForceDirectories("/backup/dir");
    device->CopyFile(WinPath(file), "/backup/dir/a.txt");
    // Flushes before inspecting the bucket. The enclosing scope then ends this device before the
    // next one is made.
    device->FlushWrites();
    s3::TS3Head head;
    ASSERT_TRUE(client.HeadObject(bucket, "backup/dir/a.txt", head));
    // The time is stored as seconds, a dot and nine digits of nanoseconds.
    EXPECT_EQ(head.Metadata["mtime"], "1700000000.123456789");
    EXPECT_EQ(head.Metadata["mode"], "640");
  }
  // A new device (the next run) lists the object with the uploaded time.
  auto device = Device(endpoint, bucket);
  auto root = List(*device, "/backup");
  // The single entry is the dir folder, even though the bucket also holds the device's index
  // object.
  ASSERT_EQ(root.size(), 1u); // the index is no entry
  EXPECT_TRUE(root[0].Folder);
  auto files = List(*device, "/backup/dir");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "a.txt");
  // 13 is the length of "first version".
  EXPECT_EQ(files[0].Size, 13);
  ASSERT_TRUE(files[0].Exact);
  EXPECT_EQ(files[0].Time.Seconds, 1700000000);
  EXPECT_EQ(files[0].Time.Nanoseconds, 123456789);

  // Someone else changes the object (same size): no longer the known version.
  client.PutObject(bucket, "backup/dir/a.txt", "other version", {});
  auto other = Device(endpoint, bucket);
  files = List(*other, "/backup/dir");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].Exact);
  // Even with both sizes given as 13, DestFileMatches rejects the replaced object.
  EXPECT_FALSE(other->DestFileMatches("/backup/dir/a.txt", 0, 0, 13, 13));

  // Download gives back content, time and mode.
  const std::string back = local / "back.txt";
  // The older device downloads the object and receives the replaced content.
  device->CopyFile("/backup/dir/a.txt", WinPath(back));
  EXPECT_EQ(local.ReadFile("back.txt"), "other version");
  // Puts the object again with the metadata names the device writes, so the next download must set
  // mode and time from them.
  client.PutObject(bucket, "backup/dir/a.txt", "first version", {{"mtime", "1700000000.123456789"}, {"mode", "640"}});
  device->CopyFile("/backup/dir/a.txt", WinPath(back));
  struct stat st {};
  ASSERT_EQ(::stat(back.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

TEST_F(S3DestinationTest, UnusableKeysAreNeitherListedNorFollowed) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  // The keys include a control byte, an empty path segment, a folder marker, dot segments, and a
  // key that shares the prefix text without its slash.
  for (const char* key : {"backup/ok.txt", "backup/ctl\x01name", "backup/x//y", "backup/sub/", "backup/sub/in.txt",
                          "backup/../up", "backup/./here", "backup/.. /f", "backupother"})
    client.PutObject(bucket, key, "data", {});
  auto device = Device(endpoint, bucket);
  std::vector<std::string> names;
  // Folders get a trailing "/" so that files and folders can be compared in one list.
  for (const TListed& e : List(*device, "/backup")) names.push_back(e.Name + (e.Folder ? "/" : ""));
  // "x" holds only the unusable "x//y"; "sub/" is a marker, not a file.
  EXPECT_EQ(names, (std::vector<std::string>{"ok.txt", "sub/", "x/"}));
  // x shows as a folder but lists empty, because its only key has an empty segment.
  EXPECT_TRUE(List(*device, "/backup/x").empty());
  // sub lists only in.txt, because the marker key backup/sub/ adds no entry.
  EXPECT_EQ(List(*device, "/backup/sub").size(), 1u);
  EXPECT_FALSE(messages.empty());
  // Messages about skipped keys must not carry the raw control byte.
  for (const std::string& m : messages) EXPECT_EQ(m.find('\x01'), std::string::npos) << m;
}

TEST_F(S3DestinationTest, ConnectAbortsUploadsLeftOpenBelowThePrefixOnly) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  for (const char* key : {"backup/killed.bin", "elsewhere/other.bin"}) {
    s3::TS3Request create;
    create.Method = "POST";
    create.Bucket = bucket;
    create.Key = key;
    create.Query = {{"uploads", ""}};
    client.Send(create);
  }
  auto device = Device(endpoint, bucket);
  // Connecting alone has aborted the open upload below backup/, while the one under elsewhere/ is
  // kept.
  EXPECT_TRUE(client.ListMultipartUploads(bucket, "backup/").empty());
  EXPECT_EQ(client.ListMultipartUploads(bucket, "").size(), 1u);
  // Exactly one message is sent, and it names the aborted key.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("backup/killed.bin"), std::string::npos);
}

TEST_F(S3DestinationTest, GenerationsCopyOnTheServerAndTreesGoWhole) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  const std::string same = local.WriteFile("same.txt", "unchanged");
  const std::string changed = local.WriteFile("changed.txt", "old");
  auto device = Device(endpoint, bucket);
  device->ForceDirectories("/backup/gen1/d");
  device->CopyFile(WinPath(same), "/backup/gen1/d/same.txt");
  device->CopyFile(WinPath(changed), "/backup/gen1/d/changed.txt");
  local.WriteFile("changed.txt", "new!");
  // The changed file gets new content and a new time, so LinkUnchanged must find that it differs
  // from its gen1 object.
  SetTime(changed, 1600000000, 5);

  platform::WinError code = 0;
  // Bytes sent are sampled here, so the later difference shows the Linked result made its copy on
  // the server without uploading the file.
  const auto sentBefore = device->Client().Counters().BytesSent.load();
  EXPECT_EQ(device->LinkUnchanged(WinPath(same), "/backup/gen1/d/same.txt", "/backup/new/d/same.txt", code),
            TDestinationDevice::TLinkResult::Linked);
  EXPECT_EQ(device->LinkUnchanged(WinPath(changed), "/backup/gen1/d/changed.txt", "/backup/new/d/changed.txt", code),
            TDestinationDevice::TLinkResult::Differs);
  EXPECT_EQ(device->Client().Counters().BytesSent - sentBefore, 0); // nothing uploaded again
  EXPECT_TRUE(device->FileExists("/backup/new/d/same.txt"));

  // Moving the generation folder moves every object below gen1.
  device->MoveDirectory("/backup/gen1", "/backup/gen2");
  EXPECT_FALSE(device->DirectoryExists("/backup/gen1"));
  EXPECT_TRUE(device->FileExists("/backup/gen2/d/changed.txt"));
  // Flushes so that the next device reads the moved index from the bucket.
  device->FlushWrites();
  auto next = Device(endpoint, bucket);
  auto files = List(*next, "/backup/gen2/d");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].Exact && files[1].Exact); // the index moved with the objects

  next->DeleteTree("/backup/gen2");
  next->DeleteTree("/backup/new");
  std::vector<std::string> left;
  client.ListObjects(bucket, "", "", [&left](const s3::TS3Object& o) { left.push_back(o.Key); });
  // After both trees are deleted, only the prefix marker and the index object remain, listed in
  // key order.
  EXPECT_EQ(left, (std::vector<std::string>{"backup/", "backup/.tarnwall-index"}));
}

TEST_F(S3DestinationTest, ConnectionTestSaysWhatFailedInWords) {
  REQUIRE_S3_GATEWAY(endpoint);
  s3::TS3Client client(endpoint);
  const std::string bucket = test::NewBucket(client);
  TMirrorItem item(nullptr);
  std::string error;
  ASSERT_TRUE(ApplyS3Destination(item, "s3://" + bucket + "/office", endpoint.Url, endpoint.Region, error));
  item.S3Options().AccessKey = endpoint.AccessKey;
  item.S3Options().SecretKey = endpoint.SecretKey;
  TS3ConnectionReport report = TestS3Connection(item);
  EXPECT_TRUE(report.Ok) << report.Text;
  EXPECT_NE(report.Text.find("Put and deleted a probe object"), std::string::npos) << report.Text;
  std::vector<std::string> left;
  client.ListObjects(bucket, "", "", [&left](const s3::TS3Object& o) { left.push_back(o.Key); });
  // A successful check leaves no probe object in the bucket.
  EXPECT_TRUE(left.empty());

  // Each case breaks one setting and names the words the report must then use.
  struct {
    const char* What;
    std::function<void(TMirrorItem&)> Break;
    const char* Says;
  } cases[] = {
      {"wrong secret", [](TMirrorItem& i) { i.S3Options().SecretKey = "not-the-secret"; }, "the secret key is wrong"},
      {"no bucket", [](TMirrorItem& i) { i.S3Options().Bucket = "no-such-bucket-here"; }, "the bucket does not exist"},
      {"no server", [](TMirrorItem& i) { i.S3Options().Endpoint = "http://127.0.0.1:1"; },
       "the server could not be reached"},
      {"no keys", [](TMirrorItem& i) { i.S3Options().AccessKey.clear(); }, "has no access key"},
  };
  for (const auto& c : cases) {
    TMirrorItem broken(nullptr);
    // Assign copies the working settings into a fresh item, so each case starts from a working
    // state and breaks only one setting.
    broken.Assign(&item);
    c.Break(broken);
    report = TestS3Connection(broken);
    EXPECT_FALSE(report.Ok) << c.What;
    EXPECT_NE(report.Text.find(c.Says), std::string::npos) << c.What << ": " << report.Text;
    // No report may quote the wrong secret.
    EXPECT_EQ(report.Text.find("not-the-secret"), std::string::npos) << report.Text;
  }
}

} // namespace
} // namespace tarnwall
