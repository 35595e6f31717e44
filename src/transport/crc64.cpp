#include "transport/crc64.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vlx::transport {
namespace {

constexpr std::uint64_t kPolynomial = 0xAD93D23594C93659ULL;  // x^64 implied

constexpr std::uint64_t reflect64(std::uint64_t value) {
  std::uint64_t out = 0;
  for (int bit = 0; bit < 64; ++bit) {
    out = (out << 1) | ((value >> bit) & 1U);
  }
  return out;
}

constexpr std::uint64_t kReflected = reflect64(kPolynomial);

// Table k maps a byte to its remainder after k further zero bytes, so eight bytes are taken in one step.
constexpr auto kTables = [] {
  std::array<std::array<std::uint64_t, 256>, 8> tables{};
  for (std::uint64_t byte = 0; byte < 256; ++byte) {
    std::uint64_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1U) != 0 ? kReflected : 0);
    }
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint64_t prev = tables[k - 1][byte];
      tables[k][byte] = (prev >> 8) ^ tables[0][prev & 0xFFU];
    }
  }
  return tables;
}();

// `state` is the shift register (the checksum before its final inversion).
std::uint64_t table_update(std::uint64_t state, const unsigned char* p, std::size_t n) {
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap64(word);
    }
    state ^= word;
    state = kTables[7][state & 0xFFU] ^ kTables[6][(state >> 8) & 0xFFU] ^ kTables[5][(state >> 16) & 0xFFU] ^
            kTables[4][(state >> 24) & 0xFFU] ^ kTables[3][(state >> 32) & 0xFFU] ^
            kTables[2][(state >> 40) & 0xFFU] ^ kTables[1][(state >> 48) & 0xFFU] ^ kTables[0][state >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    state = kTables[0][(state ^ *p++) & 0xFFU] ^ (state >> 8);
  }
  return state;
}

#if defined(__x86_64__)

// x^n mod P, in the polynomial's own bit order (bit i is the coefficient of x^i).
constexpr std::uint64_t x_pow_mod(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r = (r << 1) ^ ((r >> 63) != 0 ? kPolynomial : 0);
  }
  return r;
}

// A 16-byte block, loaded little-endian, holds the higher-degree half H in its low lane and L in its high lane: the
// block is H·x^64 + L. Carrying it `bits` further along the message means multiplying by x^bits, done as
// H·(x^(bits+64) mod P) + L·(x^bits mod P), each a 64×64 carry-less product. A product of two reflected operands
// comes out one bit short (it stands for A·B·x), hence the exponents one lower than that.
struct FoldConstant {
  std::uint64_t high_half;  // multiplies the low lane
  std::uint64_t low_half;   // multiplies the high lane
};

constexpr FoldConstant fold_constant(unsigned bits) {
  return {reflect64(x_pow_mod(bits + 63)), reflect64(x_pow_mod(bits - 1))};
}

constexpr FoldConstant kFold128 = fold_constant(128);
constexpr FoldConstant kFold256 = fold_constant(256);
constexpr FoldConstant kFold384 = fold_constant(384);
constexpr FoldConstant kFold512 = fold_constant(512);
constexpr FoldConstant kFold640 = fold_constant(640);
constexpr FoldConstant kFold768 = fold_constant(768);
constexpr FoldConstant kFold896 = fold_constant(896);
constexpr FoldConstant kFold1024 = fold_constant(1024);
constexpr FoldConstant kFold2048 = fold_constant(2048);

// One register's worth of folded bytes becomes a checksum by running the table over its 16 bytes from a zero
// register: that is the remainder of (those 128 bits)·x^64, which is what the register must hold next.
std::uint64_t finish_block(const void* block, const unsigned char* tail, std::size_t tail_len) {
  const std::uint64_t state = table_update(0, static_cast<const unsigned char*>(block), 16);
  return table_update(state, tail, tail_len);
}

__attribute__((target("sse4.1,pclmul"))) inline __m128i fold128(__m128i block, __m128i constant) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constant, 0x00), _mm_clmulepi64_si128(block, constant, 0x11));
}

__attribute__((target("sse4.1,pclmul"))) inline __m128i constant128(FoldConstant c) {
  return _mm_set_epi64x(static_cast<long long>(c.low_half), static_cast<long long>(c.high_half));
}

__attribute__((target("sse4.1,pclmul"))) inline __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the 16-byte blocks that remain after `acc` into it and finishes with the table.
__attribute__((target("sse4.1,pclmul"))) std::uint64_t fold_rest_128(__m128i acc, const unsigned char* p,
                                                                        std::size_t n) {
  const __m128i k128 = constant128(kFold128);
  while (n >= 16) {
    acc = _mm_xor_si128(fold128(acc, k128), load128(p));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), acc);
  return finish_block(block, p, n);
}

__attribute__((target("sse4.1,pclmul"))) std::uint64_t pclmul_update(std::uint64_t state, const unsigned char* p,
                                                                        std::size_t n) {
  if (n < 32) {
    return table_update(state, p, n);
  }
  // The register joins the message by xor into its first eight bytes.
  const __m128i seed = _mm_cvtsi64_si128(static_cast<long long>(state));
  if (n < 128) {
    return fold_rest_128(_mm_xor_si128(load128(p), seed), p + 16, n - 16);
  }
  // Eight independent lanes hide the multiplier's latency; each carries its block 128 bytes on per round.
  __m128i x[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    x[i] = load128(p + 16 * i);
  }
  x[0] = _mm_xor_si128(x[0], seed);
  p += 128;
  n -= 128;
  const __m128i k1024 = constant128(kFold1024);
  while (n >= 128) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      x[i] = _mm_xor_si128(fold128(x[i], k1024), load128(p + 16 * i));
    }
    p += 128;
    n -= 128;
  }
  // Lane i stands 16·(7 − i) bytes before the last one.
  __m128i acc = x[7];
  acc = _mm_xor_si128(acc, fold128(x[0], constant128(kFold896)));
  acc = _mm_xor_si128(acc, fold128(x[1], constant128(kFold768)));
  acc = _mm_xor_si128(acc, fold128(x[2], constant128(kFold640)));
  acc = _mm_xor_si128(acc, fold128(x[3], constant128(kFold512)));
  acc = _mm_xor_si128(acc, fold128(x[4], constant128(kFold384)));
  acc = _mm_xor_si128(acc, fold128(x[5], constant128(kFold256)));
  acc = _mm_xor_si128(acc, fold128(x[6], constant128(kFold128)));
  return fold_rest_128(acc, p, n);
}

#define VLX_AVX512_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,sse4.1,pclmul")))

VLX_AVX512_TARGET inline __m512i fold512(__m512i block, __m512i constant) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(block, constant, 0x00),
                          _mm512_clmulepi64_epi128(block, constant, 0x11));
}

VLX_AVX512_TARGET inline __m512i constant512(FoldConstant c) {
  const auto high = static_cast<long long>(c.high_half);
  const auto low = static_cast<long long>(c.low_half);
  return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

VLX_AVX512_TARGET inline __m512i load512(const unsigned char* p) { return _mm512_loadu_si512(p); }

VLX_AVX512_TARGET std::uint64_t vpclmul_update(std::uint64_t state, const unsigned char* p, std::size_t n) {
  if (n < 256) {
    return pclmul_update(state, p, n);
  }
  // Four 64-byte registers, 16 blocks in flight, each carried 256 bytes on per round.
  __m512i z0 = _mm512_xor_si512(load512(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(state)));
  __m512i z1 = load512(p + 64);
  __m512i z2 = load512(p + 128);
  __m512i z3 = load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = constant512(kFold2048);
  while (n >= 256) {
    z0 = _mm512_xor_si512(fold512(z0, k2048), load512(p));
    z1 = _mm512_xor_si512(fold512(z1, k2048), load512(p + 64));
    z2 = _mm512_xor_si512(fold512(z2, k2048), load512(p + 128));
    z3 = _mm512_xor_si512(fold512(z3, k2048), load512(p + 192));
    p += 256;
    n -= 256;
  }
  const __m512i k512 = constant512(kFold512);
  z1 = _mm512_xor_si512(z1, fold512(z0, k512));
  z2 = _mm512_xor_si512(z2, fold512(z1, k512));
  __m512i z = _mm512_xor_si512(z3, fold512(z2, k512));
  while (n >= 64) {
    z = _mm512_xor_si512(fold512(z, k512), load512(p));
    p += 64;
    n -= 64;
  }
  // The four blocks of the last register, the first three carried onto the fourth.
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, z);
  __m128i acc = lanes[3];
  acc = _mm_xor_si128(acc, fold128(lanes[0], constant128(kFold384)));
  acc = _mm_xor_si128(acc, fold128(lanes[1], constant128(kFold256)));
  acc = _mm_xor_si128(acc, fold128(lanes[2], constant128(kFold128)));
  return fold_rest_128(acc, p, n);
}

#undef VLX_AVX512_TARGET

#endif  // __x86_64__

bool available(Crc64Path path) {
  switch (path) {
    case Crc64Path::Table:
      return true;
#if defined(__x86_64__)
    case Crc64Path::Pclmul:
      return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    case Crc64Path::Vpclmul:
      // The compiler's check includes the operating system's consent to the 512-bit register state.
      return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && available(Crc64Path::Pclmul);
#else
    case Crc64Path::Pclmul:
    case Crc64Path::Vpclmul:
      return false;
#endif
  }
  return false;
}

using UpdateFn = std::uint64_t (*)(std::uint64_t, const unsigned char*, std::size_t);

UpdateFn update_fn(Crc64Path path) {
  if (!available(path)) {
    return table_update;
  }
  switch (path) {
#if defined(__x86_64__)
    case Crc64Path::Pclmul:
      return pclmul_update;
    case Crc64Path::Vpclmul:
      return vpclmul_update;
#endif
    default:
      return table_update;
  }
}

Crc64Path pick_best() {
#if defined(__x86_64__)
  __builtin_cpu_init();
#endif
  for (const auto path : {Crc64Path::Vpclmul, Crc64Path::Pclmul}) {
    if (available(path)) {
      return path;
    }
  }
  return Crc64Path::Table;
}

// Chosen on first use, so that a static initialiser elsewhere that checksums something finds it ready.
Crc64Path best_path() {
  static const Crc64Path path = pick_best();
  return path;
}

UpdateFn best_update() {
  static const UpdateFn fn = update_fn(best_path());
  return fn;
}

std::uint64_t run(UpdateFn fn, std::uint64_t crc, std::span<const std::byte> bytes) {
  if (bytes.empty()) {
    return crc;
  }
  return ~fn(~crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string_view crc64_path_name(Crc64Path path) {
  switch (path) {
    case Crc64Path::Table:
      return "table";
    case Crc64Path::Pclmul:
      return "pclmul";
    case Crc64Path::Vpclmul:
      return "vpclmul";
  }
  return "table";
}

bool crc64_path_available(Crc64Path path) { return available(path); }

Crc64Path crc64_best_path() { return best_path(); }

std::uint64_t crc64nvme_update(std::uint64_t crc, std::span<const std::byte> bytes) {
  return run(best_update(), crc, bytes);
}

std::uint64_t crc64nvme_update_on(Crc64Path path, std::uint64_t crc, std::span<const std::byte> bytes) {
  return run(update_fn(path), crc, bytes);
}

std::string crc64nvme_base64(std::uint64_t crc) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char raw[9] = {};
  for (int i = 0; i < 8; ++i) {
    raw[i] = static_cast<unsigned char>(crc >> (56 - 8 * i));
  }
  std::string out;
  out.reserve(12);
  for (int i = 0; i < 9; i += 3) {
    const std::uint32_t group = (std::uint32_t{raw[i]} << 16) | (std::uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    out += kAlphabet[(group >> 18) & 0x3FU];
    out += kAlphabet[(group >> 12) & 0x3FU];
    out += kAlphabet[(group >> 6) & 0x3FU];
    out += kAlphabet[group & 0x3FU];
  }
  out.back() = '=';  // 8 bytes leave one byte short of the third group: its last character is padding
  return out;
}

}  // namespace vlx::transport
