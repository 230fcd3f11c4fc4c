// Every peripheral register the emulated chip models, as a register
// description: each block of the memory map (chip_map.h) with its registers'
// offsets, sizes, access, reset values and the fields we document. The
// build writes it out as a CMSIS-SVD file for debuggers (chip-svd), and
// the tests hold the models to it register for register.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fwemu/chip_map.h"

namespace fwemu::chip {

enum class Access : uint8_t { ReadWrite, ReadOnly, WriteOnly };

struct Field {
    const char* name;
    uint8_t lsb, width;
    const char* description;
};

struct Register {
    const char* name;  // with "%s" for an array's index
    uint32_t offset;
    uint8_t bits;  // 8 or 32
    Access access;
    uint32_t resetValue;
    uint32_t resetMask;  // the bits whose reset value is known (0: none, as for a pin's level)
    const char* description;
    // An array: `dim` registers `dimIncrement` bytes apart, the index from
    // `firstIndex` (0: a single register).
    uint16_t dim = 0, dimIncrement = 0, firstIndex = 0;
    // Reading it changes the chip (a flag cleared, a byte taken): the
    // debugger does not read it.
    bool readHasEffect = false;
    std::vector<Field> fields = {};
};

struct Peripheral {
    const char* name;
    uint32_t base, size;
    const char* description;
    std::vector<Register> registers;
};

// The chip's peripherals, in the memory map's order.
const std::vector<Peripheral>& peripherals();

// The description as a CMSIS-SVD file.
std::string svd();

}  // namespace fwemu::chip
