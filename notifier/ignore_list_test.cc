/*
 * Checks that the ignore list keeps its table, its set of names for lookups and its stored file in
 * step. The fixture's cases work through a fake window: presses, edits and sorts on the fake table
 * call back into the list, and the tests then compare the shown rows, the answers of
 * containsAppNamed and the bytes in a fake file store. Stored content has to be in place before
 * Load, because the list reads its file in the constructor. The last case uses the real file
 * system, with HOME pointed at a temporary folder.
 */
#include "notifier/ignore_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

// Both paths are spelled out in full instead of being built with the list's own helpers, so a
// change in how the list forms its path makes these tests fail.
const char kDir[] = "/home/user/Library/Application Support/com.corvitan.KestruneNotify";
const char kFile[] =
    "/home/user/Library/Application Support/com.corvitan.KestruneNotify/NotifyIgnoreList.plist";

// Names go in unescaped: a raw byte such as \xE9 reaches the parser as it is, but a name holding <
// or & would break the document.
std::string ListXml(const std::vector<std::string>& names) {
  std::string xml = "<plist><array>";
  for (const auto& n : names) xml += "<dict><key>name</key><string>" + n + "</string></dict>";
  return xml + "</array></plist>";
}

// The names stored in the fake file, in order.
std::vector<std::string> FileNames(FakeUserFiles& files) {
  std::vector<std::string> names;
  auto bytes = files.FileBytes(kFile);
  // A missing file and an empty array both give an empty vector; a test that must tell them apart
  // asks FileBytes itself.
  if (!bytes) return names;
  auto v = ParseXmlPropertyList(*bytes);
  if (!v || !v->is_array()) return {"<not an array>"};
  for (const PlistRef& e : v->array()) {
    PlistRef n = e->Find("name");
    names.push_back(n != nullptr && n->is_string() ? n->string_value() : "<odd>");
  }
  return names;
}

class IgnoreListTest : public ::testing::Test {
 protected:
  // Without `xml` the store is left alone, so a test can put its own bytes there first. Calling
  // this again builds a new list and a new table over the same files_ and ui_.
  void Load(std::optional<std::string> xml = std::nullopt) {
    if (xml) files_.PutFile(kFile, *xml);
    list_ = std::make_unique<KestruneNotifyIgnoreList>(&files_, &ui_);
    TableWindowSpec layout;
    layout.identifier = "ignore";
    // Must equal the key of the entries: addIgnoreApp looks its column up under "name".
    layout.column_identifier = "name";
    TableWindow w = ui_.newTableWindow(
        layout, [this] { list_->addIgnoreApp(); }, [this] { list_->delIgnoreApp(); });
    // The newest table is the last one, which matters when a test loads more than once. The fake
    // type is kept for its test hooks, such as PressAdd and EndEditing.
    table_ = ui_.tables.back().get();
    list_->setWindow(w.window);
    list_->setIgnoreTableView(w.table);
    list_->setAddIgnoreAppButton(w.add_button);
    list_->setDelIgnoreAppButton(w.delete_button);
    w.table->setDataSource(list_.get());
    w.table->setDelegate(list_.get());
  }

  // The list borrows files_ and ui_, so they are declared before list_ and destroyed after it.
  FakeUserFiles files_;
  FakeUserInterface ui_;
  std::unique_ptr<KestruneNotifyIgnoreList> list_;
  FakeTableView* table_ = nullptr;
};

TEST(TrimWhitespaceTest, HorizontalSpacesOnly) {
  // U+200A is E2 80 8A, the last of the accepted range E2 80 80 to E2 80 8A; U+200B is E2 80 8B,
  // one past it, and stays. At the end of a text, lengths 1, 2 and 3 are tried in turn, so U+202F
  // is found at length 3.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Mail  ", "Mail"},
      {"\tMail\t", "Mail"},
      {"\xC2\xA0Mail\xE3\x80\x80", "Mail"},            // U+00A0, U+3000
      {"\xE2\x80\x8AMail\xE2\x80\xAF", "Mail"},        // U+200A, U+202F
      {"Mail\n", "Mail\n"},                            // line ends stay
      {"\xE2\x80\x8BMail", "\xE2\x80\x8BMail"},        // U+200B is no space
      {"Big  Mail", "Big  Mail"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimWhitespace(c.in), c.out) << c.in;
}

TEST_F(IgnoreListTest, FirstLaunchWithoutFile) {
  Load();
  EXPECT_TRUE(list_->ignoreList().empty());
  EXPECT_TRUE(table_->Rows().empty());
  EXPECT_FALSE(files_.DirExists(kDir));
  EXPECT_EQ(list_->ignoreListPath(), kFile);
  list_->addIgnoreApp();
  EXPECT_FALSE(files_.DirExists(kDir));  // an addition writes nothing
  table_->EndEditing(0, "New App");
  EXPECT_TRUE(files_.DirExists(kDir));
  EXPECT_EQ(FileNames(files_), std::vector<std::string>{"New App"});
  // A missing file does not count as unreadable, so there is nothing to move aside.
  EXPECT_FALSE(files_.FileBytes(std::string(kFile) + ".unreadable").has_value());
  EXPECT_TRUE(list_->containsAppNamed("New App"));
  // The lookup compares exact text; only names coming in through an edit or addIgnoreAppNamed are
  // trimmed.
  EXPECT_FALSE(list_->containsAppNamed("New App "));
}

TEST_F(IgnoreListTest, AddStartsEditingTheNewRowInSortedOrder) {
  Load(ListXml({"zeta", "alpha"}));
  table_->SetSortDescriptors({{"name", true}});
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"alpha", "zeta"}));
  table_->Select({1});
  table_->PressAdd();
  // The sort compares bytes, so "New App" comes before "alpha": 'N' is 0x4E and 'a' is 0x61.
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"New App", "alpha", "zeta"}));
  EXPECT_EQ(table_->edit_row, 0);
  EXPECT_EQ(table_->edit_column, 0);
  EXPECT_TRUE(table_->edit_select);
  EXPECT_TRUE(table_->selectedRowIndexes().empty());
  EXPECT_FALSE(table_->delete_button.enabled);
  EXPECT_EQ(files_.writes(), 0);
  // A second unedited row: editing starts at the first equal entry.
  table_->PressAdd();
  // Rows 0 and 1 now both hold "New App", and the search for the row to edit stops at the first.
  EXPECT_EQ(table_->edit_row, 0);
}

TEST_F(IgnoreListTest, EditTrimsAndWrites) {
  Load(ListXml({"a", "b"}));
  table_->EndEditing(1, "  Big  Mail \t");
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"a", "Big  Mail"}));
  EXPECT_TRUE(list_->containsAppNamed("Big  Mail"));
  EXPECT_FALSE(list_->containsAppNamed("b"));
  // The row is kept with an empty name, not removed.
  table_->EndEditing(0, "   ");  // blanks only: stored as the empty text
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"", "Big  Mail"}));
  int writes = files_.writes();
  // With two rows, -1 and 7 are both out of range, and the handler returns before it stores or
  // writes.
  table_->EndEditing(-1, "x");  // no edited row: nothing
  table_->EndEditing(7, "x");
  EXPECT_EQ(files_.writes(), writes);
}

TEST_F(IgnoreListTest, DeleteSelectedRowsWritesOnce) {
  Load(ListXml({"Mail", "Mail", "curl", "ssh"}));
  table_->Select({0});
  EXPECT_TRUE(table_->delete_button.enabled);
  table_->PressDelete();
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"Mail", "curl", "ssh"}));
  // Deletion goes by row, not by name, so the second "Mail" still silences the application.
  EXPECT_TRUE(list_->containsAppNamed("Mail"));
  // Row 2 has to be erased before row 0. The other way round, only two rows would be left when
  // index 2 came up, and "ssh" would survive.
  table_->Select({0, 2});
  table_->PressDelete();
  EXPECT_EQ(files_.writes(), 2);
  EXPECT_EQ(FileNames(files_), std::vector<std::string>{"curl"});
  table_->Select({});
  EXPECT_FALSE(table_->delete_button.enabled);
}

// "Ignore" from Recent Connections: the name trimmed, in the table's order,
// written at once; a name the list holds, or a blank one, changes nothing.
TEST_F(IgnoreListTest, AddingANamedApplicationWritesItOnce) {
  Load(ListXml({"zeta", "alpha"}));
  table_->SetSortDescriptors({{"name", true}});
  EXPECT_TRUE(list_->addIgnoreAppNamed(" curl\t"));
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"alpha", "curl", "zeta"}));
  // The file has the sorted order because the list sorts before it writes.
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"alpha", "curl", "zeta"}));
  EXPECT_TRUE(list_->containsAppNamed("curl"));
  int writes = files_.writes();
  EXPECT_FALSE(list_->addIgnoreAppNamed("curl"));
  EXPECT_FALSE(list_->addIgnoreAppNamed("  "));
  EXPECT_EQ(files_.writes(), writes);
  EXPECT_EQ(table_->Rows().size(), 3u);
}

TEST_F(IgnoreListTest, SortReachesTheFileWithTheNextWrite) {
  Load(ListXml({"c", "a", "b"}));
  // Stores the same text again just to force a write, which puts the unsorted order into the file.
  table_->EndEditing(0, "c");
  table_->SetSortDescriptors({{"name", false}});
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"c", "b", "a"}));
  table_->SetSortDescriptors({{"name", true}});
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"a", "b", "c"}));
  // Sorting changes the rows in memory only; the file keeps the old order until an edit or delete
  // writes it.
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"c", "a", "b"}));
  table_->EndEditing(0, "a");
  EXPECT_EQ(FileNames(files_), (std::vector<std::string>{"a", "b", "c"}));
}

// A file that is there but cannot be read whole reads as the empty list;
// before the first write it is moved aside whole, so no entry of it is lost.
TEST_F(IgnoreListTest, UnreadableFileIsMovedAsideBeforeTheFirstWrite) {
  const std::string aside = std::string(kFile) + ".unreadable";
  // Each text fails in its own way, among them a dictionary at the top, no XML, an array left open
  // and one string that is not UTF-8. That last one shows that a single bad string makes the whole
  // file count as unreadable, though its other names are fine.
  for (std::string bad :
       {std::string("<plist><dict><key>name</key><string>Mail</string></dict></plist>"),
        std::string("not xml at all"), std::string("<plist><array>"),
        std::string("<plist><string>x\0y</string></plist>", 33),
        ListXml({"Mail", "Safari", "caf\xE9"})}) {
    SCOPED_TRACE(bad);
    files_.PutFile(kFile, bad);
    CapturingLogSink log;
    // The notification centre lives as long as the fixture, so messages of the previous round
    // would spoil the count below.
    ui_.center.Clear();
    Load();
    EXPECT_TRUE(list_->ignoreList().empty());
    // The user is told once why the list is empty, and where the file goes.
    std::vector<UserNotification> told = ui_.center.delivered();
    // The flag that limits this to one message belongs to the list object, so each Load may tell
    // the user again.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].informativeText,
              "The ignore list " + std::string(kFile) +
                  " could not be read and shows no entries; the file is kept, as " + aside +
                  " once the list is saved");
    EXPECT_FALSE(list_->containsAppNamed("Mail"));
    EXPECT_EQ(files_.FileBytes(kFile), bad);  // reading changes nothing
    list_->addIgnoreApp();
    table_->EndEditing(0, "Mail");
    EXPECT_EQ(FileNames(files_), std::vector<std::string>{"Mail"});
    // From the second round on, a file from the round before already lies at this path, and the
    // move has to replace it.
    EXPECT_EQ(files_.FileBytes(aside), bad);
    EXPECT_EQ(log.Count("ignore list file " + std::string(kFile) +
                        " could not be read; moved it aside to " + aside),
              1u);
    // Only once: the next write replaces the list's own file.
    list_->addIgnoreApp();
    table_->EndEditing(0, "Zed");
    // Had the unreadable mark outlived the first write, this second write would have moved the
    // good list over the kept bytes.
    EXPECT_EQ(files_.FileBytes(aside), bad);
    EXPECT_EQ(log.Count("moved it aside"), 1u);
  }
}

// When the file cannot be moved aside it is not written either.
TEST_F(IgnoreListTest, UnreadableFileThatCannotBeMovedIsNotWritten) {
  const std::string bad = ListXml({"Mail", "caf\xE9"});
  files_.PutFile(kFile, bad);
  files_.failing_moves.insert(kFile);
  CapturingLogSink log;
  Load();
  list_->addIgnoreApp();
  table_->EndEditing(0, "Mail");
  EXPECT_EQ(files_.FileBytes(kFile), bad);
  // The write is given up before the file is touched, since replacing it would lose the user's
  // entries.
  EXPECT_EQ(files_.writes(), 0);
  EXPECT_EQ(log.Count("could not be read and cannot be moved aside"), 1u);
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_EQ(ui_.alerts.back().message, "Error");
}

TEST_F(IgnoreListTest, OddElementsStayAndAreWrittenBack) {
  Load(
      "<plist><array><string>loose</string>"
      "<dict><key>name</key><string>Other</string><key>path</key><string>/x</string></dict>"
      "<dict><key>name</key><string>Mail</string></dict></array></plist>");
  EXPECT_EQ(list_->ignoreList().size(), 3u);
  EXPECT_EQ(table_->Rows(), (std::vector<std::string>{"", "Other", "Mail"}));
  // An entry silences an application only when "name" is its single key; the extra "path" rules
  // this one out although its row shows "Other".
  EXPECT_FALSE(list_->containsAppNamed("Other"));
  EXPECT_FALSE(list_->containsAppNamed("loose"));
  // Deleting the plain entry forces a write, which must carry the two odd ones along unchanged.
  table_->Select({2});
  table_->PressDelete();
  auto stored = ParseXmlPropertyList(*files_.FileBytes(kFile));
  ASSERT_TRUE(stored && stored->is_array());
  ASSERT_EQ(stored->array().size(), 2u);
  EXPECT_EQ(*stored->array()[0], *Plist::NewString("loose"));
  ASSERT_TRUE(stored->array()[1]->is_dictionary());
  EXPECT_EQ(stored->array()[1]->dictionary().size(), 2u);
}

TEST_F(IgnoreListTest, FolderFailureIsLoggedAndPresented) {
  Load(ListXml({"a"}));
  files_.failing_dirs.insert(kDir);
  CapturingLogSink log;
  table_->EndEditing(0, "b");
  EXPECT_EQ(log.Count("error creating directory: "), 1u);
  ASSERT_EQ(ui_.errors.size(), 1u);
  // The folder error ends the write early, so the alert for a failed file write is not reached as
  // well.
  EXPECT_TRUE(ui_.alerts.empty());
  // Holds as long as the file has not come to contain just the new name "b".
  EXPECT_FALSE(files_.FileBytes(kFile).has_value() && FileNames(files_) == std::vector<std::string>{"b"});
  EXPECT_TRUE(list_->containsAppNamed("b"));  // memory keeps the change
}

TEST_F(IgnoreListTest, WriteFailureShowsTheErrorPanel) {
  Load(ListXml({"a"}));
  files_.failing_writes.insert(kFile);
  table_->EndEditing(0, "b");
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Error");
  EXPECT_EQ(ui_.alerts[0].informative, std::string("Could not write ignore list file ") + kFile);
  EXPECT_EQ(ui_.alerts[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(FileNames(files_), std::vector<std::string>{"a"});
  files_.failing_writes.clear();
  table_->Select({0});
  // Nothing retries by itself, but each write stores the whole list, so this one also makes up for
  // the failed edit. The only row is gone, leaving an empty array.
  table_->PressDelete();  // the next write tries again
  EXPECT_TRUE(FileNames(files_).empty());
}

TEST_F(IgnoreListTest, ShowWindowClearsSelectionAndActivates) {
  Load(ListXml({"a"}));
  table_->Select({0});
  list_->showIgnoreListWindow();
  EXPECT_EQ(table_->shown, 1);
  EXPECT_EQ(ui_.activations, 1);
  EXPECT_TRUE(table_->selectedRowIndexes().empty());
  // Clearing the selection reaches the list as a selection change, and that is what disables the
  // button.
  EXPECT_FALSE(table_->delete_button.enabled);
}

// The real file system under a private home: the XML file round-trips and
// is replaced atomically, leaving no temporary file behind.
TEST(IgnoreListFileTest, RoundTripOnDisk) {
  ScopedTestRoot home_root = ScopedTestRoot::Folder("kn-ignore-");
  const std::string home = home_root.path();
  const char* old_home = getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_home != nullptr ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  FakeUserInterface ui;
  {
    KestruneNotifyIgnoreList list(DefaultUserFiles(), &ui);
    EXPECT_TRUE(list.ignoreList().empty());
    list.addIgnoreApp();
    list.addIgnoreApp();
    // No table is connected, so addIgnoreApp only appends to memory; the write has to be asked for
    // directly.
    list.writeIgnoreListFile();
  }
  std::string dir = home + "/Library/Application Support/com.corvitan.KestruneNotify";
  std::ifstream in(dir + "/NotifyIgnoreList.plist");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""),
            std::string::npos);
  EXPECT_NE(text.str().find("<array>\n\t<dict>\n\t\t<key>name</key>\n\t\t<string>New App</string>"),
            std::string::npos);
  {
    KestruneNotifyIgnoreList again(DefaultUserFiles(), &ui);
    EXPECT_EQ(again.ignoreList().size(), 2u);
    EXPECT_TRUE(again.containsAppNamed("New App"));
  }
  // ls -A also lists dot files, so a hidden temporary file left in the folder would raise the
  // count above 1. The quotes are for the space in "Application Support".
  EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0);

  // One string that is not UTF-8: the file reads as empty, and the first
  // edit moves it aside whole before the new list is written.
  std::string file = dir + "/NotifyIgnoreList.plist";
  const std::string bad = ListXml({"Mail", "Safari", "caf\xE9"});
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next list reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
  {
    KestruneNotifyIgnoreList list(DefaultUserFiles(), &ui);
    EXPECT_TRUE(list.ignoreList().empty());
    list.addIgnoreApp();
    list.writeIgnoreListFile();
  }
  std::ifstream kept(file + ".unreadable", std::ios::binary);
  std::stringstream kept_text;
  kept_text << kept.rdbuf();
  EXPECT_EQ(kept_text.str(), bad);
  {
    KestruneNotifyIgnoreList again(DefaultUserFiles(), &ui);
    // Only the new "New App" entry is there: the names of the bad file live on in the file set
    // aside and are not merged back.
    EXPECT_EQ(again.ignoreList().size(), 1u);
  }
  if (old_home != nullptr) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kestrune
