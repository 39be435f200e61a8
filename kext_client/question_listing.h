// The filter's Ask listings read into their parts: the questions waiting
// (option 32) and the answers kept by name (option 34). One reading for
// every front-end that shows them (the notifier's question window, the
// preference pane).
//
// Threading: pure functions, any thread.
#ifndef KESTRUNE_KEXT_CLIENT_QUESTION_LISTING_H_
#define KESTRUNE_KEXT_CLIENT_QUESTION_LISTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// One line of the question listing.
struct QuestionLine {
  uint32_t id = 0;
  int32_t pid = 0;
  int64_t uid = -1;  // -1: not known
  int32_t ppid = 0;
  std::string command;
  std::string path;
  bool outgoing = true;
  std::string protocol;  // "tcp", "udp"
  std::string address;
  uint16_t port = 0;
  int seconds = 0;
  bool default_blocked = true;
};

// Every well-formed line of `listing`, in its order (the oldest question
// first); a line of the wrong shape or with the number 0 is skipped.
std::vector<QuestionLine> ParseQuestionListing(const std::string& listing);
// The line of `listing` for question `id`, or nothing.
std::optional<QuestionLine> FindQuestionLine(const std::string& listing, uint32_t id);

// One line of the kept-answers listing.
struct KeptAnswer {
  std::string name;      // the command name it decides
  bool allow = false;    // "allow" (else "deny")
  bool for_good = true;  // "always" (else "restart": until the filter restarts)
};
// Every well-formed line of `listing`, in its order; others are skipped.
std::vector<KeptAnswer> ParseKeptAnswers(const std::string& listing);

// The login name of `uid`, its number when it has none, "" for -1.
std::string UserNameOfUid(int64_t uid);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_QUESTION_LISTING_H_
