/*
 * Answers the bell's two commands for whichever owner the in-memory cell holds. Each reads that
 * cell first, answers an empty list or zero without an owner, and otherwise awaits one store call
 * whose error is turned into a CmdError.
 */
#include "bell/cmd.hpp"

#include <algorithm>

#include "bell/store.hpp"

namespace vlx::bell {

Task<CmdResult<nlohmann::ordered_json>> bell_list(state::BellStore& bell, std::optional<std::uint32_t> limit) {
  const auto owner = bell.owner()->get();
  if (!owner) co_return nlohmann::ordered_json::array();
  // A limit of 0 becomes 1, 500 becomes 200 and an absent one 50.
  const std::uint32_t n = std::max<std::uint32_t>(1, limit ? std::min(*limit, kMostListed) : kDefaultListed);
  auto items = co_await list_bell_items(*bell.pool(), *owner, n);
  if (!items) co_return tl::unexpected(CmdError::from_error(std::move(items.error())));
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : *items) out.push_back(item.to_json());
  co_return out;
}

Task<CmdResult<std::int64_t>> bell_mark_read(state::BellStore& bell, std::optional<std::vector<std::int64_t>> ids) {
  const auto owner = bell.owner()->get();
  if (!owner) co_return 0;
  auto marked = co_await mark_bell_items_read(*bell.pool(), *owner, std::move(ids));
  if (!marked) co_return tl::unexpected(CmdError::from_error(std::move(marked.error())));
  co_return *marked;
}

}  // namespace vlx::bell
