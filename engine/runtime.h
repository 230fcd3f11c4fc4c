// The runtime's heap, its checked integer array and its error reports.
//
// Objects come from a fixed arena and are never freed; the demo allocates its
// state and its row buffer at start-up and nothing after that. The reports go
// to the serial port and never stop the program.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

namespace runtime {

constexpr size_t HEAP_BYTES = 2048;

// 8-byte aligned storage from the arena, zeroed; nullptr once it is full.
void* allocate(size_t bytes);
size_t heapInUse();
// Empties the arena, as at power-on (the host's restart of the device).
void resetHeap();
// The arena itself and a new extent of it in use, for putting a saved state
// back (the desktop's).
uint8_t* heapArena();
void setHeapInUse(size_t bytes);

template <class T, class... Args>
T* make(Args&&... args) {
    void* p = allocate(sizeof(T));
    return p ? new (p) T(static_cast<Args&&>(args)...) : nullptr;
}

void reportNullPointer();   // "Null pointer exception\n"
void reportOutOfBounds();   // "Array access out of bounds\n"

}  // namespace runtime

// An array of signed 32-bit integers that knows its length.
class IntArray {
public:
    // A new array with every entry 0, or nullptr when the heap has no room.
    static IntArray* make(int32_t length);

    int32_t length() const { return length_; }
    // Unchecked access, for loops whose bounds are the array's own.
    int32_t* data() { return data_; }
    const int32_t* data() const { return data_; }

    // Checked store: an index the array lacks is reported and nothing is stored.
    void set(int32_t i, int32_t v) {
        if (static_cast<uint32_t>(i) < static_cast<uint32_t>(length_))
            data_[i] = v;
        else
            runtime::reportOutOfBounds();
    }
    // Checked load: an index the array lacks is reported and reads as 0.
    int32_t get(int32_t i) const {
        if (static_cast<uint32_t>(i) < static_cast<uint32_t>(length_))
            return data_[i];
        runtime::reportOutOfBounds();
        return 0;
    }

private:
    friend class EngineSnapshot;  // the desktop's saved states
    IntArray(int32_t length, int32_t* data) : length_(length), data_(data) {}
    int32_t length_;
    int32_t* data_;
};
