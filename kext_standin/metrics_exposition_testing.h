// Test support: reads Prometheus's text exposition format as strictly as
// its own parser and promtool's lint do, for the metrics file's tests.
#ifndef KESTRUNE_KEXT_STANDIN_METRICS_EXPOSITION_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_METRICS_EXPOSITION_TESTING_H_

#include <map>
#include <string>

#include "platform/base/sys_result.h"

namespace kestrune {

// Parses `text` into *samples ("name{labels}" as written -> value text).
// Fails with EINVAL and the line and the fault in the message when: a line
// is neither a comment nor a sample; a name or label is malformed; a value
// is not a number; a sample's family has no TYPE before it, or its TYPE
// comes twice; a counter's name does not end in "_total"; a family has no
// HELP; a sample comes twice; the text does not end in a line feed.
SysResult ParseExposition(const std::string& text, std::map<std::string, std::string>* samples);

// Runs `promtool check metrics` on `text`: its exit status with what it
// wrote in *output, or -1 when promtool is not installed.
int PromtoolCheck(const std::string& text, std::string* output);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_METRICS_EXPOSITION_TESTING_H_
