/*
 * Computes a keyed hash in a 64-bit or a 128-bit form over one four-word state. Each entry point
 * seeds the state from the two key halves, absorbs the bytes, then runs closing rounds and folds
 * the words by xor. That order is fixed, since each step changes the state the next one reads.
 */
#include "siphash.hpp"

#include <cstddef>

namespace vlx {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Takes at most 8 bytes, lowest first, so the value doesn't depend on the host's byte order; n = 0
// gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The 128-bit variant marks its start with 0xee in v1, so its first half differs from the 64-bit result.
  SipState(std::uint64_t k0, std::uint64_t k1, bool wide)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL ^ (wide ? 0xee : 0)),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb_word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // Every whole 8-byte word, then the tail padded with the length's low byte in the top byte.
  void absorb(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) absorb_word(load_le(p + i, 8));
    // Absorbed even without a tail: 10 bytes leave two in the low bits under a top byte of 10, 8
    // bytes leave just the 8 on top.
    absorb_word((std::uint64_t{n} << 56) | load_le(p + whole, n - whole));
  }

  [[nodiscard]] std::uint64_t finish(std::uint64_t mark) {
    v2 ^= mark;
    for (int i = 0; i < 3; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

std::uint64_t siphash13_64(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s(k0, k1, false);
  s.absorb(bytes);
  return s.finish(0xff);
}

std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::string_view bytes, std::uint64_t k0,
                                                      std::uint64_t k1) {
  SipState s(k0, k1, true);
  s.absorb(bytes);
  const std::uint64_t h1 = s.finish(0xee);
  // The second half carries on from the state the first finish left, so h1 must be taken before
  // this.
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  return {h1, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

}  // namespace vlx
