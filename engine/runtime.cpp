#include "engine/runtime.h"

#include "engine/serial.h"

// Under AddressSanitizer the arena past the part in use is marked
// unaddressable, so that a reach past the last object (a row buffer placed
// wrongly, say) is caught where it happens.
#if defined(__SANITIZE_ADDRESS__)
#define GLOBE_HEAP_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLOBE_HEAP_POISON 1
#endif
#endif
#ifdef GLOBE_HEAP_POISON
// AddressSanitizer's own interface (what its header declares).
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace runtime {
namespace {

alignas(8) uint8_t heap[HEAP_BYTES];
size_t heapTop = 0;

void markInUse() {
#ifdef GLOBE_HEAP_POISON
    __asan_unpoison_memory_region(heap, heapTop);
    __asan_poison_memory_region(heap + heapTop, HEAP_BYTES - heapTop);
#endif
}

}  // namespace

void* allocate(size_t bytes) {
    const size_t size = (bytes + 7u) & ~static_cast<size_t>(7u);
    if (size < bytes || size > HEAP_BYTES - heapTop)
        return nullptr;
    uint8_t* p = heap + heapTop;
    heapTop += size;
    markInUse();
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
    return p;
}

size_t heapInUse() { return heapTop; }

void resetHeap() {
    heapTop = 0;
    markInUse();
}

uint8_t* heapArena() { return heap; }

void setHeapInUse(size_t bytes) {
    heapTop = bytes <= HEAP_BYTES ? bytes : HEAP_BYTES;
    markInUse();
}

void reportNullPointer() { serial::write("Null pointer exception\n"); }

void reportOutOfBounds() { serial::write("Array access out of bounds\n"); }

}  // namespace runtime

IntArray* IntArray::make(int32_t length) {
    if (length < 0)
        length = 0;
    void* mem = runtime::allocate(sizeof(IntArray) + static_cast<size_t>(length) * sizeof(int32_t));
    if (!mem)
        return nullptr;
    int32_t* data = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(mem) + sizeof(IntArray));
    return new (mem) IntArray(length, data);
}
