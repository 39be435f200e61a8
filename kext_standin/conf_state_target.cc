/*
 * Lets the config loader change a FilterState in its own process: switches and rules are packed
 * into the byte layouts that FilterState::Set takes, and its result of 0 becomes true.
 */
#include "kext_standin/conf_state_target.h"

#include <string.h>

#include "kext_client/rule_text.h"

namespace kestrune {
namespace {

class FilterStateConfTarget : public ConfTarget {
 public:
  explicit FilterStateConfTarget(FilterState* state) : state_(state) {}

  bool Reachable() override { return true; }
  bool SetSwitch(const FilterOption& sw, KextWord value) override {
    return state_->Set(sw.number, std::string_view(reinterpret_cast<const char*>(&value),
                                                   sizeof(value))) == 0;
  }
  bool AddApp(std::string_view rule) override { return SendApp(rule, true); }
  bool RemoveApp(std::string_view rule) override { return SendApp(rule, false); }
  std::optional<std::string> ReadApps() override { return state_->AppListing(); }

 private:
  // Adding and removing share one record layout; the option number and the flag given to
  // FillAppRecord both follow from `adding`, so they cannot disagree.
  bool SendApp(std::string_view rule, bool adding) {
    kestrune_app app;
    // Zeroed first, so that bytes FillAppRecord leaves alone do not carry stack contents.
    memset(&app, 0, sizeof(app));
    FillAppRecord(rule, adding, &app);
    return state_->Set(adding ? KESTRUNER_ADDAPP : KESTRUNER_DELAPP,
                       std::string_view(reinterpret_cast<const char*>(&app), sizeof(app))) == 0;
  }

  FilterState* state_;
};

}  // namespace

std::unique_ptr<ConfTarget> NewFilterStateConfTarget(FilterState* state) {
  return std::make_unique<FilterStateConfTarget>(state);
}

}  // namespace kestrune
