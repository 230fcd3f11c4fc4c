// The LCD bus in the browser: each bus write goes straight to the panel model,
// whose memory the page draws on its canvas.
#pragma once

#include <stdint.h>

#include "panel/panel.h"

namespace web {
extern Panel panel;
}

namespace lcd {

inline void selectRegister(uint16_t reg) { web::panel.select(reg); }

inline void writeData(uint16_t word) { web::panel.data(word); }

inline void writeRun(const int32_t* words, int32_t n) { web::panel.dataRun(words, n); }

inline void repeatData(uint16_t word, uint32_t n) { web::panel.pulses(word, n); }

}  // namespace lcd
