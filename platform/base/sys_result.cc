/*
 * Builds the readable text of a failure, with the outermost context first.
 */
#include "platform/base/sys_result.h"

#include <string.h>

namespace kestrune {

SysResult SysResult::FromErrno(int err, std::string_view what) {
  return Fail(err, std::string(what) + ": " + strerror(err));
}

std::string SysResult::ToString() const {
  if (ok()) return {};
  return message.empty() ? std::string(strerror(error)) : message;
}

SysResult SysResult::WithContext(std::string_view what) const {
  if (ok()) return *this;
  // ToString falls back to strerror, so a failure without a message still gets a reason here.
  return Fail(error, std::string(what) + ": " + ToString());
}

}  // namespace kestrune
