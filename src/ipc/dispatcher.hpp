// The command dispatcher: matches a call's name against the command table, reads its arguments, hands it the shared
// state it declares, runs its body and answers the call.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "ipc/args.hpp"
#include "ipc/call.hpp"
#include "ipc/name_index.hpp"
#include "ipc/state_registry.hpp"

namespace vlx::ipc {

// A body answers ordered JSON, so the member order of its answer reaches the page as written.
using SyncBody = CmdResult<ordered_json> (*)(const Invocation&);
using AsyncBody = boost::asio::awaitable<CmdResult<ordered_json>> (*)(Invocation);

// One row of the command table: the wire contract of one command.
struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;
  SyncBody sync = nullptr;    // answered inline on the delivering thread
  AsyncBody async = nullptr;  // run detached on the asynchronous runtime
};

class Dispatcher {
 public:
  Dispatcher(std::vector<CommandRow> rows, boost::asio::any_io_executor executor,
             std::shared_ptr<const StateRegistry> states);

  // True when the name is a command and the call was taken over (answered, or started on the runtime); false when
  // the name is unknown, in which case the call is left unanswered for the shell to reject.
  bool dispatch_command(Call call);

  [[nodiscard]] const std::vector<CommandRow>& rows() const { return *rows_; }

 private:
  // The task keeps the table alive, so a dispatcher may go away while commands still run.
  static boost::asio::awaitable<void> run_async(std::shared_ptr<const std::vector<CommandRow>> rows,
                                                std::size_t row, Call call,
                                                std::shared_ptr<const StateRegistry> states);

  std::shared_ptr<const std::vector<CommandRow>> rows_;
  NameIndex index_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const StateRegistry> states_;
};

// The shell's side of a call: the permission check, then the dispatcher, then the not-found answer.
// `allowed` may be empty (everything allowed).
void invoke_command(Dispatcher& dispatcher, Call call, const std::function<bool(std::string_view)>& allowed = {});

// Answers a call with a command body's outcome.
void answer_with(const AnswerSlot& slot, CmdResult<ordered_json> outcome);

}  // namespace vlx::ipc
