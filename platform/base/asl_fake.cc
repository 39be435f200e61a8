/*
 * Stores log lines in a vector under one mutex.
 */
#include "platform/base/asl_fake.h"

namespace kestrune {

void FakeASLClient::Write(int level, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(Line{level, std::string(line)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads write.
std::vector<FakeASLClient::Line> FakeASLClient::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t FakeASLClient::Count(std::string_view text, int level) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // A negative level matches lines of any level.
  for (const auto& l : lines_) n += l.text == text && (level < 0 || l.level == level);
  return n;
}

void FakeASLClient::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace kestrune
