// Programming contracts of the helper library and the helper tool. A broken
// contract is a fault of the calling code, never of a peer's data, so it ends
// the process at once, naming the operation, the source file and the failed
// expression, as the system's assert does.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_ASSERT_H_
#define KESTRUNE_HELPER_CHANNEL_PH_ASSERT_H_

namespace kestrune {

// Writes "Assertion failed: (<expr>), function <function>, file <file>, line
// <line>." to standard error and aborts. Never returns.
[[noreturn]] void PHAssertionFailed(const char* expr, const char* function, const char* file, int line);

}  // namespace kestrune

// Checks a contract of the library PrivilegedHelperLib.
#define PH_ASSERT(expr) \
  ((expr) ? (void)0 : ::kestrune::PHAssertionFailed(#expr, __func__, "PrivilegedHelperLib", __LINE__))

// Checks a contract of the program `file` (e.g. "KSHelperTool").
#define PH_ASSERT_FILE(file, expr) \
  ((expr) ? (void)0 : ::kestrune::PHAssertionFailed(#expr, __func__, file, __LINE__))

#endif  // KESTRUNE_HELPER_CHANNEL_PH_ASSERT_H_
