// The front end built from frontend/ and linked into the executable (library `vlx_assets`, generated at build
// time). The back-end library never calls this itself: the entry point hands the table in, so the library and
// its tests build without node.
#pragma once

#include "embed/asset_table.hpp"

namespace vlx::embed {

[[nodiscard]] const AssetTable& embedded_asset_table();

}  // namespace vlx::embed
