#include "support/heap.h"

#include <cstdint>
#include <cstdlib> // before the test for glibc, which its headers define
#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

void tune_heap()
{
#if defined(__GLIBC__)
    // Blocks from 32 MB on are still mapped and given back whole.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // What the heap reserves in one piece: virtual until touched. Free space at its end up to
    // twice that is kept, so the piece stays whole.
    constexpr std::uintptr_t reserve = std::uintptr_t(128) << 20;
    mallopt(M_TRIM_THRESHOLD, int(2 * reserve));
#if defined(MADV_HUGEPAGE)
    // Only where address space is not rationed: the reservation would take from it.
    struct rlimit address_space;
    if (getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur != RLIM_INFINITY)
        return;
    // A block larger than any free one makes the heap grow now by it and the reservation; the
    // span from it to the heap's end is then asked to take large pages. Later growth is as
    // usual, a little at a time, so a heap that cannot grow by much still grows. Where the heap
    // is not one piece ending at the break (glibc fell back to mapping it), nothing is asked.
    constexpr std::uintptr_t large_page = std::uintptr_t(2) << 20;
    mallopt(M_TOP_PAD, int(reserve));
    void *const probe = std::malloc(16 << 20);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t begin = (at + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(large_page - 1);
    std::free(probe);
    mallopt(M_TOP_PAD, 128 * 1024); // glibc's own
    if (at && begin < end && end - begin <= 2 * reserve)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
#endif
}
