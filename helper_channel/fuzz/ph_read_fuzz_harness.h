// One fuzz input through PHReadDictionary or
// PHReadDictionaryTranslatingDescriptors; shared by the libFuzzer target and
// by the test that replays the seed corpus.
#ifndef KESTRUNE_HELPER_CHANNEL_FUZZ_PH_READ_FUZZ_HARNESS_H_
#define KESTRUNE_HELPER_CHANNEL_FUZZ_PH_READ_FUZZ_HARNESS_H_

#include <cstddef>
#include <cstdint>

namespace kestrune {

// Input layout: byte 0 chooses the reader (bit 0: translating descriptors;
// bit 1: the bytes after the frame each go as a message carrying a
// descriptor). The rest is the stream the reader sees. Returns the reader's
// code. Aborts (so that the fuzzer reports it) when a reader leaks a
// descriptor or hands out a result on failure.
int PHFuzzReadOneInput(const uint8_t* data, size_t size);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_FUZZ_PH_READ_FUZZ_HARNESS_H_
