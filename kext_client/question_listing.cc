/*
 * Turns the filter's text listings into structs. Both parsers cut the text into lines and each
 * line into tab-separated fields, then drop a line that fails their checks and go on with the
 * next. Splitting comes before unescaping, so a tab inside a command or path, sent as a backslash
 * and a t, can't be taken for a separator. Turning a uid into a name is a separate step, through
 * the system's user database.
 */
#include "kext_client/question_listing.h"

#include <pwd.h>
#include <stdlib.h>

namespace kestrune {
namespace {

// The listing's escapes (\t \n \\) undone.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it stays as it is; the step below would otherwise take the
    // string's terminator as the escaped character.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

// Empty fields are kept, so the result has one entry more than the line has tabs: "a\t\tb" gives
// "a", "" and "b".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

std::vector<std::string> Lines(const std::string& listing) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? listing.size() : nl + 1;
    // A reply read whole may end in the NUL of its C string.
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

std::vector<QuestionLine> ParseQuestionListing(const std::string& listing) {
  std::vector<QuestionLine> out;
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() != 12) continue;
    QuestionLine q;
    q.id = static_cast<uint32_t>(strtoul(f[0].c_str(), nullptr, 10));
    // strtoul gives 0 for text that doesn't begin with a number, so this also drops a line whose
    // first field isn't numeric.
    if (q.id == 0) continue;
    q.pid = static_cast<int32_t>(strtol(f[1].c_str(), nullptr, 10));
    q.uid = strtoll(f[2].c_str(), nullptr, 10);
    q.ppid = static_cast<int32_t>(strtol(f[3].c_str(), nullptr, 10));
    q.command = Unescaped(f[4]);
    q.path = Unescaped(f[5]);
    q.outgoing = f[6] != "in";
    q.protocol = f[7];
    q.address = f[8];
    q.port = static_cast<uint16_t>(strtoul(f[9].c_str(), nullptr, 10));
    q.seconds = static_cast<int>(strtol(f[10].c_str(), nullptr, 10));
    q.default_blocked = f[11] != "allow";
    out.push_back(std::move(q));
  }
  return out;
}

std::optional<QuestionLine> FindQuestionLine(const std::string& listing, uint32_t id) {
  for (QuestionLine& q : ParseQuestionListing(listing)) {
    if (q.id == id) return std::move(q);
  }
  return std::nullopt;
}

std::vector<KeptAnswer> ParseKeptAnswers(const std::string& listing) {
  std::vector<KeptAnswer> out;
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() != 3 || f[2].empty()) continue;
    if ((f[0] != "allow" && f[0] != "deny") || (f[1] != "restart" && f[1] != "always")) continue;
    out.push_back(KeptAnswer{f[2], f[0] == "allow", f[1] == "always"});
  }
  return out;
}

std::string UserNameOfUid(int64_t uid) {
  if (uid < 0) return "";
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  // A uid without an entry gives 0 with found null, and an entry too big for buf gives an error;
  // both fall through to the number. pw_name points into buf, so it must leave here as a string
  // copy.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace kestrune
