// Replays the fuzz target's corpus (kept in the tree) through the same
// harness, so that every input the fuzzer ever kept stays checked.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper_channel/fuzz/ph_read_fuzz_harness.h"

namespace kestrune {
namespace {

TEST(PHFuzzCorpusTest, EveryInputIsHandled) {
  DIR* dir = opendir(PH_FUZZ_CORPUS_DIR);
  ASSERT_NE(dir, nullptr) << PH_FUZZ_CORPUS_DIR;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  ASSERT_GE(names.size(), 10u);
  int successes = 0;
  for (const std::string& name : names) {
    std::ifstream in(std::string(PH_FUZZ_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    SCOPED_TRACE(name);
    successes += PHFuzzReadOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 0;
  }
  // The seeds include readable requests and responses, not only garbage.
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace kestrune
