/*
 * Answers the three legacy commands with fixed JSON or a fixed error, whatever the invocation
 * holds; scan and clean-up share one builder, so the report always has the scan's shape.
 */
#include "dcc/manage/legacy.hpp"

namespace vlx::dcc {

namespace {

nlohmann::ordered_json empty_scan() {
  nlohmann::ordered_json scan;
  // Set explicitly, so the key appears in the answer as null.
  scan["app_uninstaller"] = nullptr;
  scan["plugin_markers"] = nlohmann::ordered_json::array();
  return scan;
}

}  // namespace

CmdResult<nlohmann::ordered_json> dcc_legacy_scan(const ipc::Invocation&) { return empty_scan(); }

CmdResult<nlohmann::ordered_json> dcc_legacy_cleanup(const ipc::Invocation&) {
  nlohmann::ordered_json answer;
  answer["results"] = nlohmann::ordered_json::array();
  answer["report"] = empty_scan();
  return answer;
}

CmdResult<nlohmann::ordered_json> dcc_legacy_open_uninstaller(const ipc::Invocation&) {
  return tl::unexpected(CmdError::from_literal(
      "dcc.legacy-not-found", "no legacy Velmora App uninstaller was found \u2014 it may already be gone"));
}

}  // namespace vlx::dcc
