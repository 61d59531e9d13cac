// AES on the processor's AES instructions. Every function that touches them
// carries its own target attribute, so the rest of the program builds for the
// baseline processor and these run only after the run-time check.
#include <immintrin.h>
#include <wmmintrin.h>

#include <cstring>

#include "crypto/aes_internal.h"

// Functions marked with this may use the AES instructions and SSE4.1, which Counter needs for
// _mm_insert_epi32, so they must only run on a processor reported by CpuHasAESNI.
#define IMGSYNC_AESNI __attribute__((target("aes,sse4.1")))
// Helpers are forced inline so round keys and blocks stay in registers across their callers'
// loops; they carry the same target because GCC will not inline a function into a caller whose
// target lacks its features.
#define IMGSYNC_AESNI_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

namespace imgsync::crypto::internal {
namespace {

// Blocks kept in flight by the bulk loops: enough independent chains to cover
// the latency of one round instruction at its issue rate.
constexpr int kLanes = 8;

// Copies the Nr + 1 round keys (11, 13 or 15) into a local array; unaligned loads accept any
// round-key pointer, and the unroll count covers the largest schedule.
template <int Nr>
IMGSYNC_AESNI_INLINE void LoadKeys(const uint8_t* rk, __m128i* k) {
#pragma GCC unroll 15
  for (int r = 0; r <= Nr; ++r) {
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  }
}

// Runs each round over all W blocks before the next round, so the W round instructions in flight
// are independent and the pipeline stays full: whitening with k[0], Nr - 1 full rounds, then the
// last round without MixColumns.
template <int Nr, int W>
IMGSYNC_AESNI_INLINE void EncryptLanes(const __m128i* k, __m128i* b) {
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm_aesenclast_si128(b[j], k[Nr]);
}

// aesdec expects the equivalent inverse cipher's round keys, so k must come from a cryptor keyed
// for decryption; an encryption schedule here gives wrong output.
template <int Nr, int W>
IMGSYNC_AESNI_INLINE void DecryptLanes(const __m128i* k, __m128i* b) {
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) b[j] = _mm_aesdec_si128(b[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm_aesdeclast_si128(b[j], k[Nr]);
}

IMGSYNC_AESNI_INLINE __m128i LoadU(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
IMGSYNC_AESNI_INLINE void StoreU(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Groups of kLanes blocks go through together and the remainder one at a time: count 19 takes two
// groups (blocks 0 to 15) then three single blocks. Each block is loaded before its own slot is
// stored, so in and out may be one buffer.
template <int Nr, bool Encrypt>
IMGSYNC_AESNI void EcbBlocks(const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t count) {
  __m128i k[Nr + 1];
  LoadKeys<Nr>(rk, k);
  size_t i = 0;
  // Written as i + kLanes <= count so a count below 8 skips the loop instead of underflowing a
  // subtraction.
  for (; i + kLanes <= count; i += kLanes) {
    __m128i b[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) b[j] = LoadU(in + 16 * (i + j));
    if constexpr (Encrypt) {
      EncryptLanes<Nr, kLanes>(k, b);
    } else {
      DecryptLanes<Nr, kLanes>(k, b);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) StoreU(out + 16 * (i + j), b[j]);
  }
  for (; i < count; ++i) {
    __m128i b[1] = {LoadU(in + 16 * i)};
    if constexpr (Encrypt) {
      EncryptLanes<Nr, 1>(k, b);
    } else {
      DecryptLanes<Nr, 1>(k, b);
    }
    StoreU(out + 16 * i, b[0]);
  }
}

// The counter sits big-endian in the last four bytes of the block (lane 3).
IMGSYNC_AESNI_INLINE __m128i Counter(__m128i base, uint32_t counter) {
  // The byte swap makes the counter big-endian once the little-endian lane is stored: counter 1
  // gives bytes 12 to 15 of 00 00 00 01.
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// Staging in a zeroed 16-byte buffer keeps the load inside the 12-byte prefix; Counter overwrites
// the zero tail.
IMGSYNC_AESNI_INLINE __m128i PrefixBlock(const uint8_t prefix[12]) {
  uint8_t b[16] = {};
  std::memcpy(b, prefix, 12);
  return LoadU(b);
}

// Counters are uint32_t sums, so they wrap: first 0xFFFFFFFF is followed by counter 0. Each source
// block is loaded before its output slot is stored, so src and dst may coincide.
template <int Nr>
IMGSYNC_AESNI void CtrXor(const uint8_t* rk, const uint8_t prefix[12], uint32_t first,
                          const uint8_t* src, uint8_t* dst, size_t count) {
  __m128i k[Nr + 1];
  LoadKeys<Nr>(rk, k);
  const __m128i base = PrefixBlock(prefix);
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    __m128i b[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) b[j] = Counter(base, first + static_cast<uint32_t>(i + j));
    EncryptLanes<Nr, kLanes>(k, b);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
      StoreU(dst + 16 * (i + j), _mm_xor_si128(b[j], LoadU(src + 16 * (i + j))));
    }
  }
  for (; i < count; ++i) {
    __m128i b[1] = {Counter(base, first + static_cast<uint32_t>(i))};
    EncryptLanes<Nr, 1>(k, b);
    StoreU(dst + 16 * i, _mm_xor_si128(b[0], LoadU(src + 16 * i)));
  }
}

// One MAC step and, while its serial chain waits on each round, counter blocks
// of the same position in the schedule: step s absorbs the MAC input of step s
// and produces the keystream block s. With encryption, step s + 2 absorbs the
// ciphertext made at step s, so the chain never waits on the counter stream.
template <int Nr>
IMGSYNC_AESNI_INLINE void MacAndCtr(const __m128i* mk, const __m128i* ek, __m128i& m, __m128i& c) {
  // Alternating the MAC and counter rounds gives two independent dependency chains, so the counter
  // block costs little beside the serial MAC.
  m = _mm_xor_si128(m, mk[0]);
  c = _mm_xor_si128(c, ek[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Nr; ++r) {
    m = _mm_aesenc_si128(m, mk[r]);
    c = _mm_aesenc_si128(c, ek[r]);
  }
  m = _mm_aesenclast_si128(m, mk[Nr]);
  c = _mm_aesenclast_si128(c, ek[Nr]);
}

// Runs count + 2 steps: step 0 encrypts mac_first, step 1 absorbs mac_second, step s of 2 or more
// absorbs ciphertext block s - 2, and steps below count also make keystream block s with counter
// s. For count 3, steps 0 to 2 make keystream blocks 0 to 2 and steps 2, 3, 4 absorb ciphertext
// blocks 0, 1, 2; count 0 gives E(E(mac_first) XOR mac_second).
template <int Nr>
IMGSYNC_AESNI void CtrWithCbcMac(const uint8_t* erk, const uint8_t* mrk,
                                 const uint8_t ctr_prefix[12], const uint8_t mac_first[16],
                                 const uint8_t mac_second[16], const uint8_t* src, uint8_t* dst,
                                 size_t count, bool encrypt, uint8_t tag[16]) {
  __m128i ek[Nr + 1], mk[Nr + 1];
  LoadKeys<Nr>(erk, ek);
  LoadKeys<Nr>(mrk, mk);
  const __m128i base = PrefixBlock(ctr_prefix);
  // Encrypting reads ciphertext back from dst, whose block s - 2 was stored two steps earlier;
  // decrypting reads src, which must still hold ciphertext then, hence disjoint buffers.
  const uint8_t* cipher = encrypt ? dst : src;
  __m128i m = LoadU(mac_first);
  const size_t steps = count + 2;
  for (size_t s = 0; s < steps; ++s) {
    if (s == 1) {
      m = _mm_xor_si128(m, LoadU(mac_second));
    } else if (s >= 2) {
      m = _mm_xor_si128(m, LoadU(cipher + 16 * (s - 2)));
    }
    if (s < count) {
      __m128i c = Counter(base, static_cast<uint32_t>(s));
      MacAndCtr<Nr>(mk, ek, m, c);
      StoreU(dst + 16 * s, _mm_xor_si128(c, LoadU(src + 16 * s)));
    } else {
      __m128i b[1] = {m};
      EncryptLanes<Nr, 1>(mk, b);
      m = b[0];
    }
  }
  StoreU(tag, m);
}

// CtrWithCbcMac on W jobs of the same length at once. One serial MAC chain
// waits out the latency of every round; W chains and their W counter blocks
// give the processor 2W independent blocks per round, enough to keep the AES
// unit issuing every cycle.
template <int Nr, int W>
IMGSYNC_AESNI void CtrWithCbcMacLanes(const uint8_t* erk, const uint8_t* mrk,
                                      const AESCtrMacJob* jobs, size_t count, bool encrypt) {
  __m128i ek[Nr + 1], mk[Nr + 1];
  LoadKeys<Nr>(erk, ek);
  LoadKeys<Nr>(mrk, mk);
  __m128i base[W], m[W];
  const uint8_t* cipher[W];
#pragma GCC unroll 4
  for (int j = 0; j < W; ++j) {
    base[j] = PrefixBlock(jobs[j].ctr_prefix);
    m[j] = LoadU(jobs[j].mac_first);
    cipher[j] = encrypt ? jobs[j].dst : jobs[j].src;
  }
  const size_t steps = count + 2;
  for (size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 4
    for (int j = 0; j < W; ++j) {
      if (s == 1) {
        m[j] = _mm_xor_si128(m[j], LoadU(jobs[j].mac_second));
      } else if (s >= 2) {
        m[j] = _mm_xor_si128(m[j], LoadU(cipher[j] + 16 * (s - 2)));
      }
    }
    if (s < count) {
      __m128i c[W];
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j) {
        // Round 0 of the counter block is folded in beside the MAC whitening, so every round below
        // has 2W independent encryptions.
        c[j] = _mm_xor_si128(Counter(base[j], static_cast<uint32_t>(s)), ek[0]);
        m[j] = _mm_xor_si128(m[j], mk[0]);
      }
#pragma GCC unroll 14
      for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < W; ++j) {
          m[j] = _mm_aesenc_si128(m[j], mk[r]);
          c[j] = _mm_aesenc_si128(c[j], ek[r]);
        }
      }
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j) {
        m[j] = _mm_aesenclast_si128(m[j], mk[Nr]);
        c[j] = _mm_aesenclast_si128(c[j], ek[Nr]);
        StoreU(jobs[j].dst + 16 * s, _mm_xor_si128(c[j], LoadU(jobs[j].src + 16 * s)));
      }
    } else {
      // Tail steps: the W MAC chains alone, still in lockstep.
      EncryptLanes<Nr, W>(mk, m);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < W; ++j) StoreU(jobs[j].tag, m[j]);
}

// One job takes the single-chain routine; any lane count above three takes four.
template <int Nr>
void CtrWithCbcMacLanesOf(const uint8_t* erk, const uint8_t* mrk, const AESCtrMacJob* jobs,
                          size_t lanes, size_t count, bool encrypt) {
  switch (lanes) {
    case 1:
      return CtrWithCbcMac<Nr>(erk, mrk, jobs[0].ctr_prefix, jobs[0].mac_first, jobs[0].mac_second,
                               jobs[0].src, jobs[0].dst, count, encrypt, jobs[0].tag);
    case 2:
      return CtrWithCbcMacLanes<Nr, 2>(erk, mrk, jobs, count, encrypt);
    case 3:
      return CtrWithCbcMacLanes<Nr, 3>(erk, mrk, jobs, count, encrypt);
    default:
      return CtrWithCbcMacLanes<Nr, 4>(erk, mrk, jobs, count, encrypt);
  }
}

}  // namespace

// __builtin_cpu_init fills the data __builtin_cpu_supports reads, so the check holds even before
// static constructors run; both features are required because the IMGSYNC_AESNI functions may use
// both.
bool CpuHasAESNI() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

// AES has 10, 12 or 14 rounds for 128-, 192- and 256-bit keys; a compile-time Nr lets the round
// loops unroll. Any value other than 10 or 12 takes the 14-round path, as in the dispatchers
// below.
void NIEncryptBlocks(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t count) {
  switch (rounds) {
    case 10:
      return EcbBlocks<10, true>(rk, in, out, count);
    case 12:
      return EcbBlocks<12, true>(rk, in, out, count);
    default:
      return EcbBlocks<14, true>(rk, in, out, count);
  }
}

void NIDecryptBlocks(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t count) {
  switch (rounds) {
    case 10:
      return EcbBlocks<10, false>(rk, in, out, count);
    case 12:
      return EcbBlocks<12, false>(rk, in, out, count);
    default:
      return EcbBlocks<14, false>(rk, in, out, count);
  }
}

void NICtrXor(const uint8_t* rk, int rounds, const uint8_t prefix[12], uint32_t first,
              const uint8_t* src, uint8_t* dst, size_t count) {
  switch (rounds) {
    case 10:
      return CtrXor<10>(rk, prefix, first, src, dst, count);
    case 12:
      return CtrXor<12>(rk, prefix, first, src, dst, count);
    default:
      return CtrXor<14>(rk, prefix, first, src, dst, count);
  }
}

void NICtrWithCbcMac(const uint8_t* erk, const uint8_t* mrk, int rounds,
                     const uint8_t ctr_prefix[12], const uint8_t mac_first[16],
                     const uint8_t mac_second[16], const uint8_t* src, uint8_t* dst, size_t count,
                     bool encrypt, uint8_t tag[16]) {
  switch (rounds) {
    case 10:
      return CtrWithCbcMac<10>(erk, mrk, ctr_prefix, mac_first, mac_second, src, dst, count,
                               encrypt, tag);
    case 12:
      return CtrWithCbcMac<12>(erk, mrk, ctr_prefix, mac_first, mac_second, src, dst, count,
                               encrypt, tag);
    default:
      return CtrWithCbcMac<14>(erk, mrk, ctr_prefix, mac_first, mac_second, src, dst, count,
                               encrypt, tag);
  }
}

void NICtrWithCbcMacLanes(const uint8_t* erk, const uint8_t* mrk, int rounds,
                          const AESCtrMacJob* jobs, size_t lanes, size_t count, bool encrypt) {
  // Fails the build if kAESBatchLanes changes without CtrWithCbcMacLanesOf covering the new width.
  static_assert(kAESBatchLanes == 4, "CtrWithCbcMacLanesOf covers 1 to 4");
  switch (rounds) {
    case 10:
      return CtrWithCbcMacLanesOf<10>(erk, mrk, jobs, lanes, count, encrypt);
    case 12:
      return CtrWithCbcMacLanesOf<12>(erk, mrk, jobs, lanes, count, encrypt);
    default:
      return CtrWithCbcMacLanesOf<14>(erk, mrk, jobs, lanes, count, encrypt);
  }
}

}  // namespace imgsync::crypto::internal
