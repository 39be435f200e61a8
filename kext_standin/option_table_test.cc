// The filter's option table against everything that reads it: for every row,
// the documented wire table (platform/kernctl/PROTOCOL.md), the client's
// operation of that option driving the real stand-in state, the state's
// decoder, the channel codec's length check, the set authorizer's access
// class, and, for the switches, the configuration file read into the state
// and written back from it. A row that any of them disagrees with fails here.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/conf_target.h"
#include "config/kestrune_conf.h"
#include "kext_client/filter_options.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/conf_state_target.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/set_authorizer.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

// One row of the documentation's table, its cells without backquotes.
struct DocRow {
  std::vector<std::string> cells;
};

std::string Trim(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '`'; };
  while (!s.empty() && space(s.front())) s.erase(s.begin());
  while (!s.empty() && space(s.back())) s.pop_back();
  return s;
}

// The rows of PROTOCOL.md's table of options, by number.
std::map<uint32_t, DocRow> DocumentedOptions() {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/platform/kernctl/PROTOCOL.md");
  std::map<uint32_t, DocRow> rows;
  std::string line;
  bool in_options = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_options = line == "## Options";
    if (!in_options || line.size() < 3 || line[0] != '|' || line[2] < '0' || line[2] > '9')
      continue;
    DocRow row;
    std::stringstream cells(line.substr(1));
    for (std::string cell; std::getline(cells, cell, '|');) row.cells.push_back(Trim(cell));
    rows[static_cast<uint32_t>(std::stoul(row.cells[0]))] = row;
  }
  return rows;
}

// The status record's fields by the names the documentation gives them.
size_t StatsOffset(const std::string& name) {
  static const std::map<std::string, size_t> offsets = {
      {"kextEnabled", offsetof(kestrune_stats, kextEnabled)},
      {"logLevel", offsetof(kestrune_stats, logLevel)},
      {"blockAllOut", offsetof(kestrune_stats, blockAllOut)},
      {"whiteList", offsetof(kestrune_stats, whiteList)},
      {"blockIncon", offsetof(kestrune_stats, blockIncon)},
      {"checkHash", offsetof(kestrune_stats, checkHash)},
      {"askUnknown", offsetof(kestrune_stats, askUnknown)},
  };
  auto it = offsets.find(name);
  return it == offsets.end() ? SIZE_MAX : it->second;
}

int32_t StatsWordAt(const kestrune_stats& s, size_t offset) {
  int32_t v;
  memcpy(&v, reinterpret_cast<const char*>(&s) + offset, sizeof(v));
  return v;
}

// A client whose channel goes straight into a real stand-in state.
class OptionTableTest : public ::testing::Test {
 protected:
  OptionTableTest() {
    control_.set_set_handler(
        [this](int option, const std::string& payload) { return state_.Set(option, payload); });
    control_.set_get_handler([this](int option, int* err) {
      // The server, not the state, answers the questions' listings.
      if (option == KESTRUNER_GETQUESTIONS || option == KESTRUNER_GETANSWERS) {
        return std::string(1, '\0');
      }
      FilterState::GetResult r = state_.Get(option);
      *err = r.error;
      return r.value ? *r.value : std::string();
    });
  }

  // The option numbers of the client's calls since the last look, and the
  // lengths they carried.
  std::vector<std::pair<int, size_t>> OptionCalls() {
    std::vector<std::pair<int, size_t>> out;
    for (const FakeKernelControl::Call& c : control_.calls()) {
      if (c.op == Op::kSetsockopt || (c.op == Op::kGetsockopt && c.has_buffer)) {
        out.emplace_back(c.option, c.length);
      }
    }
    control_.ClearCalls();
    return out;
  }

  ScopedTestRoot root_{"optable"};
  FakeKernelControl control_;
  FilterState state_;
  KestruneClient client_{&control_};
};

TEST_F(OptionTableTest, EveryRowAgreesWithEveryReader) {
  std::map<uint32_t, DocRow> doc = DocumentedOptions();
  ASSERT_EQ(doc.size(), FilterOptions().size()) << "PROTOCOL.md lists another set of options";

  // The client's own operation of each option (its interface names each
  // one), run once against the state; each switch is set to a value of its
  // own.
  auto Value = [](uint32_t number) { return static_cast<KextWord>(100 + number); };
  kestrune_proc proc{};
  proc.pid = 42;
  const std::map<uint32_t, std::function<void()>> client_call = {
      {KESTRUNER_STATS, [&] { client_.readKextStats(); }},
      {KESTRUNER_ENABLED, [&] { client_.cfgKextEnabled(Value(KESTRUNER_ENABLED)); }},
      {KESTRUNER_LOG, [&] { client_.cfgKextLog(Value(KESTRUNER_LOG)); }},
      {KESTRUNER_GETAPP, [&] { client_.readApps(); }},
      {KESTRUNER_BLOCKALLOUT, [&] { client_.cfgBlockAllOut(Value(KESTRUNER_BLOCKALLOUT)); }},
      {KESTRUNER_WHITELIST, [&] { client_.cfgWhiteList(Value(KESTRUNER_WHITELIST)); }},
      {KESTRUNER_ADDAPP, [&] { client_.addApp("curl/*/*//"); }},
      {KESTRUNER_DELAPP, [&] { client_.removeApp("curl/*/*//"); }},
      {KESTRUNER_GETAPP_RANGE, [&] { client_.readAppsWithRange(); }},
      {KESTRUNER_BLOCKINCON, [&] { client_.cfgBlockIncon(Value(KESTRUNER_BLOCKINCON)); }},
      {KESTRUNER_DELALLPROC, [&] { client_.removeAllProc(); }},
      {KESTRUNER_DELPROC, [&] { client_.removeProc(42); }},
      {KESTRUNER_ADDPROC, [&] { client_.addProc(&proc); }},
      {KESTRUNER_CHECKHASH, [&] { client_.cfgCheckHash(Value(KESTRUNER_CHECKHASH)); }},
      {KESTRUNER_GETPROCLIST, [&] { client_.readProcs(); }},
      {KESTRUNER_GETRULEHITS, [&] { client_.readRuleHits(); }},
      {KESTRUNER_ASK,
       [&] { client_.SetSwitch(FilterOptionOf(KESTRUNER_ASK), Value(KESTRUNER_ASK)); }},
      {KESTRUNER_GETQUESTIONS, [&] { client_.readQuestions(); }},
      {KESTRUNER_ANSWER,
       [&] { client_.answerQuestion(1, AnswerVerdict::kDeny, AnswerDuration::kOnce); }},
      {KESTRUNER_GETANSWERS, [&] { client_.readAnswers(); }},
      {KESTRUNER_DELANSWER, [&] { client_.forgetAnswer("curl"); }},
      {KESTRUNER_ADDAPPS,
       [&] {
         std::vector<bool> taken;
         client_.addApps({"curl/*/*//", "wget/*/*//"}, &taken);
       }},
  };
  // And its reader of each switch.
  const std::map<uint32_t, std::function<KextWord()>> client_read = {
      {KESTRUNER_ENABLED, [&] { return client_.readKextEnabled(); }},
      {KESTRUNER_LOG, [&] { return client_.readLogLevel(); }},
      {KESTRUNER_BLOCKALLOUT, [&] { return client_.readBlockAllOut(); }},
      {KESTRUNER_WHITELIST, [&] { return client_.readWhiteList(); }},
      {KESTRUNER_BLOCKINCON, [&] { return client_.readBlockIncon(); }},
      {KESTRUNER_CHECKHASH, [&] { return client_.readCheckHash(); }},
      {KESTRUNER_ASK, [&] { return client_.ReadSwitch(FilterOptionOf(KESTRUNER_ASK)); }},
  };
  const AuthorizationSubject root{1, 1, 0};
  const AuthorizationSubject user{777, 123456, 4321};

  for (const FilterOption& o : FilterOptions()) {
    SCOPED_TRACE(o.name);
    // The documentation's row.
    ASSERT_EQ(doc.count(o.number), 1u);
    const std::vector<std::string>& d = doc[o.number].cells;
    ASSERT_GE(d.size(), 9u);
    bool settable = o.set_length >= 0;
    EXPECT_EQ(d[1], o.name);
    EXPECT_EQ(d[2], settable ? "set" : "get");
    std::string length = o.max_set_records > 0 ? std::to_string(o.set_length) + " × 1 to " +
                                                     std::to_string(o.max_set_records)
                         : settable                     ? std::to_string(o.set_length)
                         : o.kind == OptionKind::kStats ? std::to_string(sizeof(kestrune_stats))
                                                        : "as reported";
    EXPECT_EQ(d[4], length);
    const char* who = o.access == SetAccess::kRight           ? "right"
                      : o.access == SetAccess::kRootOnly      ? "uid 0"
                      : o.access == SetAccess::kQuestionUser ? "the process's user, or right"
                                                              : "-";
    EXPECT_EQ(d[5], who);
    EXPECT_EQ(o.kind == OptionKind::kSwitch, !d[7].empty());

    // The client sends this option, with this length.
    control_.ClearCalls();
    ASSERT_EQ(client_call.count(o.number), 1u);
    client_call.at(o.number)();
    std::vector<std::pair<int, size_t>> calls = OptionCalls();
    // The state does not answer option 30 (above): its read ends at the
    // size query, which OptionCalls leaves out.
    if (o.number != KESTRUNER_GETRULEHITS) {
      ASSERT_FALSE(calls.empty());
    }
    for (const auto& [option, length] : calls) {
      EXPECT_EQ(option, o.number);
      if (settable && o.max_set_records > 0) {
        EXPECT_EQ(length % static_cast<size_t>(o.set_length), 0u);
      } else if (settable) {
        EXPECT_EQ(length, static_cast<size_t>(o.set_length));
      }
    }

    // The state's decoder and the codec's length check.
    EXPECT_EQ(FilterState::SetPayloadLength(o.number), o.set_length);
    FilterChange change;
    if (settable) {
      std::string payload(static_cast<size_t>(o.set_length), '\0');
      if (o.kind == OptionKind::kAnswer) payload[0] = 1;  // question 0 is none
      if (o.kind == OptionKind::kDelAnswer) payload[0] = 'a';  // a name
      EXPECT_EQ(FilterState::Decode(o.number, payload, &change), 0);
      EXPECT_EQ(change.option, &o);
      EXPECT_EQ(FilterState::Decode(o.number, payload + "x", &change), EINVAL);
      EXPECT_EQ(state_.Get(o.number).error, ENOPROTOOPT);
    } else {
      EXPECT_EQ(FilterState::Decode(o.number, "", &change), ENOPROTOOPT);
      // The rules' hits are counted by the judges and the questions are
      // the server's, not kept in the state: the server answers those gets.
      bool server_s = o.number == KESTRUNER_GETRULEHITS || o.kind == OptionKind::kQuestions ||
                      o.kind == OptionKind::kAnswers;
      EXPECT_EQ(state_.Get(o.number).error, server_s ? ENOPROTOOPT : 0);
    }

    // Who may set it.
    if (settable) {
      using A = SetAuthorizer::Access;
      EXPECT_EQ(SetAuthorizer::Classify(root, o.number).access, A::kAllowed);
      EXPECT_EQ(SetAuthorizer::Classify(user, o.number).access,
                o.access == SetAccess::kRight || o.access == SetAccess::kQuestionUser ? A::kAsk
                                                                                       : A::kRefused);
    }

    if (o.kind != OptionKind::kSwitch) continue;
    // A switch: the client's set changed exactly the documented field of
    // the status record, the client's reader reads it back, and the file's
    // keyword and the pane's name are the documented ones.
    size_t offset = StatsOffset(d[6]);
    ASSERT_NE(offset, SIZE_MAX) << d[6];
    kestrune_stats stats = state_.Stats();
    EXPECT_EQ(StatsWordAt(stats, offset), Value(o.number));
    EXPECT_EQ(client_read.at(o.number)(), Value(o.number));
    EXPECT_EQ(d[7], o.keyword);
    EXPECT_EQ(d[8], o.short_name);
    EXPECT_EQ(FindSwitchByKeyword(o.keyword), &o);
    EXPECT_EQ(FindSwitchByName(o.short_name), &o);
  }
  // No setter changed another switch's field afterwards.
  for (const FilterOption* sw : SwitchOptions()) {
    EXPECT_EQ(state_.Stats().*(sw->field), Value(sw->number)) << sw->name;
  }
}

TEST_F(OptionTableTest, TheFileGivesAndTakesEverySwitchByItsRow) {
  // Each switch a value of its own, read from the file into the state as
  // the stand-in loads it at start.
  std::string text;
  for (const FilterOption* sw : SwitchesInFileOrder()) {
    text += std::string(sw->keyword) + std::to_string(10 + sw->file_line) + "\n";
  }
  root_.Write(kConfigFilePath, text);
  std::unique_ptr<ConfTarget> target = NewFilterStateConfTarget(&state_);
  ConfLoadResult loaded = LoadConfFile(RootPath(kConfigFilePath), target.get());
  ASSERT_EQ(loaded.failed, 0u);
  for (const FilterOption* sw : SwitchOptions()) {
    EXPECT_EQ(state_.Stats().*(sw->field), 10 + sw->file_line) << sw->name;
  }

  // The model loads them through the client and renders them back in the
  // file's order, each line from its row.
  KestruneConf conf(&control_);
  ASSERT_TRUE(conf.readKestruneConfiguration());
  for (const FilterOption* sw : SwitchOptions()) {
    EXPECT_EQ(conf.switchValue(*sw), 10 + sw->file_line) << sw->name;
  }
  std::optional<std::string> rendered = conf.transformConfToString();
  ASSERT_TRUE(rendered);
  EXPECT_NE(rendered->find(text), std::string::npos) << *rendered;

  // And the client's loader (kestrune -c) sets the same fields.
  FilterState other;
  control_.set_set_handler(
      [&](int option, const std::string& payload) { return other.Set(option, payload); });
  control_.set_get_handler([&](int option, int* err) {
    FilterState::GetResult r = other.Get(option);
    *err = r.error;
    return r.value ? *r.value : std::string();
  });
  ClientConfTarget client_target(&client_);
  ASSERT_EQ(LoadConfFile(RootPath(kConfigFilePath), &client_target).failed, 0u);
  for (const FilterOption* sw : SwitchOptions()) {
    EXPECT_EQ(other.Stats().*(sw->field), 10 + sw->file_line) << sw->name;
  }
}

}  // namespace
}  // namespace kestrune
