#include "support/heap.h"

#include <cstdint>
#include <cstdlib> // before the test for glibc, which its headers define
#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

void tune_heap()
{
#if defined(__GLIBC__)
    // Blocks from 32 MB on are still mapped and given back whole.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // The heap grows 256 MB at a time, virtual until touched, and gives back nothing below that.
    constexpr std::uintptr_t pad = std::uintptr_t(256) << 20;
    mallopt(M_TOP_PAD, int(pad));
    mallopt(M_TRIM_THRESHOLD, int(2 * pad));
#if defined(MADV_HUGEPAGE)
    // A block larger than any free one makes the heap grow now by it and the pad; the span from
    // it to the heap's end is then asked to take large pages. Where the heap is not one piece
    // ending at the break (glibc fell back to mapping it), nothing is asked.
    constexpr std::uintptr_t large_page = std::uintptr_t(2) << 20;
    void *const probe = std::malloc(16 << 20);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t begin = (at + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(large_page - 1);
    std::free(probe);
    if (at && begin < end && end - begin <= 2 * pad)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
#endif
}
