// libFuzzer target for the helper channel's readers (PHReadDictionary and
// PHReadDictionaryTranslatingDescriptors). Built with KESTRUNE_FUZZ and clang.
#include <cstddef>
#include <cstdint>

#include "helper_channel/fuzz/ph_read_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::PHFuzzReadOneInput(data, size);
  return 0;
}
