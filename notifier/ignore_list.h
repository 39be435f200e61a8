// KestruneNotifyIgnoreList: the applications whose connections are never
// reported. Owns the list, keeps it in the XML property list
// ~/Library/Application Support/com.corvitan.KestruneNotify/NotifyIgnoreList.plist
// and serves the ignore-list window (a one-column table with an add and a
// delete button) as the table's data source and delegate.
//
// An entry is a dictionary with the single key "name" holding the process
// name; entries read from the file are kept as they are, whatever their
// shape, and one of another shape silences nothing.
//
// Threading: every operation runs on the main thread, except
// containsAppNamed, which the notifier's event worker calls: it reads an
// immutable set of names that each change publishes under a short lock.
#ifndef KESTRUNE_NOTIFIER_IGNORE_LIST_H_
#define KESTRUNE_NOTIFIER_IGNORE_LIST_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/ui/user_files.h"

namespace kestrune {

// `text` without leading and trailing characters of the whitespace set: tab,
// space and the other horizontal spaces of Unicode (U+00A0, U+1680,
// U+2000-U+200A, U+202F, U+205F, U+3000); line ends are not whitespace.
std::string_view TrimWhitespace(std::string_view text);

inline constexpr char kNotifyDomain[] = "com.corvitan.KestruneNotify";
// Appended to the ignore list's path for a file that could not be read.
inline constexpr char kUnreadableSuffix[] = ".unreadable";

class KestruneNotifyIgnoreList : public TableDataSource, public TableViewDelegate {
 public:
  // init: reads the file (readIgnoreListFile). `files` and `ui` are borrowed
  // and must outlive the object.
  KestruneNotifyIgnoreList(UserFiles* files, UserInterface* ui);
  KestruneNotifyIgnoreList(const KestruneNotifyIgnoreList&) = delete;
  KestruneNotifyIgnoreList& operator=(const KestruneNotifyIgnoreList&) = delete;

  // appWithName: a new entry {"name": name}, or {"name": "New App"} for null.
  static PlistRef appWithName(const std::string* name);

  // Replaces the list with the file's array; a missing or unreadable file, or
  // one that holds no array at the top, gives the empty list. No message.
  void readIgnoreListFile();
  // Writes the whole list atomically. A folder that cannot be made is logged
  // ("error creating directory: ...") and presented as an error; a file that
  // cannot be written gives the "Error" alert panel. The list in memory
  // stays as it is either way. A file that is there but could not be read
  // whole at the last read is never overwritten: before the first write it
  // is moved aside to the same path with kUnreadableSuffix, with a log line;
  // when that fails nothing is written (logged, and the alert panel).
  void writeIgnoreListFile();

  // showIgnoreListWindow: clears the selection, brings the window to the
  // front and activates the application.
  void showIgnoreListWindow();
  // addIgnoreApp: appends {"name": "New App"}, sorts, and starts editing that
  // row with its text selected. Nothing is written until an edit or delete.
  void addIgnoreApp();
  // delIgnoreApp: removes the selected rows and writes the file once.
  void delIgnoreApp();
  // Adds {"name": name} (trimmed) unless the list holds it, sorts as the
  // table shows the list, and writes the file: the "Ignore" of a connection
  // in Recent Connections. False, changing nothing, for an empty name or
  // one the list holds.
  bool addIgnoreAppNamed(std::string_view name);

  // TableViewDelegate, for ignoreTableView only.
  void tableViewSelectionDidChange(TableView* table) override;
  void controlTextDidEndEditing(TableView* table) override;
  void tableViewSortDescriptorsDidChange(TableView* table,
                                         const std::vector<SortDescriptor>& previous) override;

  // TableDataSource: one row per entry showing its "name" (an entry without a
  // text under "name" shows the empty text).
  long numberOfRowsInTableView(TableView* table) override;
  std::string objectValueForTableColumn(TableView* table, const std::string& column,
                                        long row) override;

  // Whether the list holds an entry equal to {"name": name}: the same single
  // key and exactly the same text. Any thread; safe against edits.
  bool containsAppNamed(std::string_view name) const;

  // A copy of the list, in display order; the entries are shared, and this
  // object never changes one in place. Main thread.
  std::vector<PlistRef> ignoreList() const { return list_; }
  // The file's full path.
  std::string ignoreListPath() const;

  // Outlets: connected by the main interface; borrowed.
  Window* window() const { return window_; }
  void setWindow(Window* window) { window_ = window; }
  TableView* ignoreTableView() const { return table_; }
  void setIgnoreTableView(TableView* table) { table_ = table; }
  Button* addIgnoreAppButton() const { return add_button_; }
  void setAddIgnoreAppButton(Button* button) { add_button_ = button; }
  Button* delIgnoreAppButton() const { return del_button_; }
  void setDelIgnoreAppButton(Button* button) { del_button_ = button; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  std::string DirectoryPath() const;
  // Every change of list_ ends here: the names are published for the
  // worker and the table is told to show the rows again.
  void Changed();
  void SortBy(const std::vector<SortDescriptor>& descriptors);

  UserFiles* files_;
  UserInterface* ui_;
  std::vector<PlistRef> list_;
  // The file was there at the last read but could not be read whole.
  bool unreadable_ = false;
  bool told_unreadable_ = false;  // the user was told of an unreadable file
  Window* window_ = nullptr;
  TableView* table_ = nullptr;
  Button* add_button_ = nullptr;
  Button* del_button_ = nullptr;

  mutable std::mutex names_mu_;
  std::shared_ptr<const NameSet> names_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_IGNORE_LIST_H_
