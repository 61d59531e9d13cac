// Heap allocations made so far by this test program (global operator new
// calls).
#ifndef IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_
#define IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_

namespace imgsync::test_support {
long AllocationCount();
}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_CRYPTO_ALLOCATION_COUNTER_H_
