// The schema of the local database file: 18 tables and 7 indexes, run as one batch by every store's open.
#pragma once

#include <string_view>

#include "state/db.hpp"

namespace vlx::state {

// Every statement is idempotent, so the same text runs on a new and on an existing file. Columns that older files
// lack stand last in their table, in the order of the stores' column additions, so a new and a migrated file list
// the columns of every table in the same order.
extern const std::string_view kSchemaSql;

}  // namespace vlx::state
