/*
 * Backs global new and delete with malloc and free; frees are not subtracted from the byte total.
 */
#include "tests/morlix/emulator/state/counted_new.h"

#include <cstdlib>
#include <new>

namespace morlix::test {

std::atomic<bool> counting{false};
std::atomic<std::size_t> bytesAsked{0};

}  // namespace morlix::test

void* operator new(std::size_t size) {
    if (morlix::test::counting.load(std::memory_order_relaxed)) {
        morlix::test::bytesAsked.fetch_add(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would end in bad_alloc, so size 0 asks for 1 byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
