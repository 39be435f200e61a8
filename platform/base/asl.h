// The helper tool's log client, under the Apple System Log names: asl_open
// gives a client, asl_new a reusable message object, asl_log writes one line
// at a level. On Linux a client is syslog with the ident "HelperTools"
// (facility daemon), each line also copied to standard error. FakeASLClient
// keeps the lines for tests.
// The fake is in asl_fake.h (library platform_base_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_BASE_ASL_H_
#define KESTRUNE_PLATFORM_BASE_ASL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr int ASL_LEVEL_EMERG = 0;
inline constexpr int ASL_LEVEL_ALERT = 1;
inline constexpr int ASL_LEVEL_CRIT = 2;
inline constexpr int ASL_LEVEL_ERR = 3;
inline constexpr int ASL_LEVEL_WARNING = 4;
inline constexpr int ASL_LEVEL_NOTICE = 5;
inline constexpr int ASL_LEVEL_INFO = 6;
inline constexpr int ASL_LEVEL_DEBUG = 7;
inline constexpr uint32_t ASL_OPT_STDERR = 0x00000001;
inline constexpr int ASL_TYPE_MSG = 0;

// A log client. Write receives one finished line (no line end) and its level.
// Implementations must not fail and must take lines from several threads at
// once (the helper tool serves its connections side by side), each line
// whole.
class ASLClient {
 public:
  virtual ~ASLClient() = default;
  virtual void Write(int level, std::string_view line) = 0;
};

// The reusable message object; it carries nothing on Linux.
struct ASLMessage {
  int type = ASL_TYPE_MSG;
};

using aslclient = ASLClient*;
using aslmsg = ASLMessage*;

// asl_open(ident, facility, opts): a new syslog client owned by the caller,
// facility daemon. Its syslog ident is `ident`, or `facility` when ident is
// null (the helper tool opens with no identity and facility "HelperTools");
// both null: the program's name. With ASL_OPT_STDERR every line
// also goes to standard error as "<ident>[<pid>] <Level>: <line>"; under
// the systemd journal (LogRoute) that copy is the journal's stream, and the
// line goes there alone as "<level><line>", named there by its unit and
// program rather than the ident. Never
// null. The process has one syslog connection, so the last client opened
// decides the ident and facility of all of them.
std::unique_ptr<ASLClient> asl_open(const char* ident, const char* facility, uint32_t opts);

// asl_new(ASL_TYPE_MSG): a new message object owned by the caller.
std::unique_ptr<ASLMessage> asl_new(int type);

// asl_log(client, msg, level, format, ...): formats like printf and writes one
// line. "%m" expands to the text of the current errno read as a Darwin error
// number (the helper channel's numbering; see darwin_errno.h); errno is read
// once, before anything else runs. Returns 0; -1 when client is null.
int asl_log(aslclient client, aslmsg msg, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_ASL_H_
