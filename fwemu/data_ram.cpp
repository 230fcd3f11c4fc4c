// RAM that holds no code, as the emulator's own memory.
//
// The CPU library checks every store to its RAM for writes into translated
// code (a costly search in the version we use, made for every store because
// its tracking of written pages does nothing). Past the image's executable
// RAM segments (rounded up to the library's page) there is no code to
// protect, so that RAM is a buffer here, which the core reads and writes
// through callbacks. Instructions fetched from there fault.
#include <string.h>
#include <unicorn/unicorn.h>

#include "chip_map.h"
#include "emulator.h"

namespace fwemu {

int Emulator::mapRam() {
    dataRamBase_ = chip::RAM_END;
    if (!config_.blockModel)
        return uc_mem_map(uc_, chip::RAM_BASE, chip::RAM_SIZE, UC_PROT_ALL);
    uint32_t page = 0;
    uc_err err = uc_ctl_get_page_size(uc_, &page);
    if (err != UC_ERR_OK)
        return err;
    const uint32_t base = (image_.ramCodeEnd() + page - 1) & ~(page - 1);
    if (base >= chip::RAM_END)
        return uc_mem_map(uc_, chip::RAM_BASE, chip::RAM_SIZE, UC_PROT_ALL);
    if (base > chip::RAM_BASE && (err = uc_mem_map(uc_, chip::RAM_BASE, base - chip::RAM_BASE, UC_PROT_ALL)) != UC_ERR_OK)
        return err;
    dataRam_.assign(chip::RAM_END - base, 0);
    err = uc_mmio_map(
        uc_, base, chip::RAM_END - base,
        [](uc_engine*, uint64_t off, unsigned size, void* u) -> uint64_t {
            uint32_t v = 0;
            memcpy(&v, static_cast<Emulator*>(u)->dataRam_.data() + off, size);
            return v;
        },
        this,
        [](uc_engine*, uint64_t off, unsigned size, uint64_t value, void* u) {
            const uint32_t v = static_cast<uint32_t>(value);
            memcpy(static_cast<Emulator*>(u)->dataRam_.data() + off, &v, size);
        },
        this);
    if (err == UC_ERR_OK)
        dataRamBase_ = base;
    return err;
}

}  // namespace fwemu
