// Records what the configuration editor asks of its user interface, for
// tests. Alerts are answered at once with their default button.
#ifndef KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_FAKE_H_
#define KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_FAKE_H_

#include <string>
#include <vector>

#include "config_editor/conf_gui_ui.h"

namespace kestrune {

// One object plays both the alert panel and the table, so the order of calls within each record is
// kept but not the order between records. The public fields hold what was asked and also steer the
// answers.
class FakeConfGuiUi : public ConfGuiAlerts, public ConfGuiTable {
 public:
  struct Panel {
    std::string title, message, button;
    // Lets a test compare a whole recorded panel, or the vector of them, in one expectation.
    bool operator==(const Panel&) const = default;
  };
  struct Edit {
    long column, row;
    bool select;
    bool operator==(const Edit&) const = default;
  };

  long NSRunAlertPanel(const std::string& title, const std::string& message,
                       const std::string& defaultButton) override {
    panels.push_back({title, message, defaultButton});
    return NSAlertDefaultReturn;
  }
  void reloadData() override { ++reloads; }
  // Other identifiers give -1, so changing column_identifier simulates a table that lacks the
  // wanted column.
  long columnWithIdentifier(const std::string& identifier) const override {
    return identifier == column_identifier ? column_index : -1;
  }
  void editColumn(long column, long row, bool select) override { edits.push_back({column, row, select}); }

  std::string column_identifier = "name";
  long column_index = 0;
  std::vector<Panel> panels;
  int reloads = 0;
  std::vector<Edit> edits;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_EDITOR_CONF_GUI_UI_FAKE_H_
