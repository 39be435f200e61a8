/*
 * Keeps journal entries in memory instead of sending them, and decodes the wire form back into
 * fields. One mutex guards the entries, the failure setting and its counter, so senders and the
 * checking test may be on different threads. The decoder and the field lookup use only their
 * arguments.
 */
#include "platform/service/journal_fake.h"

namespace kestrune {

SysResult FakeJournalWriter::sd_journal_sendv(const std::vector<JournalField>& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  // Comes before the name check, so a set failure also hides EINVAL; entries refused for a bad
  // name do not count in failed_.
  if (failure_ != 0) {
    ++failed_;
    return SysResult::Fail(failure_);
  }
  for (const JournalField& f : fields) {
    if (!IsValidJournalFieldName(f.name)) return SysResult::Fail(EINVAL);
  }
  entries_.push_back(fields);
  return SysResult::Ok();
}

void FakeJournalWriter::set_failure(int error) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = error;
}

std::vector<std::vector<JournalField>> FakeJournalWriter::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

size_t FakeJournalWriter::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// Empty input succeeds with no fields; on false, the fields decoded before the bad one remain.
bool DecodeJournalEntry(std::string_view d, std::vector<JournalField>* fields) {
  fields->clear();
  size_t i = 0;
  while (i < d.size()) {
    size_t end = d.find_first_of("=\n", i);
    if (end == std::string_view::npos) return false;
    JournalField f;
    f.name.assign(d.substr(i, end - i));
    if (d[end] == '=') {
      size_t nl = d.find('\n', end + 1);
      if (nl == std::string_view::npos) return false;
      f.value.assign(d.substr(end + 1, nl - end - 1));
      i = nl + 1;
    } else {
      size_t p = end + 1;
      if (d.size() - p < 8) return false;
      uint64_t n = 0;
      for (int k = 0; k < 8; ++k) n |= static_cast<uint64_t>(static_cast<uint8_t>(d[p + k])) << (8 * k);
      p += 8;
      // The first test keeps the later subtraction from wrapping. With 4 bytes left, n = 3 leaves
      // one for the line feed, while n = 4 fails.
      if (n > d.size() - p || d.size() - p - n < 1 || d[p + n] != '\n') return false;
      f.value.assign(d.substr(p, n));
      i = p + n + 1;
    }
    fields->push_back(std::move(f));
  }
  return true;
}

const std::string* FindJournalField(const std::vector<JournalField>& fields,
                                    std::string_view name) {
  // The first match wins when a name repeats; the pointer lasts only while `fields` is unchanged.
  for (const JournalField& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

}  // namespace kestrune
