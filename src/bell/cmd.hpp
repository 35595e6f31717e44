// The bell's two front-end commands; both show only the items of the owner in the cell, and nothing without one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "state/bell_store.hpp"

namespace vlx::bell {

inline constexpr std::uint32_t kDefaultListed = 50;
inline constexpr std::uint32_t kMostListed = 200;

// The owner's items newest first: 50 without a limit, else the limit within 1..200.
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> bell_list(state::BellStore& bell,
                                                                std::optional<std::uint32_t> limit);
// How many of the owner's unread items became read: all of them without `ids`, none for an empty list.
[[nodiscard]] Task<CmdResult<std::int64_t>> bell_mark_read(state::BellStore& bell,
                                                           std::optional<std::vector<std::int64_t>> ids);

}  // namespace vlx::bell
