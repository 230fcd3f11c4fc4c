/*
 * Carries out one semihosting request per call: the operation number picks a case, which copies in
 * parameter words where it takes them, works through the memory and host interfaces, and returns
 * an Outcome holding R0, an exit status or a fault line. Three values last between calls: the last
 * error, how far standard input has been consumed, and the feature file's position. Failures the
 * firmware can handle go back in R0 with errno_ set, while an unknown operation ends as a Fault. A
 * snapshot stores the three values in a fixed order.
 */
#include "fwemu/semihosting.h"

#include <string.h>

#include <algorithm>

namespace fwemu {
namespace {

enum : uint32_t {
    SYS_OPEN = 0x01, SYS_CLOSE = 0x02, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05, SYS_READ = 0x06,
    SYS_READC = 0x07, SYS_ISERROR = 0x08, SYS_ISTTY = 0x09, SYS_SEEK = 0x0A, SYS_FLEN = 0x0C, SYS_TMPNAM = 0x0D,
    SYS_REMOVE = 0x0E, SYS_RENAME = 0x0F, SYS_CLOCK = 0x10, SYS_TIME = 0x11, SYS_SYSTEM = 0x12, SYS_ERRNO = 0x13,
    SYS_GET_CMDLINE = 0x15, SYS_HEAPINFO = 0x16, SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20, SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
};

// The handles: the console's three streams and the feature file.
enum : uint32_t { STDIN = 1, STDOUT = 2, STDERR = 3, FEATURES = 4 };

// The errno values newlib's ARM targets use.
enum : uint32_t { E_BADF = 9, E_ACCES = 13, E_FAULT = 14, E_INVAL = 22, E_SPIPE = 29 };

constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t FAILED = 0xFFFFFFFF;

// "SHFB" and the feature byte: SYS_EXIT_EXTENDED, and standard error apart
// from standard output.
constexpr uint8_t FEATURES_FILE[] = {'S', 'H', 'F', 'B', 0x03};

// Bytes moved per host call: large writes and reads go in pieces.
constexpr uint32_t CHUNK = 4096;
// The longest name SYS_OPEN reads, and string SYS_WRITE0 prints in one call.
constexpr uint32_t MAX_NAME = 1024;
// Bounds a string that has no terminator. It is a whole multiple of CHUNK, so SYS_WRITE0 stops
// after at most 256 full pieces.
constexpr uint32_t MAX_STRING = 1u << 20;

// Has no entry for 0x20026, since exitWith returns on that reason before asking for a name;
// nullptr marks a reason outside the table.
const char* reasonName(uint32_t reason) {
    switch (reason) {
    case 0x20000: return "BranchThroughZero";
    case 0x20001: return "UndefinedInstr";
    case 0x20002: return "SoftwareInterrupt";
    case 0x20003: return "PrefetchAbort";
    case 0x20004: return "DataAbort";
    case 0x20005: return "AddressException";
    case 0x20006: return "IRQ";
    case 0x20007: return "FIQ";
    case 0x20020: return "BreakPoint";
    case 0x20021: return "WatchPoint";
    case 0x20022: return "StepComplete";
    case 0x20023: return "RunTimeErrorUnknown";
    case 0x20024: return "InternalError";
    case 0x20025: return "UserInterruption";
    case 0x20027: return "StackOverflow";
    case 0x20028: return "DivisionByZero";
    case 0x20029: return "OSSpecific";
    default: return nullptr;
    }
}

// Turns a stop reason into an Exit outcome. The application-exit reason leaves `line` empty; any
// other gives status 1 and a line saying why.
Semihosting::Outcome exitWith(uint32_t reason, uint32_t code, bool extended) {
    Semihosting::Outcome o;
    o.kind = Semihosting::Outcome::Exit;
    if (reason == ADP_STOPPED_APPLICATION_EXIT) {
        // Only the extended call carries a code, cut to its low byte: 0x103 becomes status 3.
        o.status = extended ? static_cast<int>(code & 0xFF) : 0;
        return o;
    }
    char line[160];
    const char* name = reasonName(reason);
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer stays valid for the snprintf call and no longer.
    snprintf(line, sizeof line, "firmware stopped through semihosting: reason 0x%x (%s)%s", reason,
             name ? name : "not one ARM's semihosting defines",
             extended ? (", code " + std::to_string(code)).c_str() : "");
    o.status = 1;
    o.line = line;
    return o;
}

}  // namespace

// Returns FAILED so that a case can record the error and produce R0 in one expression. SYS_WRITE
// and SYS_READ drop that value for a bad handle, because their R0 is a count of bytes not moved. A
// later success does not clear errno_.
uint32_t Semihosting::fail(uint32_t error) {
    errno_ = error;
    return FAILED;
}

Semihosting::Outcome Semihosting::call(uint32_t op, uint32_t param, uint64_t cycles, SemihostingMemory& memory,
                                       SemihostingHost& host) {
    Outcome out;
    // The parameter block's words.
    uint32_t a[4] = {};
    // Copies n words straight into host integers, which relies on the host being little-endian
    // like the firmware. n may not exceed the four words of `a`.
    auto args = [&](int n) { return memory.read(param, reinterpret_cast<uint8_t*>(a), 4 * n); };
    auto result = [&](uint32_t r0) {
        out.r0 = r0;
        return out;
    };
    switch (op) {
    case SYS_OPEN: {
        if (!args(3) || a[2] > MAX_NAME)
            return result(fail(a[2] > MAX_NAME ? E_INVAL : E_FAULT));
        std::string name(a[2], '\0');
        if (a[2] && !memory.read(a[0], reinterpret_cast<uint8_t*>(name.data()), a[2]))
            return result(fail(E_FAULT));
        const uint32_t mode = a[1];
        if (mode > 11)
            return result(fail(E_INVAL));
        // The console has one name, so the mode picks the stream: 0-3 read, 4-7 write, 8-11
        // append. Mode 4 thus gives STDOUT and mode 8 STDERR.
        if (name == ":tt")
            return result(mode < 4 ? STDIN : mode < 8 ? STDOUT : STDERR);
        if (name == ":semihosting-features") {
            if (mode >= 4)
                return result(fail(E_ACCES));
            // There is one position for the one handle, so opening the file again rewinds it.
            featuresAt_ = 0;
            return result(FEATURES);
        }
        // Any other name would be a file of the host's: none is opened.
        return result(fail(E_ACCES));
    }
    case SYS_CLOSE:
        if (!args(1))
            return result(fail(E_FAULT));
        if (a[0] == FEATURES && featuresAt_ >= 0) {
            featuresAt_ = -1;
            return result(0);
        }
        // Closing a console stream changes nothing: it keeps no open state here and its handle
        // goes on working.
        return result(a[0] >= STDIN && a[0] <= STDERR ? 0 : fail(E_BADF));
    case SYS_WRITEC: {
        uint8_t c;
        if (memory.read(param, &c, 1))
            host.output(1, &c, 1);
        return result(0);
    }
    case SYS_WRITE0: {
        uint8_t buf[CHUNK];
        for (uint32_t at = param, n = 0; n < MAX_STRING;) {
            uint32_t got = 0;
            // Reads byte by byte, so a string that ends just before the end of memory still
            // prints; a larger read could reach past it. An unreadable byte ends the string as a
            // zero does.
            while (got < CHUNK && memory.read(at + got, &buf[got], 1) && buf[got] != 0)
                ++got;
            host.output(1, buf, got);
            n += got;
            if (got < CHUNK)
                break;
            at += got;
        }
        return result(0);
    }
    case SYS_WRITE: {
        if (!args(3))
            return result(fail(E_FAULT));
        if (a[0] != STDOUT && a[0] != STDERR) {
            fail(E_BADF);
            return result(a[2]);
        }
        uint8_t buf[CHUNK];
        uint32_t done = 0;
        while (done < a[2]) {
            const uint32_t n = std::min(CHUNK, a[2] - done);
            if (!memory.read(a[1] + done, buf, n)) {
                // Pieces already sent stay sent, and R0 tells how much is left: 5000 bytes with
                // the second piece unreadable gives 5000 - 4096 = 904.
                errno_ = E_FAULT;
                break;
            }
            host.output(a[0] == STDOUT ? 1 : 2, buf, n);
            done += n;
        }
        return result(a[2] - done);
    }
    case SYS_READ: {
        if (!args(3))
            return result(fail(E_FAULT));
        uint8_t buf[CHUNK];
        uint32_t done = 0;
        if (a[0] == FEATURES && featuresAt_ >= 0) {
            const uint32_t left = sizeof FEATURES_FILE - static_cast<uint32_t>(featuresAt_);
            // At the end `left` is 0 and the whole count comes back, which means end of file. From
            // position 3, a request for 4 bytes moves 2, returns 2 and leaves the position at 5.
            const uint32_t n = std::min(left, a[2]);
            if (!memory.write(a[1], FEATURES_FILE + featuresAt_, n))
                return result(fail(E_FAULT));
            featuresAt_ += static_cast<int32_t>(n);
            return result(a[2] - n);
        }
        if (a[0] != STDIN) {
            fail(E_BADF);
            return result(a[2]);
        }
        // A zero count returns before the host is asked for input.
        if (a[2] == 0)
            return result(0);
        // One read of what standard input has: a line at a terminal.
        const uint32_t n = std::min(CHUNK, a[2]);
        const size_t got = host.input(inputRead_, buf, n);
        if (got && !memory.write(a[1], buf, static_cast<uint32_t>(got)))
            return result(fail(E_FAULT));
        // Advances only after the bytes have reached the firmware's memory, so a read that faults
        // loses no input.
        inputRead_ += got;
        done = static_cast<uint32_t>(got);
        return result(a[2] - done);
    }
    case SYS_READC: {
        uint8_t c;
        if (host.input(inputRead_, &c, 1) != 1)
            return result(FAILED);
        // Shares its offset with SYS_READ, so the two can be mixed without repeating or skipping a
        // byte.
        ++inputRead_;
        return result(c);
    }
    case SYS_ISERROR:
        if (!args(1))
            return result(fail(E_FAULT));
        return result(static_cast<int32_t>(a[0]) < 0 ? 1 : 0);
    case SYS_ISTTY:
        if (!args(1))
            return result(fail(E_FAULT));
        if (a[0] >= STDIN && a[0] <= STDERR)
            return result(1);
        return result(a[0] == FEATURES && featuresAt_ >= 0 ? 0 : fail(E_BADF));
    case SYS_SEEK:
        if (!args(2))
            return result(fail(E_FAULT));
        if (a[0] == FEATURES && featuresAt_ >= 0) {
            // A position equal to the size is allowed and reads as end of file; loadState accepts
            // the same range.
            if (a[1] > sizeof FEATURES_FILE)
                return result(fail(E_INVAL));
            featuresAt_ = static_cast<int32_t>(a[1]);
            return result(0);
        }
        return result(fail(a[0] >= STDIN && a[0] <= STDERR ? E_SPIPE : E_BADF));
    case SYS_FLEN:
        if (!args(1))
            return result(fail(E_FAULT));
        if (a[0] == FEATURES && featuresAt_ >= 0)
            return result(sizeof FEATURES_FILE);
        return result(a[0] >= STDIN && a[0] <= STDERR ? 0 : fail(E_BADF));
    case SYS_TMPNAM:
    case SYS_REMOVE:
    case SYS_RENAME:
        return result(fail(E_ACCES));
    case SYS_SYSTEM:
        return result(fail(E_ACCES));
    case SYS_CLOCK:
        // Hundredths of a second: one per 480000 cycles, so 72000000 cycles give 150.
        return result(static_cast<uint32_t>(cycles / (TICKS_PER_SECOND / 100)));
    case SYS_TIME:
        return result(host.timeAtPowerOn() + static_cast<uint32_t>(cycles / TICKS_PER_SECOND));
    case SYS_ERRNO:
        return result(errno_);
    case SYS_GET_CMDLINE: {
        if (!args(2))
            return result(fail(E_FAULT));
        const std::string text = host.commandLine();
        // The buffer must hold the text and its terminating zero, but the length written back to
        // the block's second word leaves the zero out.
        if (text.size() + 1 > a[1])
            return result(fail(E_INVAL));
        const uint32_t length = static_cast<uint32_t>(text.size());
        if (!memory.write(a[0], reinterpret_cast<const uint8_t*>(text.c_str()), length + 1) ||
            !memory.write(param + 4, reinterpret_cast<const uint8_t*>(&length), 4))
            return result(fail(E_FAULT));
        return result(0);
    }
    case SYS_HEAPINFO: {
        // Zeros: the firmware keeps the stack its vector table gives and
        // the heap its linker script gives.
        uint32_t block;
        const uint8_t zeros[16] = {};
        // Takes two steps, because the parameter points to a word that holds the address of the
        // 16-byte block.
        if (!memory.read(param, reinterpret_cast<uint8_t*>(&block), 4) || !memory.write(block, zeros, 16))
            return result(fail(E_FAULT));
        return result(0);
    }
    case SYS_EXIT:
        // Here the parameter is the reason itself, while the extended form points to a reason and
        // a code.
        return exitWith(param, 0, false);
    case SYS_EXIT_EXTENDED:
        if (!args(2))
            return exitWith(0, 0, true);
        return exitWith(a[0], a[1], true);
    case SYS_ELAPSED: {
        const uint64_t ticks = cycles;
        // The parameter is the address of the 64-bit count itself, with no block in between.
        if (!memory.write(param, reinterpret_cast<const uint8_t*>(&ticks), 8))
            return result(fail(E_FAULT));
        return result(0);
    }
    case SYS_TICKFREQ:
        return result(static_cast<uint32_t>(TICKS_PER_SECOND));
    default: {
        char line[96];
        snprintf(line, sizeof line, "semihosting operation 0x%02x, which this host does not offer", op);
        out.kind = Outcome::Fault;
        out.line = line;
        return out;
    }
    }
}

void Semihosting::saveState(StateWriter& w) const {
    w.put(errno_);
    w.put(inputRead_);
    w.put(featuresAt_);
}

void Semihosting::loadState(StateReader& r) {
    // Reads into a fresh object and assigns it only if everything was valid, so a bad snapshot
    // leaves the current state as it was. The order must match saveState.
    Semihosting s;
    r.get(s.errno_);
    r.get(s.inputRead_);
    r.get(s.featuresAt_);
    if (s.featuresAt_ < -1 || s.featuresAt_ > static_cast<int32_t>(sizeof FEATURES_FILE))
        r.fail("a semihosting feature file position past its end");
    if (r.ok())
        *this = s;
}

}  // namespace fwemu
