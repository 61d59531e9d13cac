// Heap allocations made so far by this test program (global operator new
// calls).
#ifndef IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_
#define IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_

namespace imgsync::testing {
long AllocationCount();
}  // namespace imgsync::testing

#endif  // IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_
