#include "helper_channel/ph_command.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

const PHCommandEntry kTable[] = {
    {"First", "right.one", "default", nullptr, nullptr},
    {"Second", nullptr, nullptr, nullptr, nullptr},
    {"Second", "shadowed", "default", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

OSStatus Find(PlistRef value, size_t* index) {
  PlistRef req = Plist::NewDictionary();
  if (value != nullptr) req->Set(kPHCommandKey, value);
  return FindCommand(req, kTable, index);
}

TEST(FindCommandTest, Table) {
  std::string name_1024(1023, 'x');
  name_1024 += "\xC3\xA9";  // one character, two bytes: the count is in characters
  std::string name_1025(1025, 'x');
  std::string astral_513;
  for (int i = 0; i < 513; ++i) astral_513 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  struct Case {
    const char* name;
    PlistRef value;
    OSStatus want;
    size_t index;
  } cases[] = {
      {"first", Plist::NewString("First"), 0, 0},
      {"first match wins", Plist::NewString("Second"), 0, 1},
      {"case differs", Plist::NewString("first"), 100002, 0},
      {"prefix", Plist::NewString("Firs"), 100002, 0},
      {"missing", nullptr, -50, 0},
      {"number", Plist::NewInteger(1), -50, 0},
      {"1024 characters, unknown", Plist::NewString(name_1024), 100002, 0},
      {"1025 characters", Plist::NewString(name_1025), -50, 0},
      {"1026 UTF-16 units", Plist::NewString(astral_513), -50, 0},
      {"empty", Plist::NewString(""), 100002, 0},
  };
  for (const Case& c : cases) {
    size_t index = 99;
    EXPECT_EQ(Find(c.value, &index), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
}

TEST(FindCommandTest, A1024CharacterNameIsLookedUp) {
  static const std::string long_name(1024, 'y');
  const PHCommandEntry table[] = {{"a", nullptr, nullptr, nullptr, nullptr},
                                  {long_name.c_str(), nullptr, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};
  PlistRef req = Plist::NewDictionary();
  req->Set(kPHCommandKey, Plist::NewString(long_name));
  size_t index = 0;
  EXPECT_EQ(FindCommand(req, table, &index), 0);
  EXPECT_EQ(index, 1u);
}

TEST(FindCommandDeathTest, ContractsNameTheLibrary) {
  size_t index;
  EXPECT_DEATH(FindCommand(nullptr, kTable, &index), "function FindCommand, file PrivilegedHelperLib");
  const PHCommandEntry empty[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
  EXPECT_DEATH(FindCommand(Plist::NewDictionary(), empty, &index), "commandName != nullptr");
}

}  // namespace
}  // namespace kestrune
