// The status menu's "Kestrune Preferences…": starts the preference pane
// KestrunePrefs, which brings an already open one to the front itself.
#ifndef KESTRUNE_NOTIFIER_OPEN_PREFS_H_
#define KESTRUNE_NOTIFIER_OPEN_PREFS_H_

#include <string>

#include "platform/process/child_process.h"

namespace kestrune {

inline constexpr char kPrefsProgramName[] = "KestrunePrefs";

// Where KestrunePrefs is: beside the running program when it is there (an
// installed system, both in /usr/bin), else the first match in PATH; empty
// when there is none.
std::string PrefsProgramPath();

// Starts `program` with no input and the caller's output, and reaps it on a
// thread of its own when it ends. False, with a log line, when it could not
// be started (an empty path included).
bool OpenPreferencePane(ChildProcesses* children, const std::string& program);

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_OPEN_PREFS_H_
