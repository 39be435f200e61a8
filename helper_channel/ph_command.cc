#include "helper_channel/ph_command.h"

#include <string.h>

#include "helper_channel/ph_assert.h"
#include "platform/base/darwin_errno.h"

namespace kestrune {

OSStatus FindCommand(const PlistRef& request, const PHCommandEntry* commands, size_t* commandIndexPtr) {
  PH_ASSERT(request != nullptr);
  PH_ASSERT(request->is_dictionary());
  PH_ASSERT(commands != nullptr);
  PH_ASSERT(commands[0].commandName != nullptr);
  PH_ASSERT(commandIndexPtr != nullptr);
  PlistRef name = request->Get(kPHCommandKey);
  if (name == nullptr || !name->is_string()) return paramErr;
  if (name->Utf16Length() > kPHMaxCommandNameLength) return paramErr;
  // Strings are held as UTF-8 already; the reader refuses any other bytes and
  // NUL, so the byte comparison below is the whole conversion.
  const std::string& utf8 = name->string_value();
  for (size_t i = 0; commands[i].commandName != nullptr; ++i) {
    if (utf8 == commands[i].commandName) {
      *commandIndexPtr = i;
      return 0;
    }
  }
  return PHStatusFromErrno(darwin::kENOENT);
}

size_t PHCommandCount(const PHCommandEntry* commands) {
  size_t n = 0;
  while (commands[n].commandName != nullptr) ++n;
  return n;
}

}  // namespace kestrune
