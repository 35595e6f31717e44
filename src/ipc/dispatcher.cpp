/*
 * Routes a call to its row in the command table and sends back the outcome. invoke_command checks
 * permission, then dispatch_command finds the row and either runs a synchronous body inline or
 * spawns run_async on the executor. Both ways read the arguments first, so a bad argument rejects
 * the call before the body starts, and both finish through answer_with.
 */
#include "ipc/dispatcher.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace vlx::ipc {

namespace {
// Name i belongs to row i, so a position found in the index is also the row number.
std::vector<std::string_view> names_of(const std::vector<CommandRow>& rows) {
  std::vector<std::string_view> names;
  names.reserve(rows.size());
  for (const auto& r : rows) names.push_back(r.name);
  return names;
}
}  // namespace

// index_ is built from *rows_, so rows_ has to stay declared before it: members are initialised in
// declaration order.
Dispatcher::Dispatcher(std::vector<CommandRow> rows, boost::asio::any_io_executor executor,
                       std::shared_ptr<const StateRegistry> states)
    : rows_(std::make_shared<const std::vector<CommandRow>>(std::move(rows))),
      index_(names_of(*rows_)),
      executor_(std::move(executor)),
      states_(std::move(states)) {}

void answer_with(const AnswerSlot& slot, CmdResult<ordered_json> outcome) {
  if (outcome) {
    slot.resolve(std::move(*outcome));
  } else {
    slot.reject(CmdError::to_invoke_error(std::move(outcome.error())));
  }
}

bool Dispatcher::dispatch_command(Call call) {
  const int found = index_.find(call.name);
  // The answer slot is left untouched here, which lets invoke_command reject the call itself.
  if (found < 0) return false;
  const CommandRow& row = (*rows_)[static_cast<std::size_t>(found)];
  if (row.sync) {
    auto args = read_arguments(row.name, row.args, call, states_.get());
    if (!args) {
      call.answer.reject(std::move(args.error()));
      return true;
    }
    Invocation inv{std::string(row.name), states_, std::move(*args)};
    answer_with(call.answer, row.sync(inv));
    return true;
  }
  // Arguments are read inside the task, so their errors are also answered from the executor.
  boost::asio::co_spawn(executor_, run_async(rows_, static_cast<std::size_t>(found), std::move(call), states_),
                        boost::asio::detached);
  return true;
}

// Static and with by-value parameters, so the coroutine frame owns all it uses after
// dispatch_command has returned; `row` stays valid because the frame holds `rows`.
boost::asio::awaitable<void> Dispatcher::run_async(std::shared_ptr<const std::vector<CommandRow>> rows,
                                                   std::size_t index, Call call,
                                                   std::shared_ptr<const StateRegistry> states) {
  const CommandRow* row = &(*rows)[index];
  auto args = read_arguments(row->name, row->args, call, states.get());
  if (!args) {
    call.answer.reject(std::move(args.error()));
    co_return;
  }
  Invocation inv{std::string(row->name), std::move(states), std::move(*args)};
  CmdResult<ordered_json> outcome;
  try {
    outcome = co_await row->async(std::move(inv));
  } catch (const std::exception& e) {
    // Bodies report failures as values; an escaped exception is a bug, answered rather than lost.
    outcome = tl::unexpected(CmdError::make("internal", e.what()));
  }
  answer_with(call.answer, std::move(outcome));
}

void invoke_command(Dispatcher& dispatcher, Call call, const std::function<bool(std::string_view)>& allowed) {
  // Taken before the call is moved away. Copies of a slot share one state, so this one can still
  // answer, and only once overall.
  AnswerSlot answer = call.answer;
  std::string name = call.name;
  // Comes before the lookup, so a forbidden name gets this answer whether or not such a command
  // exists.
  if (allowed && !allowed(name)) {
    answer.reject(fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  if (!dispatcher.dispatch_command(std::move(call))) answer.reject(fmt::format("Command {} not found", name));
}

}  // namespace vlx::ipc
