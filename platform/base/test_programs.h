// The one way tests and benchmarks find the programs of this build: the
// stand-in, the helper tool, the notifier and the others they start.
#ifndef KESTRUNE_PLATFORM_BASE_TEST_PROGRAMS_H_
#define KESTRUNE_PLATFORM_BASE_TEST_PROGRAMS_H_

#include <string>
#include <string_view>

#include "platform/base/sys_result.h"

namespace kestrune {

// Finds the program `relative` of this build ("kext_standin/kestrunenke"):
// under KESTRUNE_BUILD_DIR when that is set (ctest sets it), else under the
// build folder the running program was built in (the nearest folder above
// it that holds CMakeCache.txt). Succeeds with *path set when an executable
// file is there; fails with ENOENT (or the errno of the look) and the
// message "<path> cannot be run (...): set KESTRUNE_BUILD_DIR to the build
// folder", *path still set to where it looked. Thread-safe.
SysResult FindTestProgram(std::string_view relative, std::string* path);

// As FindTestProgram, for callers that start the program at once and see
// the failure there: the path alone. A program that cannot be found is also
// reported on standard error with FindTestProgram's message, so a test run
// outside ctest says what to do.
std::string TestProgramPath(std::string_view relative);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_TEST_PROGRAMS_H_
