// The job file that the helper library hands to the install tool, laid out
// as it writes it, for the install tool's tests.
#ifndef KESTRUNE_INSTALL_TOOL_TEST_JOB_TEXT_H_
#define KESTRUNE_INSTALL_TOOL_TEST_JOB_TEXT_H_

#include <string>

#include "platform/base/system_paths.h"

namespace kestrune {

// `program` and `socket` default to the places the library names for `label`.
inline std::string TestJobText(const std::string& label, std::string program = "",
                               std::string socket = "", std::string mode = "438") {
  if (program.empty()) program = HelperToolPath(label);
  if (socket.empty()) socket = HelperSocketPath(label);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Disabled</key>\n"
         "\t<true/>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + label + "</string>\n"
         "\t<key>OnDemand</key>\n"
         "\t<true/>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + program + "</string>\n"
         "\t</array>\n"
         "\t<key>ServiceIPC</key>\n"
         "\t<true/>\n"
         "\t<key>Sockets</key>\n"
         "\t<dict>\n"
         "\t\t<key>MasterSocket</key>\n"
         "\t\t<dict>\n"
         "\t\t\t<key>SockFamily</key>\n"
         "\t\t\t<string>Unix</string>\n"
         "\t\t\t<key>SockPathMode</key>\n"
         "\t\t\t<integer>" + mode + "</integer>\n"
         "\t\t\t<key>SockPathName</key>\n"
         "\t\t\t<string>" + socket + "</string>\n"
         "\t\t\t<key>SockType</key>\n"
         "\t\t\t<string>Stream</string>\n"
         "\t\t</dict>\n"
         "\t</dict>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_TEST_JOB_TEXT_H_
