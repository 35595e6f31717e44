#include "dcc/auto_manage.hpp"

namespace vlx::dcc {

std::string_view auto_manage_trigger_token(AutoManageTrigger trigger) {
  switch (trigger) {
    case AutoManageTrigger::AppStart:
      return "app_start";
    case AutoManageTrigger::Interval:
      return "interval";
    case AutoManageTrigger::AfterScan:
      return "after_scan";
    case AutoManageTrigger::ToggleOn:
      return "toggle_on";
    case AutoManageTrigger::UpdateAll:
      return "update_all";
    case AutoManageTrigger::Remanage:
      return "remanage";
  }
  return "app_start";
}

// The management run itself comes with the plug-in installer; until then a request starts nothing.
void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageTrigger trigger) {
  (void)states, (void)trigger;
}

}  // namespace vlx::dcc
