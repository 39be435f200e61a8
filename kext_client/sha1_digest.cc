/*
 * Hashes a file by feeding it chunk by chunk to the CC_SHA1 functions, with file access going
 * through the borrowed streams service. The path becomes a URL, the URL a stream, and the stream's
 * bytes the digest text; a failure on the way leaves the result empty.
 */
#include "kext_client/sha1_digest.h"

#include <memory>

#include "platform/base/sha1.h"

namespace kestrune {

std::optional<std::string> SHA1DigestOfFile(const std::string& path, size_t chunk_size,
                                            FileStreams* streams) {
  std::optional<FileURL> url = streams->CFURLCreateWithFileSystemPath(path);
  if (!url) return std::nullopt;
  std::unique_ptr<ReadStream> stream = streams->CFReadStreamCreateWithFile(*url);
  if (!stream) return std::nullopt;
  std::optional<std::string> result;
  if (stream->Open()) {
    size_t chunk = chunk_size == 0 ? kDefaultDigestChunk : chunk_size;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    CC_SHA1_CTX ctx;
    bool ok = CC_SHA1_Init(&ctx) == 1;
    for (;;) {
      ssize_t n = stream->Read(buf.get(), chunk);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      // After a failed update the loop still reads on to the end, but `ok` stays false and no text
      // is made.
      if (ok) ok = CC_SHA1_Update(&ctx, buf.get(), static_cast<size_t>(n)) == 1;
    }
    // The computation is finished after a failure too, so the context is
    // left clean; only a success yields text.
    unsigned char md[CC_SHA1_DIGEST_LENGTH];
    bool finished = CC_SHA1_Final(md, &ctx) == 1;
    if (ok && finished) {
      static const char kHex[] = "0123456789abcdef";
      std::string text(2 * CC_SHA1_DIGEST_LENGTH, '0');
      for (size_t i = 0; i < CC_SHA1_DIGEST_LENGTH; ++i) {
        // High half first: the byte 0xa9 becomes "a9".
        text[2 * i] = kHex[md[i] >> 4];
        text[2 * i + 1] = kHex[md[i] & 15];
      }
      result = std::move(text);
    }
  }
  // Reached whether or not Open succeeded.
  stream->Close();
  return result;
}

}  // namespace kestrune
