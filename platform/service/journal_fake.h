// The fake of journal.h for tests, and a reader of the journal's native
// protocol for tests that listen on a journal socket of their own; linked
// only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_SERVICE_JOURNAL_FAKE_H_
#define KESTRUNE_PLATFORM_SERVICE_JOURNAL_FAKE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/journal.h"

namespace kestrune {

// Keeps every entry it is given; fails each send with an errno once told to.
class FakeJournalWriter : public JournalWriter {
 public:
  SysResult sd_journal_sendv(const std::vector<JournalField>& fields) override;
  // Every later send fails with `error` (0: succeeds again); failed entries
  // are counted, not kept.
  void set_failure(int error);
  std::vector<std::vector<JournalField>> entries() const;
  size_t failed() const;

 private:
  mutable std::mutex mu_;
  int failure_ = 0;
  size_t failed_ = 0;
  std::vector<std::vector<JournalField>> entries_;
};

// Splits one datagram of the native protocol into its fields, in order,
// reading both forms ("NAME=value\n", and "NAME\n" with a 64-bit
// little-endian length, the value and "\n"). False when the bytes are not
// that protocol (a field without "=" or length, a length past the end, a
// missing final line feed).
bool DecodeJournalEntry(std::string_view datagram, std::vector<JournalField>* fields);

// The value of the first field named `name` in `fields`, or null.
const std::string* FindJournalField(const std::vector<JournalField>& fields,
                                    std::string_view name);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_SERVICE_JOURNAL_FAKE_H_
