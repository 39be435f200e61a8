// What the Linux authorization service and its fake share: the external
// form's layout and the rights' policy texts.

#include <string.h>

#include "platform/auth/authorization.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

constexpr char kMagic[4] = {'K', 'S', 'A', '1'};

// Writes the low n bytes of v, least significant first, whatever the host's byte order. With n =
// 4, pid 4242 (0x1092) becomes 92 10 00 00. Bits above 8 * n are dropped, and n may not exceed 8,
// the width of v.
void PutLE(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetLE(const char* p, int n) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant, so each shift makes room for the next lower
  // one. The cast to unsigned char matters where char is signed: a byte of 0x92 would otherwise
  // sign-extend and set all the higher bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// What the project's own rights are for, as a person asked for one reads it.
struct KnownRight {
  const char* name;
  const char* description;
};
constexpr KnownRight kKnownRights[] = {
    {kKestruneRight, "Change the rules of the Kestrune firewall"},
};

// Works in a single pass over the input, so the ampersand of an entity just added is not escaped
// again. Apostrophes stay as they are, which is enough because the policy text puts its attribute
// values in double quotes.
std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

const char* PolkitDefaultForRule(const std::string& rule) {
  if (rule == "allow") return "yes";
  if (rule == "deny" || rule == "is-root") return "no";
  if (rule == "authenticate-session-owner") return "auth_self_keep";
  return "auth_admin_keep";
}

}  // namespace

std::string PolkitPolicyPath(const char* rightName) {
  return RootPath(std::string("/usr/share/polkit-1/actions/") + rightName + ".policy");
}

std::string PolkitPolicyText(const char* rightName, const std::string& rule, const char* description) {
  // A null and an empty description are treated alike: both fall back to the known right's text,
  // or else to the right's name.
  std::string text = description != nullptr && description[0] != '\0' ? description : "";
  if (text.empty()) {
    text = rightName;
    for (const KnownRight& k : kKnownRights) {
      if (strcmp(k.name, rightName) == 0) text = k.description;
    }
  }
  // A copy, so that the description element keeps its capital. "Change the rules" gives
  // "Authentication is required to change the rules"; only a leading ASCII A to Z is lowered.
  std::string message = text;
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  const char* def = PolkitDefaultForRule(rule);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <vendor>Kestrune</vendor>\n";
  out += "  <action id=\"" + XmlEscaped(rightName) + "\">\n";
  out += "    <description>" + XmlEscaped(text) + "</description>\n";
  out += "    <message>Authentication is required to " + XmlEscaped(message) + "</message>\n";
  out += "    <defaults>\n";
  out += std::string("      <allow_any>") + def + "</allow_any>\n";
  out += std::string("      <allow_inactive>") + def + "</allow_inactive>\n";
  out += std::string("      <allow_active>") + def + "</allow_active>\n";
  out += "    </defaults>\n"
         "  </action>\n"
         "</policyconfig>\n";
  return out;
}

AuthorizationExternalForm EncodeExternalForm(const AuthorizationSubject& subject) {
  AuthorizationExternalForm form;
  // The zeroed tail, bytes 20 to 31, is what DecodeExternalForm insists on; leftover stack bytes
  // there would make it reject the form.
  memset(&form, 0, sizeof(form));
  memcpy(form.bytes, kMagic, sizeof(kMagic));
  PutLE(form.bytes + 4, static_cast<uint32_t>(subject.pid), 4);
  PutLE(form.bytes + 8, subject.start_time, 8);
  PutLE(form.bytes + 16, subject.uid, 4);
  return form;
}

bool DecodeExternalForm(const AuthorizationExternalForm& form, AuthorizationSubject* subject) {
  if (memcmp(form.bytes, kMagic, sizeof(kMagic)) != 0) return false;
  // The fields end at 20 (4 magic + 4 pid + 8 start time + 4 uid). Both checks come before the
  // first write, so *subject is untouched when the result is false.
  for (size_t i = 20; i < sizeof(form.bytes); ++i) {
    if (form.bytes[i] != 0) return false;
  }
  subject->pid = static_cast<pid_t>(GetLE(form.bytes + 4, 4));
  subject->start_time = GetLE(form.bytes + 8, 8);
  subject->uid = static_cast<uid_t>(GetLE(form.bytes + 16, 4));
  return true;
}

}  // namespace kestrune
