// The page's embedded image carries its function names demangled already
// (pack_image/ does it at build time), so the module needs no demangler:
// this one, which the linker takes instead of the runtime's, hands every
// name back as not mangled, and the callers show it as it is.
#include <cxxabi.h>
#include <stddef.h>

namespace __cxxabiv1 {

extern "C" char* __cxa_demangle(const char*, char*, size_t*, int* status) {
    if (status)
        *status = -2;
    return nullptr;
}

}  // namespace __cxxabiv1
