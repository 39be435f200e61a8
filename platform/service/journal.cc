/*
 * Turns a list of fields into one datagram and sends it to the journal's Unix socket. A send
 * checks the names, encodes the fields, checks the total size and only then addresses the socket.
 * The socket is never connected: the path is looked up on each send, so a listener that rebinds it
 * is reached without reopening anything. The members are set in the constructor and only read by
 * sends, which therefore need no lock.
 */
#include "platform/service/journal.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

class SocketJournalWriter : public JournalWriter {
 public:
  explicit SocketJournalWriter(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ >= 0) {
      // Room for the largest entry: a datagram larger than the send buffer
      // is refused with EMSGSIZE.
      int size = static_cast<int>(kMaxJournalEntryBytes) * 4;
      // The result is ignored because a smaller buffer still carries the entries that fit it.
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    } else {
      // Kept because later calls overwrite errno; each send reports it.
      open_error_ = errno;
    }
  }
  ~SocketJournalWriter() override {
    if (fd_ >= 0) close(fd_);
  }

  SysResult sd_journal_sendv(const std::vector<JournalField>& fields) override {
    if (fd_ < 0) return SysResult::Fail(open_error_);
    // Names must pass before encoding: a "=" or line feed inside one would move the boundary
    // between name and value.
    for (const JournalField& f : fields) {
      if (!IsValidJournalFieldName(f.name)) return SysResult::Fail(EINVAL);
    }
    std::string entry = EncodeJournalEntry(fields);
    // The limit covers the encoded form, so names, separators and length bytes count as well as
    // values.
    if (entry.size() > kMaxJournalEntryBytes) return SysResult::Fail(EINVAL);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Refusing an equal length keeps at least one zero byte of addr after the path as its
    // terminator.
    if (path_.size() >= sizeof addr.sun_path) return SysResult::Fail(ENAMETOOLONG);
    memcpy(addr.sun_path, path_.data(), path_.size());
    // The socket is non-blocking and MSG_DONTWAIT says so once more: a full
    // journal queue costs the entry, never the caller's time.
    ssize_t n = sendto(fd_, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n < 0) return SysResult::Fail(errno);
    return SysResult::Ok(n);
  }

 private:
  std::string path_;
  int fd_ = -1;
  int open_error_ = 0;
};

void AppendLength(std::string* out, uint64_t n) {
  // Shifting gives the same bytes on any host: 300 becomes 0x2c, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

}  // namespace

bool IsValidJournalFieldName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string EncodeJournalEntry(const std::vector<JournalField>& fields) {
  std::string out;
  for (const JournalField& f : fields) {
    out.append(f.name);
    // Only a line feed forces the length form; a "=" in the value is harmless, as the first one
    // ends the name. The value "a\nb" is written as length 3 in eight bytes, its three bytes, then
    // the closing line feed.
    if (f.value.find('\n') == std::string::npos) {
      out.push_back('=');
      out.append(f.value);
    } else {
      out.push_back('\n');
      AppendLength(&out, f.value.size());
      out.append(f.value);
    }
    out.push_back('\n');
  }
  return out;
}

std::string JournalSocketPath() { return RootPath("/run/systemd/journal/socket"); }

std::unique_ptr<JournalWriter> NewJournalWriter(std::string socket_path) {
  if (socket_path.empty()) socket_path = JournalSocketPath();
  return std::make_unique<SocketJournalWriter>(std::move(socket_path));
}

}  // namespace kestrune
