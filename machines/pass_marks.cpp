/*
 * Decides what counts as one pass of an image under the emulator. sliceCyclesOf turns the user's
 * text into whole cycles with exact integer arithmetic, and markPasses writes either a function's
 * address or a slice length into the emulator's configuration. The function is looked up by its
 * name in the file first and by its readable name second. Failures come back as text for the
 * caller to show.
 */
#include "machines/pass_marks.h"

#include <limits>

namespace machines {

const char* const DEMO_PASS_SYMBOL = "_ZN4Game4passEv";

namespace {

// Digits only, into `out`; false when empty or past `limit`.
bool digits(const std::string& s, uint64_t limit, uint64_t& out) {
    // Nineteen digits come to at most 10^19 - 1, which fits 64 bits, so the sum below cannot wrap
    // before the limit is checked.
    if (s.empty() || s.size() > 19)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return out <= limit;
}

// The symbol `name` names: as in the file (mangled), or a function's name
// as C++ shows it, with or without its parameters (Game::pass, Game::pass()).
const fwemu::Symbol* symbolNamed(const fwemu::ElfImage& image, const std::string& name) {
    if (const fwemu::Symbol* s = image.symbol(name))
        return s;
    // Functions are searched before code labels and the first match wins, so a name without
    // parameters picks the first overload listed.
    for (const std::vector<fwemu::Symbol>* list : {&image.functions(), &image.codeLabels()}) {
        for (const fwemu::Symbol& s : *list) {
            const std::string shown = image.shownName(s.name);
            if (shown == name || shown.substr(0, shown.find('(')) == name)
                return image.symbol(s.name) ? image.symbol(s.name) : &s;
        }
    }
    return nullptr;
}

}  // namespace

std::string sliceCyclesOf(const std::string& text, uint64_t& cycles) {
    // As a fraction num / den of milliseconds; cycles = num * CYCLES_PER_MS / den.
    uint64_t num = 0, den = 1;
    const size_t slash = text.find('/'), dot = text.find('.');
    constexpr uint64_t BIG = 1000000000000ull;  // far past any slice, and no overflow below
    bool ok;
    if (slash != std::string::npos) {
        ok = digits(text.substr(0, slash), BIG, num) && digits(text.substr(slash + 1), BIG, den) && den != 0;
    } else if (dot != std::string::npos) {
        const std::string whole = text.substr(0, dot), part = text.substr(dot + 1);
        uint64_t w = 0, p = 0;
        ok = (whole.empty() || digits(whole, BIG, w)) && !part.empty() && part.size() <= 6 && digits(part, BIG, p);
        if (ok) {
            den = 1;
            for (size_t i = 0; i < part.size(); ++i)
                den *= 10;
            // For 16.5, w = 16, p = 5 and den = 10 give num = 165, and 165 * 48000 / 10 = 792000
            // cycles.
            num = w * den + p;
        }
    } else {
        ok = digits(text, BIG, num);
    }
    if (!ok)
        return "'" + text + "' is not a number of milliseconds (such as 20, 16.5 or 1000/60)";
    // num <= 1e12 and CYCLES_PER_MS = 48000: the product stays below 2^64.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(num) * fwemu::chip::CYCLES_PER_MS;
    // 1000/60 comes to exactly 800000 cycles; 1/7 leaves a remainder and is refused rather than
    // rounded.
    if (scaled % den != 0)
        return "'" + text + "' ms is not a whole number of cycles at 48 MHz";
    const unsigned __int128 c = scaled / den;
    if (c < 1 || c > MAX_SLICE_CYCLES)
        return "'" + text + "' ms is not a slice from 1 cycle to 60000 ms";
    cycles = static_cast<uint64_t>(c);
    return "";
}

bool markPasses(const fwemu::ElfImage& image, const PassMarks& marks, fwemu::EmulatorConfig& emulation,
                std::string& error) {
    // Both are cleared first, so at most one kind of mark is set, whatever the configuration held
    // before.
    emulation.passAddress = 0;
    emulation.sliceCycles = 0;
    if (marks.symbol != "none") {
        const std::string name = marks.symbol.empty() ? DEMO_PASS_SYMBOL : marks.symbol;
        const fwemu::Symbol* pass = symbolNamed(image, name);
        if (pass && (fwemu::chip::inFlash(pass->address) || fwemu::chip::inRam(pass->address))) {
            // Bit 0 of a function symbol marks Thumb code and is not part of the address.
            emulation.passAddress = pass->address & ~1u;
            return true;
        }
        // Only a name the user gave can be an error; when the default is missing, slices take
        // over.
        if (!marks.symbol.empty()) {
            error = "--pass-symbol " + marks.symbol + ": " +
                    (pass ? "the image's symbol of that name is not in flash or RAM" : "the image has no such symbol");
            return false;
        }
    }
    emulation.sliceCycles = marks.sliceCycles;
    return true;
}

}  // namespace machines
