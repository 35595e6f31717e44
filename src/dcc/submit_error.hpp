// The failure of one plug-in submission attempt, and what the pipeline does with it: the class decides
// whether the attempt is retried, waits for a later start, or stops for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vlx::dcc {

enum class FailureClass : std::uint8_t {
  Final = 0,       // the user must change something; never retried
  Transient = 1,   // retried
  Offline = 2,     // the attempt does not count; the submission waits for a later start or Resume
  OtherOwner = 3,  // the signed-in account is not the one that submitted
};

struct SubmitError {
  // Shown to the user and answered to the plug-in.
  std::string message;
  // The command error code the failure came from, when it came from one.
  std::optional<std::string> code;
  std::optional<std::string> note;
  FailureClass failure_class = FailureClass::Transient;

  friend bool operator==(const SubmitError&, const SubmitError&) = default;
};

}  // namespace vlx::dcc
