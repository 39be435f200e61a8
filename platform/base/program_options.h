// The options every Kestrune program answers before it starts anything:
// "--help" and "--version". A program calls AnswerProgramOptions first
// thing in main and exits with its result unless it is kRunProgram.
#ifndef KESTRUNE_PLATFORM_BASE_PROGRAM_OPTIONS_H_
#define KESTRUNE_PLATFORM_BASE_PROGRAM_OPTIONS_H_

#include <stdio.h>

#include <string>
#include <string_view>

namespace kestrune {

// The release of the programs ("0.1.0"), from the build.
const char* KestruneVersion();

// "<program> (Kestrune) <version>" and a line feed.
std::string ProgramVersionText(std::string_view program);

// The result that lets the program go on.
inline constexpr int kRunProgram = -1;

// What a program accepts besides --help and --version.
enum class ProgramArguments {
  kNone,  // nothing: any argument is a usage error
  kOwn,   // the program parses the rest itself
};

// Looks at argv[1]: "--help" writes `usage` to `out` and returns 0;
// "--version" writes the version line to `out` and returns 0. Otherwise,
// for kNone, any argument writes `usage` to `err` and returns 2 (usage
// error); for kOwn, returns kRunProgram, as it does when there is no
// argument. `usage` is the whole text: the synopsis and one line per option
// and environment variable the program reads, ending in a line feed.
// Writes nothing else and touches nothing; any thread.
int AnswerProgramOptions(int argc, char** argv, std::string_view program, std::string_view usage,
                         ProgramArguments arguments, FILE* out = stdout, FILE* err = stderr);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_PROGRAM_OPTIONS_H_
