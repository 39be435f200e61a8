// What the configuration editor needs of a user interface: the modal alert
// panel of a failed file write, and the table that shows the application
// list (addAppToConf reloads it and starts editing a row). A small interface
// of the editor's own, so that it can be used without the whole notifier UI;
// the adapters below implement it over platform/ui.h, and FakeConfGuiUi
// (conf_gui_ui_fake.h) stands in for tests.
//
// Threading: the main thread only, as the interface it adapts.
#ifndef KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_H_
#define KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_H_

#include <string>

#include "platform/ui/ui.h"

namespace kestrune {

class ConfGuiAlerts {
 public:
  virtual ~ConfGuiAlerts() = default;
  // NSRunAlertPanel(title, message, defaultButton, nil, nil): shows a modal
  // alert with one button and returns (NSAlertDefaultReturn) once it is
  // dismissed.
  virtual long NSRunAlertPanel(const std::string& title, const std::string& message,
                               const std::string& defaultButton) = 0;
};

// The table view that shows appList.
class ConfGuiTable {
 public:
  virtual ~ConfGuiTable() = default;
  // reloadData: shows the list again.
  virtual void reloadData() = 0;
  // columnWithIdentifier: the index of the column, or -1.
  virtual long columnWithIdentifier(const std::string& identifier) const = 0;
  // editColumn:row:withEvent:nil select: starts editing that cell, its text
  // selected when `select`.
  virtual void editColumn(long column, long row, bool select) = 0;
};

// The alert panel of a platform UserInterface (borrowed; it must outlive the
// adapter).
class UserInterfaceConfGuiAlerts : public ConfGuiAlerts {
 public:
  explicit UserInterfaceConfGuiAlerts(UserInterface* ui) : ui_(ui) {}
  long NSRunAlertPanel(const std::string& title, const std::string& message,
                       const std::string& defaultButton) override {
    return ui_->NSRunAlertPanel(title, message, defaultButton);
  }

 private:
  UserInterface* ui_;
};

// A platform TableView (borrowed; it must outlive the adapter).
class TableViewConfGuiTable : public ConfGuiTable {
 public:
  explicit TableViewConfGuiTable(TableView* table) : table_(table) {}
  void reloadData() override { table_->reloadData(); }
  long columnWithIdentifier(const std::string& identifier) const override {
    return table_->columnWithIdentifier(identifier);
  }
  void editColumn(long column, long row, bool select) override { table_->editColumn(column, row, select); }

 private:
  TableView* table_;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_H_
