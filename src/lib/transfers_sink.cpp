/*
 * Forwards each transfers event to the shell as an emit of its name and payload.
 */
#include "lib/transfers_sink.hpp"

namespace vlx::lib {

transfers::EventHook transfers_event_sink(platform::Shell& shell) {
  platform::Shell* target = &shell;
  return [target](const transfers::TransfersEvent& event) {
    target->emit(transfers::event_name(event), transfers::event_payload(event));
  };
}

}  // namespace vlx::lib
