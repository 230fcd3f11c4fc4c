// The LCD bus of the targets that draw into the panel model (the desktop and
// the browser): each bus write goes straight to the panel model, whose memory
// the front end shows.
#pragma once

#include <stdint.h>

#include "panel/panel.h"

namespace modelled {
extern Panel panel;
}

namespace lcd {

inline void selectRegister(uint16_t reg) { modelled::panel.select(reg); }

inline void writeData(uint16_t word) { modelled::panel.data(word); }

inline void writeRun(const int32_t* words, int32_t n) { modelled::panel.dataRun(words, n); }

inline void repeatData(uint16_t word, uint32_t n) { modelled::panel.pulses(word, n); }

}  // namespace lcd
