// Command tables of the privileged-helper channel, shared by the client (which
// checks a command and obtains its right before it connects) and the helper
// tool (which checks both again for the connection's peer).
#ifndef KESTRUNE_HELPER_CHANNEL_PH_COMMAND_H_
#define KESTRUNE_HELPER_CHANNEL_PH_COMMAND_H_

#include <cstddef>

#include "helper_channel/ph_transport.h"
#include "platform/auth/authorization.h"
#include "platform/base/asl.h"
#include "platform/plist/property_list.h"

namespace kestrune {

// One command. A table is an array of entries ended by one whose commandName
// is null; an entry's position is its index. rightName and rightDefaultRule
// are both null or both set; rightDescriptionKey only with rightName.
struct PHCommandEntry {
  const char* commandName;
  const char* rightName;            // null: no right needed
  const char* rightDefaultRule;     // the rule the right is created with
  const char* rightDescriptionKey;  // description key, or null
  const void* commandData;          // handed unchanged to the procedure
};

// A command's procedure. It gets the authorization (already holding the
// command's right), the entry's commandData, the request (read-only), the
// response (a mutable, empty dictionary) and the two log objects, and returns
// the command's status. It may set its own kPHResponseErrorKey, which wins over
// the return value, and a kPHResponseDescriptorsKey array of its own open
// descriptors, which the server sends after the response and then closes.
using PHCommandHandler = OSStatus (*)(AuthorizationRef auth, const void* userData, const PlistRef& request,
                                      const PlistRef& response, aslclient asl, aslmsg aslMsg);

// The longest command name, in UTF-16 code units, that FindCommand looks up.
inline constexpr size_t kPHMaxCommandNameLength = 1024;

// Looks the request's command up in `commands`. 0 and the index in
// *commandIndexPtr; paramErr when the command key is missing, not a string or
// longer than kPHMaxCommandNameLength characters;
// PHStatusFromErrno(darwin::kENOENT) when no entry has that name (exact byte
// comparison). Contracts: all pointers set, request a dictionary, the
// table's first name set.
OSStatus FindCommand(const PlistRef& request, const PHCommandEntry* commands, size_t* commandIndexPtr);

// Number of entries before the table's end entry.
size_t PHCommandCount(const PHCommandEntry* commands);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_COMMAND_H_
