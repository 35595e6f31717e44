// SipHash-1-3, the keyed hash behind the derived submission ids and the embedded asset table's perfect hash. Both
// depend on its exact values (ids that other programs derive the same way, a table its generator and reader must
// agree on), so they share this one implementation.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace vlx {

// SipHash-1-3 of `bytes` keyed with (k0, k1), the 64-bit result.
[[nodiscard]] std::uint64_t siphash13_64(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);

// SipHash-1-3 of `bytes` keyed with (k0, k1), the 128-bit result as its first and second 64-bit halves.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::string_view bytes, std::uint64_t k0,
                                                                    std::uint64_t k1);

}  // namespace vlx
