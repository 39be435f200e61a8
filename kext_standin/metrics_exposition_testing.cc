/*
 * Checks metrics text in the Prometheus exposition format in two independent ways. ParseExposition
 * reads it line by line, using the small readers above it for names, labels and numbers, and fills
 * a map from each sample's name and labels to its value text. PromtoolCheck hands the same kind of
 * text to an installed promtool through a temporary file and returns its exit status and output.
 */
#include "kext_standin/metrics_exposition_testing.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kestrune {
namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// Reads a metric name at *i; false when there is none.
bool ReadName(const std::string& s, size_t* i, std::string* name) {
  size_t b = *i;
  if (b >= s.size() || !NameStart(s[b])) return false;
  size_t e = b + 1;
  while (e < s.size() && NameChar(s[e])) ++e;
  *name = s.substr(b, e - b);
  *i = e;
  return true;
}

// Expects *i at the opening brace and moves it just past the closing one; on failure *i stays
// where it was. The values are checked for form only, not returned.
bool ReadLabels(const std::string& s, size_t* i) {
  size_t p = *i + 1;  // after "{"
  while (p < s.size() && s[p] != '}') {
    std::string label;
    if (!ReadName(s, &p, &label) || label.find(':') != std::string::npos) return false;
    if (p + 1 >= s.size() || s[p] != '=' || s[p + 1] != '"') return false;
    p += 2;
    while (p < s.size() && s[p] != '"') {
      // Stepping over the escaped character as well keeps an escaped quote, as in a="x\"y", from
      // ending the value early.
      if (s[p] == '\\') {
        if (p + 1 >= s.size() || (s[p + 1] != '\\' && s[p + 1] != '"' && s[p + 1] != 'n')) return false;
        ++p;
      }
      ++p;
    }
    if (p >= s.size()) return false;
    ++p;  // closing quote
    if (p < s.size() && s[p] == ',') ++p;
  }
  if (p >= s.size()) return false;
  *i = p + 1;
  return true;
}

bool IsNumber(const std::string& v) {
  if (v == "+Inf" || v == "-Inf" || v == "NaN") return true;
  char* end = nullptr;
  strtod(v.c_str(), &end);
  // An empty string also leaves end at the terminator, so it needs its own test; "12x" fails
  // because strtod stops at the x.
  return !v.empty() && end != nullptr && *end == '\0';
}

}  // namespace

// On failure, samples still holds what was read before the offending line.
SysResult ParseExposition(const std::string& text, std::map<std::string, std::string>* samples) {
  samples->clear();
  // Checked up front because getline returns an unterminated last line like any other.
  if (text.empty() || text.back() != '\n')
    return SysResult::Fail(EINVAL, "does not end in a line feed");
  std::map<std::string, std::string> types;
  std::set<std::string> helps;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& why) {
    return SysResult::Fail(EINVAL, "line " + std::to_string(n) + " \"" + line + "\": " + why);
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream c(line);
      std::string hash, kind, name, rest;
      c >> hash >> kind >> name;
      std::getline(c, rest);
      if (kind == "TYPE") {
        // rest keeps the space that followed the name, hence the leading space in each literal.
        if (rest != " counter" && rest != " gauge" && rest != " untyped" && rest != " summary" &&
            rest != " histogram") {
          return fail("unknown type");
        }
        if (!types.emplace(name, rest.substr(1)).second) return fail("second TYPE");
        if (rest == " counter" && (name.size() < 6 || name.substr(name.size() - 6) != "_total")) {
          return fail("a counter's name ends in _total");
        }
      } else if (kind == "HELP") {
        if (!helps.insert(name).second) return fail("second HELP");
        if (rest.size() < 2) return fail("empty HELP");
      }
      continue;
    }
    size_t i = 0;
    std::string name;
    if (!ReadName(line, &i, &name)) return fail("no metric name");
    if (i < line.size() && line[i] == '{' && !ReadLabels(line, &i)) return fail("bad labels");
    std::string key = line.substr(0, i);
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    std::string value = line.substr(i + 1);
    size_t sp = value.find(' ');
    if (sp != std::string::npos) value = value.substr(0, sp);  // a timestamp may follow
    if (!IsNumber(value)) return fail("value is not a number");
    // TYPE and HELP are collected during this same pass, so both must come earlier in the text
    // than the sample.
    if (types.count(name) == 0) return fail("no TYPE before the sample");
    if (helps.count(name) == 0) return fail("no HELP for the family");
    // The key includes the label text, so x{a="1"} and x{a="2"} are two samples, while a repeat of
    // either is refused.
    if (!samples->emplace(key, value).second) return fail("sample twice");
  }
  return SysResult::Ok();
}

// Returns -1 when promtool could not be run on the text: no executable found, or the temporary
// file or pipe failed. Callers can tell that from promtool's own nonzero status.
int PromtoolCheck(const std::string& text, std::string* output) {
  const char* candidates[] = {"/usr/bin/promtool", "/usr/local/bin/promtool"};
  const char* tool = nullptr;
  for (const char* c : candidates) {
    // The loop does not stop at a match, so /usr/local/bin wins when both exist.
    if (access(c, X_OK) == 0) tool = c;
  }
  if (tool == nullptr) return -1;
  char in_path[] = "/tmp/promtool-inXXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return -1;
  ssize_t w = write(fd, text.data(), text.size());
  close(fd);
  if (w != static_cast<ssize_t>(text.size())) {
    unlink(in_path);
    return -1;
  }
  std::string cmd = std::string(tool) + " check metrics < " + in_path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    unlink(in_path);
    return -1;
  }
  output->clear();
  char buf[512];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, got);
  int status = pclose(p);
  unlink(in_path);
  // 128 stands for a shell that did not exit normally, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace kestrune
