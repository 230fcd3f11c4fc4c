# Cross-compiling for the device (Cortex-M0+, Thumb only) with Debian's
# gcc-arm-none-eabi. The top-level CMakeLists.txt sees CMAKE_SYSTEM_NAME
# Generic and builds the device target.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the device")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the device")

# No operating system to run a test program on: checks compile and archive only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(GLOBE_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb -masm-syntax-unified")
set(CMAKE_C_FLAGS_INIT "${GLOBE_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${GLOBE_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${GLOBE_CPU_FLAGS}")
# No start files (our own reset handler and vector table); newlib-nano only for
# what the compiler itself calls (memcpy, memset); no system calls, so nothing
# can pull in the C library's heap: a reference to _sbrk fails the link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${GLOBE_CPU_FLAGS} -nostartfiles --specs=nano.specs -Wl,--gc-sections")

# -O2, not CMake's -O3 default: the unrolled copies cost flash and RAM code
# space for no gain outside the per-pixel loops. -g: debug information for
# GDB, in the ELF file only (the code and the flash image are the same).
set(CMAKE_C_FLAGS_RELEASE "-O2 -g -DNDEBUG" CACHE STRING "C flags for a device release build" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g -DNDEBUG" CACHE STRING "C++ flags for a device release build" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
