/*
 * Answers the common options from argv[1] alone: help and version go to `out` with result 0, and
 * other arguments are either left to the program or refused with the usage on `err` and result 2.
 * Later arguments are not looked at.
 */
#include "platform/base/program_options.h"

#include <string.h>

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must be defined by the build"
#endif

namespace kestrune {

const char* KestruneVersion() { return KESTRUNE_VERSION; }

std::string ProgramVersionText(std::string_view program) {
  return std::string(program) + " (Kestrune) " + KESTRUNE_VERSION + "\n";
}

int AnswerProgramOptions(int argc, char** argv, std::string_view program, std::string_view usage,
                         ProgramArguments arguments, FILE* out, FILE* err) {
  // argc can be 0, and a null argv[1] would crash strcmp.
  if (argc < 2 || argv[1] == nullptr) return kRunProgram;
  if (strcmp(argv[1], "--help") == 0) {
    fwrite(usage.data(), 1, usage.size(), out);
    fflush(out);
    return 0;
  }
  if (strcmp(argv[1], "--version") == 0) {
    std::string text = ProgramVersionText(program);
    // Written by length, since a string_view such as `usage` need not end in NUL; the flush pushes
    // the text out before the caller exits.
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
    return 0;
  }
  if (arguments == ProgramArguments::kOwn) return kRunProgram;
  fwrite(usage.data(), 1, usage.size(), err);
  fflush(err);
  return 2;
}

}  // namespace kestrune
