#include "notifier/ignore_list.h"

#include <algorithm>

#include "platform/base/log.h"

namespace kestrune {
namespace {

constexpr char kNameKey[] = "name";
constexpr char kNewAppName[] = "New App";

// Length of the whitespace character at the start of `s`, or 0. The set is
// Unicode's space separators plus tab, as the platform's whitespace set.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || c == '\t') return 1;
  if (s.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) == 0xA0) return 2;
  if (s.size() >= 3) {
    unsigned char c1 = s[1], c2 = s[2];
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && c1 == 0x80 && c2 >= 0x80 && c2 <= 0x8A) return 3;  // U+2000-200A
    if (c == 0xE2 && c1 == 0x80 && c2 == 0xAF) return 3;                 // U+202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Length of the whitespace character at the end of `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (LeadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// The text under "name" of a well-shaped entry (a dictionary whose only key
// is "name", holding a text), or null.
const std::string* PlainName(const Plist& entry) {
  if (!entry.is_dictionary() || entry.dictionary().size() != 1) return nullptr;
  const auto& [key, value] = *entry.dictionary().begin();
  if (key != kNameKey || !value->is_string()) return nullptr;
  return &value->string_value();
}

// The text a row shows and the sort compares: "name" as text, else "".
std::string ShownName(const Plist& entry) {
  PlistRef v = entry.Find(kNameKey);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

}  // namespace

std::string_view TrimWhitespace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

KestruneNotifyIgnoreList::KestruneNotifyIgnoreList(UserFiles* files, UserInterface* ui)
    : files_(files), ui_(ui), names_(std::make_shared<NameSet>()) {
  readIgnoreListFile();
}

PlistRef KestruneNotifyIgnoreList::appWithName(const std::string* name) {
  return Plist::NewDictionary({{kNameKey, Plist::NewString(name != nullptr ? *name : kNewAppName)}});
}

std::string KestruneNotifyIgnoreList::DirectoryPath() const {
  return AppendPathComponent(
      AppendPathComponent(AppendPathComponent(files_->NSHomeDirectory(), "Library"),
                          "Application Support"),
      kNotifyDomain);
}

std::string KestruneNotifyIgnoreList::ignoreListPath() const {
  return AppendPathComponent(DirectoryPath(), "NotifyIgnoreList.plist");
}

void KestruneNotifyIgnoreList::readIgnoreListFile() {
  std::string path = ignoreListPath();
  PlistRef stored = files_->readPropertyList(path);
  if (stored != nullptr && stored->is_array()) {
    list_ = stored->array();
    unreadable_ = false;
  } else {
    list_.clear();
    // A file that is there but cannot be read whole (a string that is not
    // UTF-8, a broken document, no array at the top) still holds the user's
    // entries: it must not be replaced by a list that lacks them.
    unreadable_ = files_->fileExistsAtPath(path);
    // The user sees an empty list: say why, and where the file goes.
    if (unreadable_ && !told_unreadable_) {
      told_unreadable_ = true;
      UserNotification n;
      n.title = "KestruneNotify";
      n.informativeText = "The ignore list " + path +
                          " could not be read and shows no entries; the file is kept, as " + path +
                          kUnreadableSuffix + " once the list is saved";
      ui_->defaultUserNotificationCenter()->deliverNotification(n);
    }
  }
  Changed();
}

void KestruneNotifyIgnoreList::writeIgnoreListFile() {
  NSError error;
  if (!files_->createDirectoryAtPath(DirectoryPath(), &error)) {
    NSLog("error creating directory: %s", error.localizedDescription.c_str());
    ui_->application()->presentError(error);
    return;
  }
  std::string path = ignoreListPath();
  if (unreadable_) {
    std::string aside = path + kUnreadableSuffix;
    if (!files_->moveItemAtPath(path, aside, &error)) {
      NSLog("ignore list file %s could not be read and cannot be moved aside (%s); not writing it",
            path.c_str(), error.localizedDescription.c_str());
      ui_->NSRunAlertPanel("Error", "Could not write ignore list file " + path, "OK");
      return;
    }
    NSLog("ignore list file %s could not be read; moved it aside to %s", path.c_str(),
          aside.c_str());
    unreadable_ = false;
  }
  if (!files_->writePropertyList(path, *Plist::NewArray(list_))) {
    ui_->NSRunAlertPanel("Error", "Could not write ignore list file " + path, "OK");
  }
}

void KestruneNotifyIgnoreList::showIgnoreListWindow() {
  if (table_ != nullptr) table_->deselectAll();
  if (window_ != nullptr) window_->makeKeyAndOrderFront();
  ui_->application()->activateIgnoringOtherApps(true);
}

void KestruneNotifyIgnoreList::addIgnoreApp() {
  if (table_ != nullptr) table_->deselectAll();
  PlistRef entry = appWithName(nullptr);
  list_.push_back(entry);
  Changed();
  if (table_ != nullptr) SortBy(table_->sortDescriptors());
  if (table_ == nullptr) return;
  table_->deselectAll();
  long column = table_->columnWithIdentifier(kNameKey);
  // The first row equal to the new one: an earlier unedited one wins.
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const PlistRef& row) { return row->Equals(*entry); });
  long row = static_cast<long>(it - list_.begin());
  table_->editColumn(column, row, true);
}

bool KestruneNotifyIgnoreList::addIgnoreAppNamed(std::string_view name) {
  std::string trimmed(TrimWhitespace(name));
  if (trimmed.empty() || containsAppNamed(trimmed)) return false;
  list_.push_back(appWithName(&trimmed));
  Changed();
  if (table_ != nullptr) SortBy(table_->sortDescriptors());
  writeIgnoreListFile();
  return true;
}

void KestruneNotifyIgnoreList::delIgnoreApp() {
  if (table_ == nullptr) return;
  std::vector<long> rows = table_->selectedRowIndexes();
  // From the last row down, so the earlier indexes stay valid.
  std::sort(rows.rbegin(), rows.rend());
  bool removed = false;
  for (long row : rows) {
    if (row < 0 || row >= static_cast<long>(list_.size())) continue;
    list_.erase(list_.begin() + row);
    removed = true;
  }
  if (removed) Changed();
  writeIgnoreListFile();
}

void KestruneNotifyIgnoreList::tableViewSelectionDidChange(TableView* table) {
  if (table != table_ || table == nullptr) return;
  if (del_button_ != nullptr) del_button_->setEnabled(table->numberOfSelectedRows() > 0);
}

void KestruneNotifyIgnoreList::controlTextDidEndEditing(TableView* table) {
  if (table != table_ || table == nullptr) return;
  std::string text(TrimWhitespace(table->stringValue()));
  long row = table->editedRow();
  // No edited row (or one that is gone): nothing to store, nothing written.
  if (row < 0 || row >= static_cast<long>(list_.size())) return;
  list_[row] = appWithName(&text);
  Changed();
  writeIgnoreListFile();
}

void KestruneNotifyIgnoreList::tableViewSortDescriptorsDidChange(
    TableView* table, const std::vector<SortDescriptor>&) {
  if (table != table_ || table == nullptr) return;
  SortBy(table->sortDescriptors());
}

void KestruneNotifyIgnoreList::SortBy(const std::vector<SortDescriptor>& descriptors) {
  if (descriptors.empty()) return;
  std::stable_sort(list_.begin(), list_.end(), [&](const PlistRef& a, const PlistRef& b) {
    for (const SortDescriptor& d : descriptors) {
      PlistRef va = a->Find(d.key);
      PlistRef vb = b->Find(d.key);
      std::string ta = va != nullptr && va->is_string() ? va->string_value() : "";
      std::string tb = vb != nullptr && vb->is_string() ? vb->string_value() : "";
      if (ta == tb) continue;
      return d.ascending ? ta < tb : ta > tb;
    }
    return false;
  });
  Changed();
}

long KestruneNotifyIgnoreList::numberOfRowsInTableView(TableView*) {
  return static_cast<long>(list_.size());
}

std::string KestruneNotifyIgnoreList::objectValueForTableColumn(TableView*, const std::string&,
                                                                long row) {
  if (row < 0 || row >= static_cast<long>(list_.size())) return "";
  return ShownName(*list_[row]);
}

bool KestruneNotifyIgnoreList::containsAppNamed(std::string_view name) const {
  std::lock_guard<std::mutex> lock(names_mu_);
  return names_->find(name) != names_->end();
}

void KestruneNotifyIgnoreList::Changed() {
  auto fresh = std::make_shared<NameSet>();
  fresh->reserve(list_.size());
  for (const PlistRef& entry : list_) {
    if (const std::string* name = PlainName(*entry)) fresh->insert(*name);
  }
  std::shared_ptr<const NameSet> names = std::move(fresh);
  {
    std::lock_guard<std::mutex> lock(names_mu_);
    names_.swap(names);
  }
  // The old set is freed here, outside the lock.
  names.reset();
  if (table_ != nullptr) table_->reloadData();
}

}  // namespace kestrune
