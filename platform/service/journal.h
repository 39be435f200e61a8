// Structured entries for the systemd journal: sd_journal_sendv's job, one
// entry as a list of NAME=value fields. The Linux writer speaks the journal's
// native protocol itself: one datagram per entry to the journal's socket,
// /run/systemd/journal/socket under the root prefix, sent without waiting.
// libsystemd's sender waits while journald's queue is full and always uses
// the machine's own socket; the stand-in filter sends from the thread that
// hands out connection events, which must never stop for the log, and tests
// run under a private root.
// The fake is in journal_fake.h (library platform_service_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_SERVICE_JOURNAL_H_
#define KESTRUNE_PLATFORM_SERVICE_JOURNAL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

// One field of an entry. The value is raw bytes: a line feed, a NUL or
// invalid UTF-8 stays part of it.
struct JournalField {
  std::string name;
  std::string value;
};

class JournalWriter {
 public:
  virtual ~JournalWriter() = default;
  // sd_journal_sendv(fields): sends one entry. Never waits: when the journal
  // cannot take it at once (its queue is full, nobody listens) the entry is
  // lost and the result carries the errno (EAGAIN, ENOENT, ECONNREFUSED...).
  // EINVAL for a field name the journal would refuse (see
  // IsValidJournalFieldName) or an entry past kMaxJournalEntryBytes.
  // Thread-safe.
  virtual SysResult sd_journal_sendv(const std::vector<JournalField>& fields) = 0;
};

// The largest encoded entry a writer sends.
inline constexpr size_t kMaxJournalEntryBytes = 64 * 1024;

// True for a name the journal keeps as a field a caller may set: 1 to 64
// characters of A-Z, 0-9 and "_", not starting with "_" or a digit.
bool IsValidJournalFieldName(std::string_view name);

// The native protocol's form of an entry: "NAME=value\n" for a value without
// a line feed, else "NAME\n", the value's length as 64-bit little-endian,
// the value and "\n". Pure; the names are not checked.
std::string EncodeJournalEntry(const std::vector<JournalField>& fields);

// The journal's socket, /run/systemd/journal/socket, under the root prefix
// as it is when called.
std::string JournalSocketPath();

// A writer to the socket at `socket_path` (JournalSocketPath() when empty),
// owned by the caller. It opens its own datagram socket; creating it does
// not fail (without a socket every send fails with its errno).
std::unique_ptr<JournalWriter> NewJournalWriter(std::string socket_path = "");

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_SERVICE_JOURNAL_H_
