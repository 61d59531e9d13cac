// Entry points of the AES-instruction engine (aes_ni.cc). Only aes.cc calls
// them, and only after AESNIAvailable() said yes. Round keys are those of
// TADBlockAESCryptor::round_keys().
#ifndef IMGSYNC_CRYPTO_AES_INTERNAL_H_
#define IMGSYNC_CRYPTO_AES_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

namespace imgsync::crypto::internal {

bool CpuHasAESNI();

void NIEncryptBlocks(const uint8_t* round_keys, int rounds, const uint8_t* in, uint8_t* out,
                     size_t count);
void NIDecryptBlocks(const uint8_t* round_keys, int rounds, const uint8_t* in, uint8_t* out,
                     size_t count);
void NICtrXor(const uint8_t* round_keys, int rounds, const uint8_t prefix[12],
              uint32_t first_counter, const uint8_t* src, uint8_t* dst, size_t count);
void NICtrWithCbcMac(const uint8_t* enc_keys, const uint8_t* mac_keys, int rounds,
                     const uint8_t ctr_prefix[12], const uint8_t mac_first[16],
                     const uint8_t mac_second[16], const uint8_t* src, uint8_t* dst, size_t count,
                     bool encrypt, uint8_t tag[16]);

// jobs[0 .. lanes) interleaved, 1 <= lanes <= kAESBatchLanes.
void NICtrWithCbcMacLanes(const uint8_t* enc_keys, const uint8_t* mac_keys, int rounds,
                          const AESCtrMacJob* jobs, size_t lanes, size_t count, bool encrypt);

}  // namespace imgsync::crypto::internal

#endif  // IMGSYNC_CRYPTO_AES_INTERNAL_H_
