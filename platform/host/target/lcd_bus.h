// The LCD bus on the desktop: each bus write goes straight to the panel model.
#pragma once

#include <stdint.h>

#include "panel/panel.h"

namespace host {
extern Panel panel;
}

namespace lcd {

inline void selectRegister(uint16_t reg) { host::panel.select(reg); }

inline void writeData(uint16_t word) { host::panel.data(word); }

inline void writeRun(const int32_t* words, int32_t n) { host::panel.dataRun(words, n); }

inline void repeatData(uint16_t word, uint32_t n) { host::panel.pulses(word, n); }

}  // namespace lcd
