#include "devices/s3/S3Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "devices/remote/ObjectKeys.h"
#include "model/MirrorItem.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

TEST(S3Settings, UrlsParseAndFormatBack) {
  struct {
    const char* Url;
    bool Ok;
    const char* Bucket;
    const char* Folder;
  } cases[] = {
      {"s3://backups/office/docs", true, "backups", "office/docs"},
      {"s3://backups/office/", true, "backups", "office"},
      {"s3://my.bucket-1", true, "my.bucket-1", ""},
      {"s3://backups/", true, "backups", ""},
      {"s3://Backups/x", false, "", ""},    // upper case
      {"s3://ab/x", false, "", ""},         // too short
      {"s3://-bucket/x", false, "", ""},    // starts with '-'
      {"s3://backups/a//b", false, "", ""}, // empty part
      {"s3://backups/a/../b", false, "", ""},
      {"s3://backups/./b", false, "", ""},
      {"s3://backups/a\x01", false, "", ""},
      {"ftp://backups/x", false, "", ""},
      {"backups/x", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string bucket, folder, error;
    EXPECT_EQ(ParseS3Url(c.Url, bucket, folder, error), c.Ok) << c.Url;
    if (!c.Ok) {
      EXPECT_FALSE(error.empty()) << c.Url;
      continue;
    }
    EXPECT_EQ(bucket, c.Bucket) << c.Url;
    EXPECT_EQ(folder, c.Folder) << c.Url;
    std::string again, folder2;
    ASSERT_TRUE(ParseS3Url(FormatS3Url(bucket, folder), again, folder2, error));
    EXPECT_EQ(again + "|" + folder2, bucket + "|" + folder);
  }
  EXPECT_EQ(FormatS3Url("b-1", "/office/docs/"), "s3://b-1/office/docs");
}

TEST(S3Settings, EndpointsHttpsOrThisMachine) {
  struct {
    const char* Url;
    bool Ok;
    bool Warns;
  } cases[] = {
      {"https://s3.example.org", true, false},
      {"https://10.0.0.5:9000", true, false},
      {"http://127.0.0.1:7480", true, false},
      {"http://localhost:7480/base", true, false},
      {"http://[::1]:7480", true, false},
      {"http://nas.lan:9000", true, true},
      {"ftp://nas.lan", false, false},
      {"nas.lan:9000", false, false},
      {"https://", false, false},
  };
  for (const auto& c : cases) {
    std::string warning;
    EXPECT_EQ(CheckS3Endpoint(c.Url, warning).empty(), c.Ok) << c.Url;
    EXPECT_EQ(!warning.empty(), c.Warns) << c.Url;
  }
}

TEST(S3Settings, AnItemBecomesAnObjectStorageItemAndCopiesItsSettings) {
  TMirrorItem item(nullptr);
  std::string error;
  EXPECT_FALSE(ApplyS3Destination(item, "s3://backups/docs", "", "", error)); // no endpoint yet
  EXPECT_FALSE(item.IsS3Item);
  ASSERT_TRUE(ApplyS3Destination(item, "s3://backups/docs", "https://s3.example.org", "eu-west-3", error)) << error;
  EXPECT_TRUE(item.IsS3Item);
  EXPECT_TRUE(item.IsRemoteItem());
  EXPECT_EQ(item.DestinationPath(), "/docs/");
  EXPECT_EQ(item.S3Options().Region, "eu-west-3");
  EXPECT_EQ(ItemS3Url(item), "s3://backups/docs");
  TMirrorItem copy(nullptr);
  copy.Assign(&item);
  EXPECT_TRUE(copy.IsS3Item);
  EXPECT_EQ(copy.S3Options().Bucket, "backups");
}

TEST(S3Settings, KeysFromTheItemTheEnvironmentOrTheCredentialsFile) {
  test::TempDir dir;
  const std::string file =
      dir.WriteFile("credentials", "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
                                   "\n[work]\n aws_access_key_id=WORK \naws_secret_access_key=worksecret\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  TS3Options options;
  options.Endpoint = "https://s3.example.org";
  options.AccessKey = "ITEMKEY";
  options.SecretKey = "itemsecret";
  EXPECT_EQ(ResolveS3Endpoint(options).AccessKey, "ITEMKEY");
  EXPECT_EQ(ResolveS3Endpoint(options).Region, "us-east-1");
  options.KeySource = s3kEnvironment;
  EXPECT_EQ(ResolveS3Endpoint(options).SecretKey, "envsecret");
  options.KeySource = s3kCredentialsFile;
  EXPECT_EQ(ResolveS3Endpoint(options).AccessKey, "DEF");
  options.Profile = "work";
  EXPECT_EQ(ResolveS3Endpoint(options).SecretKey, "worksecret");
  options.Profile = "none";
  try {
    ResolveS3Endpoint(options);
    ADD_FAILURE() << "no exception";
  } catch (const EDestinationDeviceException& e) {
    EXPECT_NE(e.Message().find("none"), std::string::npos);
    EXPECT_EQ(e.Message().find("defsecret"), std::string::npos);
    EXPECT_EQ(e.Message().find("worksecret"), std::string::npos);
  }
  ::unsetenv("AWS_ACCESS_KEY_ID");
  options.KeySource = s3kEnvironment;
  EXPECT_THROW(ResolveS3Endpoint(options), EDestinationDeviceException);
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

TEST(ObjectKeys, OnlyPlainPartsBelowThePrefix) {
  struct {
    const char* Key;
    bool Plain;
  } cases[] = {
      {"p/a", true},     {"p/a/b.txt", true}, {"p/", false},      {"p/a/", false},      {"p/a//b", false},
      {"p/../x", false}, {"p/a/./b", false},  {"p/a\x01", false}, {"p/.. ", false},     {"q/a", false},
      {"pa/b", false},   {"p/a\\b", false},   {"p/ok..x", true},  {"p/\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainObjectKey(c.Key, "p/"), c.Plain) << c.Key;
}

} // namespace
} // namespace tarnwall
