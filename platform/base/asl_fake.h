// The fake of asl.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_BASE_ASL_FAKE_H_
#define KESTRUNE_PLATFORM_BASE_ASL_FAKE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/asl.h"

namespace kestrune {

// Keeps every line in memory. Thread-safe, so a test may read while another
// thread logs.
class FakeASLClient : public ASLClient {
 public:
  struct Line {
    int level;
    std::string text;
  };
  void Write(int level, std::string_view line) override;
  std::vector<Line> lines() const;
  // Lines equal to `text` (at `level`, or at any level for -1).
  size_t Count(std::string_view text, int level = -1) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_ASL_FAKE_H_
