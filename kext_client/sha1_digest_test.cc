/*
 * Tests the file digest against published SHA-1 values, across chunk sizes and on failures. Fake
 * streams supply the contents and the errors; the last test uses real files through the default
 * service.
 */
#include "kext_client/sha1_digest.h"
#include "platform/base/file_stream_fake.h"
#include "platform/base/test_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace kestrune {
namespace {

TEST(Sha1DigestTest, KnownDigestsAndChunkSizes) {
  FakeFileStreams fs;
  fs.AddFile("/empty", {""});
  fs.AddFile("/abc", {"abc"});
  std::string big;
  // Steps of 7 run through all 256 byte values before repeating, so zero and high bytes are hashed
  // too.
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>(i * 7));
  fs.AddFile("/big", {big});
  EXPECT_EQ(SHA1DigestOfFile("/empty", 4096, &fs), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1DigestOfFile("/abc", 0, &fs), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto d4096 = SHA1DigestOfFile("/big", 4096, &fs);
  // Must come before the loop below, whose larger chunks would raise the maximum.
  EXPECT_EQ(fs.max_read_request(), 4096u);
  ASSERT_TRUE(d4096);
  // 0 falls back to 4096, 7 and 4095 leave a short last chunk, and 65536 is more than the whole
  // file.
  for (size_t chunk : {0, 1, 7, 4095, 10000, 65536}) {
    EXPECT_EQ(SHA1DigestOfFile("/big", chunk, &fs), d4096) << chunk;
  }
  for (char c : *d4096) EXPECT_FALSE(c >= 'A' && c <= 'F');
}

TEST(Sha1DigestTest, FailuresGiveNothing) {
  FakeFileStreams fs;
  fs.AddFile("/locked", {"x", true});
  fs.AddFile("/breaks", {std::string(10000, 'x'), false, 5000});
  EXPECT_FALSE(SHA1DigestOfFile("/missing", 4096, &fs));
  EXPECT_FALSE(SHA1DigestOfFile("/locked", 4096, &fs));
  // A read error part way must give nothing, not the digest of the bytes read so far.
  EXPECT_FALSE(SHA1DigestOfFile("/breaks", 4096, &fs));
  fs.url_fails = true;
  EXPECT_FALSE(SHA1DigestOfFile("/missing", 4096, &fs));
}

TEST(Sha1DigestTest, RealFiles) {
  ScopedTestRoot dir_root = ScopedTestRoot::Folder("ksha");
  const std::string dir = dir_root.path();
  std::string file = dir + "/f";
  std::ofstream(file) << "abc";
  EXPECT_EQ(SHA1DigestOfFile(file, 4096), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(SHA1DigestOfFile(dir, 4096));  // a directory
  EXPECT_FALSE(SHA1DigestOfFile(dir + "/none", 4096));
  EXPECT_FALSE(SHA1DigestOfFile("", 4096));
  // Root can read a file whatever its mode bits, so the check would fail there.
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    EXPECT_FALSE(SHA1DigestOfFile(file, 4096));
  }
  unlink(file.c_str());
}

}  // namespace
}  // namespace kestrune
