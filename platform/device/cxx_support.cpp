// What compiled C++ expects of its runtime, on a device whose objects are
// never freed and whose program never exits.
#include <stddef.h>

// The virtual destructors' deleting variants name these; nothing is ever
// deleted (the runtime's heap does not free), so they do nothing, and no heap
// of the C library gets linked in through them.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
void operator delete[](void*) noexcept {}
void operator delete[](void*, size_t) noexcept {}

extern "C" {

// A call of a pure virtual function: a fault of the program; stop here.
void __cxa_pure_virtual() {
    for (;;) {
    }
}

// Static objects with destructors register them; the program never exits,
// so they are never run.
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }
void* __dso_handle = nullptr;

}
