// The firmware image the page runs, packed at build time from the firmware's
// ELF file (pack_image/), since the page has no ELF reader.
#pragma once

namespace page {

extern const unsigned char packedFirmware[];
extern const unsigned long packedFirmwareSize;

}  // namespace page
