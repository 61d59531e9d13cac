/*
 * Implements AES-128/192/256 block encryption and decryption, plus counter-mode keystream XOR and
 * a combined counter mode with CBC-MAC over the ciphertext. Two engines are used: a table engine
 * whose S-boxes and round tables are built at compile time, and the AES-NI routines from
 * aes_internal.h. SetKey expands the key once per cryptor and, at that moment, picks the engine
 * from the process-wide implementation choice and the CPU check. Every later block, CTR and MAC
 * call then follows that choice. Round keys and keystream scratch are zeroed when no longer
 * needed.
 */
#include "crypto/aes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include "base/secret_string.h"
#include "crypto/aes_internal.h"

namespace imgsync::crypto {
namespace {

using base::Xor16;

// Load32 copies bytes in native order, so byte 0 of a column lands in the low byte of the word;
// the table layout and the shift amounts below depend on that.
static_assert(std::endian::native == std::endian::little,
              "the table engine reads column words little-endian");

// Multiplies by x in AES's GF(2^8), reducing by the field polynomial when the top bit falls out.
constexpr uint8_t XTime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

// Shift-and-add multiplication built on XTime, usable in constant expressions; for example GMul(s,
// 3) equals s ^ XTime(s).
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int s) {
  return static_cast<uint8_t>((x << s) | (x >> (8 - s)));
}

// Each direction has one table of 256 entries of 8 bytes: the four MixColumns
// multiples of the substituted byte, twice, so that the 32-bit word at byte
// offset 0, 3, 2 or 1 is the column contribution of a byte coming from row 0,
// 1, 2 or 3. Forward entry: 2s s s 3s 2s s s 3s (byte 1 is S[x] for the last
// round). Inverse entry: 14s 9s 13s 11s 14s 9s 13s S^-1[x] (byte 7 serves the
// last round; the word reads never reach it).
struct Tables {
  uint8_t sbox[256] = {};
  uint8_t inv_sbox[256] = {};
  alignas(64) uint8_t fwd[256 * 8] = {};
  alignas(64) uint8_t inv[256 * 8] = {};
};

// Runs entirely at compile time, so kTables is fixed data and needs no run-time initialisation.
constexpr Tables MakeTables() {
  Tables t;
  // Walk the multiplicative group with generator 3 and its inverse to get x^-1
  // for every x, then apply the affine map.
  uint8_t p = 1, q = 1;
  // p steps through all 255 nonzero elements and returns to 1 only after the last one, while q
  // tracks p's inverse; 0 has no inverse and gets its S-box value below.
  do {
    p = static_cast<uint8_t>(p ^ XTime(p));  // p *= 3
    q ^= static_cast<uint8_t>(q << 1);       // q /= 3
    q ^= static_cast<uint8_t>(q << 2);
    q ^= static_cast<uint8_t>(q << 4);
    if (q & 0x80) q ^= 0x09;
    uint8_t s = q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4);
    t.sbox[p] = s ^ 0x63;
  } while (p != 1);
  t.sbox[0] = 0x63;
  // Inverting the finished S-box is valid because it is a permutation of all 256 byte values.
  for (int x = 0; x < 256; ++x) t.inv_sbox[t.sbox[x]] = static_cast<uint8_t>(x);
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.sbox[x];
    uint8_t f[4] = {GMul(s, 2), s, s, GMul(s, 3)};
    uint8_t v = t.inv_sbox[x];
    uint8_t i[4] = {GMul(v, 14), GMul(v, 9), GMul(v, 13), GMul(v, 11)};
    for (int k = 0; k < 8; ++k) {
      t.fwd[x * 8 + k] = f[k % 4];
      t.inv[x * 8 + k] = i[k % 4];
    }
    // Overwrites the duplicated 11s, which no column read reaches because Col reads at most
    // offsets 3 to 6.
    t.inv[x * 8 + 7] = v;
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Read only inside SetKey, so changing it affects cryptors keyed afterwards and leaves existing
// ones on their engine.
std::atomic<int> g_implementation{static_cast<int>(AESImplementation::kAuto)};

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Column word of the table entry for byte x, read at byte offset off.
inline uint32_t Col(const uint8_t* table, uint32_t x, int off) {
  return Load32(table + x * 8 + off);
}

// The state holds four column words, bytes 0 to 15 in column order; rk must hold nr + 1 round keys
// of 16 bytes each.
void TableEncrypt(const uint8_t* rk, int nr, const uint8_t* in, uint8_t* out) {
  const uint8_t* f = kTables.fwd;
  uint32_t s0 = Load32(in) ^ Load32(rk), s1 = Load32(in + 4) ^ Load32(rk + 4);
  uint32_t s2 = Load32(in + 8) ^ Load32(rk + 8), s3 = Load32(in + 12) ^ Load32(rk + 12);
  // Runs nr - 1 full rounds, for example 9 for a 128-bit key, and the last round below skips
  // MixColumns.
  for (int r = 1; r < nr; ++r) {
    rk += 16;
    // ShiftRows is done by taking row r of output column c from input column c + r; e.g. t0 uses
    // s0's row 0, s1's row 1, s2's row 2 and s3's row 3.
    uint32_t t0 = Col(f, s0 & 0xff, 0) ^ Col(f, (s1 >> 8) & 0xff, 3) ^
                  Col(f, (s2 >> 16) & 0xff, 2) ^ Col(f, s3 >> 24, 1) ^ Load32(rk);
    uint32_t t1 = Col(f, s1 & 0xff, 0) ^ Col(f, (s2 >> 8) & 0xff, 3) ^
                  Col(f, (s3 >> 16) & 0xff, 2) ^ Col(f, s0 >> 24, 1) ^ Load32(rk + 4);
    uint32_t t2 = Col(f, s2 & 0xff, 0) ^ Col(f, (s3 >> 8) & 0xff, 3) ^
                  Col(f, (s0 >> 16) & 0xff, 2) ^ Col(f, s1 >> 24, 1) ^ Load32(rk + 8);
    uint32_t t3 = Col(f, s3 & 0xff, 0) ^ Col(f, (s0 >> 8) & 0xff, 3) ^
                  Col(f, (s1 >> 16) & 0xff, 2) ^ Col(f, s2 >> 24, 1) ^ Load32(rk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 16;
  auto sb = [f](uint32_t x) { return static_cast<uint32_t>(f[x * 8 + 1]); };
  uint32_t o0 =
      sb(s0 & 0xff) | sb((s1 >> 8) & 0xff) << 8 | sb((s2 >> 16) & 0xff) << 16 | sb(s3 >> 24) << 24;
  uint32_t o1 =
      sb(s1 & 0xff) | sb((s2 >> 8) & 0xff) << 8 | sb((s3 >> 16) & 0xff) << 16 | sb(s0 >> 24) << 24;
  uint32_t o2 =
      sb(s2 & 0xff) | sb((s3 >> 8) & 0xff) << 8 | sb((s0 >> 16) & 0xff) << 16 | sb(s1 >> 24) << 24;
  uint32_t o3 =
      sb(s3 & 0xff) | sb((s0 >> 8) & 0xff) << 8 | sb((s1 >> 16) & 0xff) << 16 | sb(s2 >> 24) << 24;
  Store32(out, o0 ^ Load32(rk));
  Store32(out + 4, o1 ^ Load32(rk + 4));
  Store32(out + 8, o2 ^ Load32(rk + 8));
  Store32(out + 12, o3 ^ Load32(rk + 12));
}

// Equivalent inverse cipher: InvShiftRows takes row r of output column c from
// input column c - r.
void TableDecrypt(const uint8_t* rk, int nr, const uint8_t* in, uint8_t* out) {
  // Expects the round keys in the order and form SetKey builds when for_encryption is false.
  const uint8_t* v = kTables.inv;
  uint32_t s0 = Load32(in) ^ Load32(rk), s1 = Load32(in + 4) ^ Load32(rk + 4);
  uint32_t s2 = Load32(in + 8) ^ Load32(rk + 8), s3 = Load32(in + 12) ^ Load32(rk + 12);
  for (int r = 1; r < nr; ++r) {
    rk += 16;
    uint32_t t0 = Col(v, s0 & 0xff, 0) ^ Col(v, (s3 >> 8) & 0xff, 3) ^
                  Col(v, (s2 >> 16) & 0xff, 2) ^ Col(v, s1 >> 24, 1) ^ Load32(rk);
    uint32_t t1 = Col(v, s1 & 0xff, 0) ^ Col(v, (s0 >> 8) & 0xff, 3) ^
                  Col(v, (s3 >> 16) & 0xff, 2) ^ Col(v, s2 >> 24, 1) ^ Load32(rk + 4);
    uint32_t t2 = Col(v, s2 & 0xff, 0) ^ Col(v, (s1 >> 8) & 0xff, 3) ^
                  Col(v, (s0 >> 16) & 0xff, 2) ^ Col(v, s3 >> 24, 1) ^ Load32(rk + 8);
    uint32_t t3 = Col(v, s3 & 0xff, 0) ^ Col(v, (s2 >> 8) & 0xff, 3) ^
                  Col(v, (s1 >> 16) & 0xff, 2) ^ Col(v, s0 >> 24, 1) ^ Load32(rk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 16;
  auto isb = [v](uint32_t x) { return static_cast<uint32_t>(v[x * 8 + 7]); };
  uint32_t o0 = isb(s0 & 0xff) | isb((s3 >> 8) & 0xff) << 8 | isb((s2 >> 16) & 0xff) << 16 |
                isb(s1 >> 24) << 24;
  uint32_t o1 = isb(s1 & 0xff) | isb((s0 >> 8) & 0xff) << 8 | isb((s3 >> 16) & 0xff) << 16 |
                isb(s2 >> 24) << 24;
  uint32_t o2 = isb(s2 & 0xff) | isb((s1 >> 8) & 0xff) << 8 | isb((s0 >> 16) & 0xff) << 16 |
                isb(s3 >> 24) << 24;
  uint32_t o3 = isb(s3 & 0xff) | isb((s2 >> 8) & 0xff) << 8 | isb((s1 >> 16) & 0xff) << 16 |
                isb(s0 >> 24) << 24;
  Store32(out, o0 ^ Load32(rk));
  Store32(out + 4, o1 ^ Load32(rk + 4));
  Store32(out + 8, o2 ^ Load32(rk + 8));
  Store32(out + 12, o3 ^ Load32(rk + 12));
}

// InvMixColumns of one 16-byte round key, in place.
void InvMixColumns(uint8_t* b) {
  // Applied only to the inner round keys, so the decryption rounds can apply the key after the
  // table lookup, as encryption does.
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = b + 4 * c;
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = GMul(a0, 14) ^ GMul(a1, 11) ^ GMul(a2, 13) ^ GMul(a3, 9);
    col[1] = GMul(a0, 9) ^ GMul(a1, 14) ^ GMul(a2, 11) ^ GMul(a3, 13);
    col[2] = GMul(a0, 13) ^ GMul(a1, 9) ^ GMul(a2, 14) ^ GMul(a3, 11);
    col[3] = GMul(a0, 11) ^ GMul(a1, 13) ^ GMul(a2, 9) ^ GMul(a3, 14);
  }
}

// The counter goes in big-endian after the 12-byte prefix; counter 0x01020304 fills bytes 12 to 15
// with 01 02 03 04.
inline void CounterBlock(const uint8_t prefix[12], uint32_t counter, uint8_t* block) {
  std::memcpy(block, prefix, 12);
  block[12] = static_cast<uint8_t>(counter >> 24);
  block[13] = static_cast<uint8_t>(counter >> 16);
  block[14] = static_cast<uint8_t>(counter >> 8);
  block[15] = static_cast<uint8_t>(counter);
}

}  // namespace

bool AESNIAvailable() {
  // The CPU is queried once; C++ guarantees that the static is initialised only once even if
  // several threads call this.
  static const bool available = internal::CpuHasAESNI();
  return available;
}

AESImplementation SetAESImplementation(AESImplementation impl) {
  // Returns the previous choice, so a caller can put it back.
  return static_cast<AESImplementation>(g_implementation.exchange(static_cast<int>(impl)));
}

TADBlockAESCryptor::~TADBlockAESCryptor() { base::SecureZero(round_keys_, sizeof(round_keys_)); }

bool TADBlockAESCryptor::SetKey(const uint8_t* key, int key_bits, bool for_encryption) {
  // Clears the old key first, so a rejected key size leaves the cryptor unkeyed instead of still
  // holding its previous key.
  base::SecureZero(round_keys_, sizeof(round_keys_));
  key_set_ = false;
  rounds_ = 0;
  if (key_bits != 128 && key_bits != 192 && key_bits != 256) return false;

  const int nk = key_bits / 32;
  // A 256-bit key gives nk 8, nr 14 and 60 words, which fills w's 240 bytes exactly; a 128-bit key
  // uses 44 words.
  const int nr = nk + 6;
  const int total_words = 4 * (nr + 1);
  uint8_t w[60 * 4];
  std::memcpy(w, key, static_cast<size_t>(nk) * 4);
  uint8_t rcon = 0x01;
  for (int i = nk; i < total_words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    // Every nk-th word gets RotWord, SubWord and the round constant; only 256-bit keys (nk 8) add
    // a SubWord at i % 8 == 4.
    if (i % nk == 0) {
      uint8_t t0 = t[0];
      t[0] = kTables.sbox[t[1]] ^ rcon;
      t[1] = kTables.sbox[t[2]];
      t[2] = kTables.sbox[t[3]];
      t[3] = kTables.sbox[t0];
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t& b : t) b = kTables.sbox[b];
    }
    for (int k = 0; k < 4; ++k) w[4 * i + k] = w[4 * (i - nk) + k] ^ t[k];
  }
  if (for_encryption) {
    std::memcpy(round_keys_, w, static_cast<size_t>(total_words) * 4);
  } else {
    // Decryption keys are stored last-first; the first and last keys skip InvMixColumns because
    // they are applied outside the table rounds.
    for (int r = 0; r <= nr; ++r) {
      uint8_t* dst = round_keys_ + 16 * r;
      std::memcpy(dst, w + 16 * (nr - r), 16);
      if (r != 0 && r != nr) InvMixColumns(dst);
    }
  }
  base::SecureZero(w, sizeof(w));

  rounds_ = nr;
  for_encryption_ = for_encryption;
  auto choice = static_cast<AESImplementation>(g_implementation.load());
  // The table engine is used when it is forced or when the CPU lacks AES-NI; kAuto and any other
  // choice take AES-NI when present.
  use_aesni_ = choice != AESImplementation::kTable && AESNIAvailable();
  key_set_ = true;
  return true;
}

void TADBlockAESCryptor::EncryptBlock(const uint8_t* in, uint8_t* out) const {
  if (use_aesni_) {
    internal::NIEncryptBlocks(round_keys_, rounds_, in, out, 1);
  } else {
    TableEncrypt(round_keys_, rounds_, in, out);
  }
}

void TADBlockAESCryptor::DecryptBlock(const uint8_t* in, uint8_t* out) const {
  if (use_aesni_) {
    internal::NIDecryptBlocks(round_keys_, rounds_, in, out, 1);
  } else {
    TableDecrypt(round_keys_, rounds_, in, out);
  }
}

void TADBlockAESCryptor::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const {
  if (use_aesni_) {
    internal::NIEncryptBlocks(round_keys_, rounds_, in, out, count);
    return;
  }
  // Blocks are independent, so the table path simply loops one block at a time over the same round
  // keys.
  for (size_t i = 0; i < count; ++i) TableEncrypt(round_keys_, rounds_, in + 16 * i, out + 16 * i);
}

void TADBlockAESCryptor::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const {
  if (use_aesni_) {
    internal::NIDecryptBlocks(round_keys_, rounds_, in, out, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) TableDecrypt(round_keys_, rounds_, in + 16 * i, out + 16 * i);
}

void AESCtrXor(const TADBlockAESCryptor& cryptor, const uint8_t prefix[12], uint32_t first_counter,
               const uint8_t* src, uint8_t* dst, size_t count) {
  if (cryptor.uses_aesni()) {
    internal::NICtrXor(cryptor.round_keys(), cryptor.rounds(), prefix, first_counter, src, dst,
                       count);
    return;
  }
  uint8_t block[16];
  for (size_t j = 0; j < count; ++j) {
    // The counter wraps modulo 2^32 through unsigned arithmetic, and the prefix never changes.
    CounterBlock(prefix, first_counter + static_cast<uint32_t>(j), block);
    TableEncrypt(cryptor.round_keys(), cryptor.rounds(), block, block);
    Xor16(src + 16 * j, block, dst + 16 * j);
  }
  base::SecureZero(block, sizeof(block));
}

void AESCtrWithCbcMac(const TADBlockAESCryptor& enc, const TADBlockAESCryptor& mac,
                      const uint8_t ctr_prefix[12], const uint8_t mac_first[16],
                      const uint8_t mac_second[16], const uint8_t* src, uint8_t* dst, size_t count,
                      bool encrypt, uint8_t tag[16]) {
  // The AES-NI routine takes one round count for both key schedules, so mixed key sizes fall back
  // to the portable loop.
  if (enc.uses_aesni() && mac.uses_aesni() && enc.rounds() == mac.rounds()) {
    internal::NICtrWithCbcMac(enc.round_keys(), mac.round_keys(), enc.rounds(), ctr_prefix,
                              mac_first, mac_second, src, dst, count, encrypt, tag);
    return;
  }
  uint8_t m[16], k[16];
  // The MAC chain starts as E(E(mac_first) XOR mac_second), before any data block is absorbed.
  mac.EncryptBlock(mac_first, m);
  Xor16(m, mac_second, m);
  mac.EncryptBlock(m, m);
  for (size_t j = 0; j < count; ++j) {
    // Counters here start at 0 for block 0, unlike AESCtrXor, which takes a first counter.
    CounterBlock(ctr_prefix, static_cast<uint32_t>(j), k);
    enc.EncryptBlock(k, k);
    // On encryption the MAC reads the freshly written output and on decryption the input, so in
    // both directions the tag covers the ciphertext.
    const uint8_t* c = encrypt ? dst + 16 * j : src + 16 * j;
    Xor16(src + 16 * j, k, dst + 16 * j);
    Xor16(m, c, m);
    mac.EncryptBlock(m, m);
  }
  // The tag is the final CBC-MAC state after the last ciphertext block.
  std::memcpy(tag, m, 16);
  base::SecureZero(k, sizeof(k));
}

void AESCtrWithCbcMacBatch(const TADBlockAESCryptor& enc, const TADBlockAESCryptor& mac,
                           const AESCtrMacJob* jobs, size_t job_count, size_t count, bool encrypt) {
  if (enc.uses_aesni() && mac.uses_aesni() && enc.rounds() == mac.rounds()) {
    // Jobs go in groups of kAESBatchLanes, and min hands the last group whatever remains; every
    // job must hold count blocks.
    for (size_t i = 0; i < job_count; i += kAESBatchLanes) {
      const size_t lanes = std::min(kAESBatchLanes, job_count - i);
      internal::NICtrWithCbcMacLanes(enc.round_keys(), mac.round_keys(), enc.rounds(), jobs + i,
                                     lanes, count, encrypt);
    }
    return;
  }
  // Without a shared AES-NI path, each job runs the single-job routine one after another and
  // writes its own tag.
  for (size_t i = 0; i < job_count; ++i) {
    const AESCtrMacJob& job = jobs[i];
    AESCtrWithCbcMac(enc, mac, job.ctr_prefix, job.mac_first, job.mac_second, job.src, job.dst,
                     count, encrypt, job.tag);
  }
}

}  // namespace imgsync::crypto
