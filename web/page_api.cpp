// What the page calls in the module: its settings from the address, the
// buttons of each pass, the panel's memory, and the window's pacing and
// layout rules, shared with the desktop window.
//
// The page runs one of two machines. The native build: the page owns the run
// (the pass count, pausing, the device restart, which starts a fresh module)
// and the module owns one power-on of the device. The firmware: the image
// embedded at build time, on the desktop's emulated chip (the firmware
// machine), which this module powers on again for a restart.
#include <emscripten.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "machines/buttons.h"
#include "machines/firmware_machine.h"
#include "machines/state_file.h"
#include "engine/game.h"
#include "fwemu/elf_image.h"
#include "web/embedded_image.h"
#include "web/page_settings.h"
#include "panel/rgb888.h"
#include "platform/web/web_platform.h"
#include "frontend/decimal.h"
#include "frontend/error_line.h"
#include "frontend/held_buttons.h"
#include "frontend/pacer.h"
#include "frontend/press_script.h"
#include "frontend/rewind_history.h"
#include "frontend/window_layout.h"

namespace {

frontend::PressScript press;
frontend::HeldButtons held;
frontend::Pacer pacer(60);
frontend::DevicePacer devicePacer;
frontend::RateMeter meter;
uint64_t frameLimit = 0;
std::string error;
std::unique_ptr<machines::Machine> firmware;  // with machine=firmware
std::string fault;
page::AddressReader address;  // the settings given so far

const char* fail(const std::string& line) {
    error = line;
    return error.c_str();
}

uint64_t passBudget = fwemu::DEFAULT_PASS_BUDGET;  // the firmware's, in cycles

frontend::PressLog pressLog;
uint64_t recordStart = 0;
std::string recorded;

void recordPass(uint64_t pass, uint32_t buttons) {
    if (pass >= recordStart)
        pressLog.record(pass - recordStart, buttons);
}

// The image the user opened (its file's name and bytes, read again at each
// power-on); none: the embedded one.
std::string openedName;
std::vector<uint8_t> openedImage;

std::unique_ptr<fwemu::ElfImage> firmwareImage() {
    if (!openedName.empty())
        return fwemu::ElfImage::fromBytes(openedName, openedImage.data(), openedImage.size(), error);
    auto image = fwemu::ElfImage::unpack(page::packedFirmware, page::packedFirmwareSize);
    if (!image)
        error = "the embedded firmware image is damaged";
    return image;
}

// A power-on of the emulated chip with the image; the panel, which is
// outside the chip, keeps what the last one left on it.
bool powerOnFirmware(int32_t startFrame) {
    auto image = firmwareImage();
    if (!image)
        return false;
    machines::FirmwareConfig config;
    config.startFrame = startFrame;
    config.emulation.passBudget = passBudget;
    auto machine = machines::makeFirmwareMachine(std::move(image), config, error);
    if (!machine)
        return false;
    if (firmware)
        machine->panel() = firmware->panel();
    firmware = std::move(machine);
    return true;
}

}  // namespace

extern "C" {

// The settings the page takes, by name from the shared table
// (web/page_settings.h): the name of setting `i`, null past the last.
EMSCRIPTEN_KEEPALIVE const char* web_setting_name(int i) {
    static const std::vector<std::string> names = page::settingNames();
    return i >= 0 && static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)].c_str() : nullptr;
}

// One of the address's settings, with the desktop's meanings: "" when the
// page takes it, else one line that says which it takes.
EMSCRIPTEN_KEEPALIVE const char* web_configure(const char* name, const char* value) {
    const std::string line = address.add(name ? name : "", value ? value : "");
    return line.empty() ? "" : fail(line);
}

// Every setting given: checked together and put in place (and the firmware
// powered on with machine=firmware). Returns "" when all are valid, else one
// line that says what is wrong.
EMSCRIPTEN_KEEPALIVE const char* web_configured() {
    page::Address a;
    const std::string line = address.read(a);
    if (!line.empty())
        return fail(line);
    passBudget = a.settings.passBudget ? a.settings.passBudget : fwemu::DEFAULT_PASS_BUDGET;
    if (a.settings.clockStepMs >= 0)
        web::useSteppedClock(a.settings.clockStepMs);
    else
        web::useMonotonicClock();
    web::startFrame = a.settings.startFrame;
    frameLimit = a.settings.frames;
    press = a.settings.press;
    firmware.reset();
    if (a.firmware && !powerOnFirmware(web::startFrame))
        return error.c_str();
    return "";
}

// The firmware machine: a power-on (after a restart the frame counter starts
// from 0, as the native build's does), one pass with the buttons held (""
// when it ended, else the fault's line; the machine then stays stopped),
// and the device's time since power-on for the pacer.
EMSCRIPTEN_KEEPALIVE const char* web_firmware_power_on() { return powerOnFirmware(0) ? "" : error.c_str(); }

// An image file the user opened (its name, and its `size` bytes at `data`,
// null when the page did not read a file too large to be one), checked as
// the desktop's --firmware checks it: "" and the chip powered on with it, at
// the address's start frame and with a blank panel, as a device of its own;
// else the desktop's line, and the image run so far kept.
EMSCRIPTEN_KEEPALIVE const char* web_open_image(const char* name, const uint8_t* data, double size) {
    const uint64_t bytes = data ? static_cast<uint64_t>(size) : std::max<uint64_t>(static_cast<uint64_t>(size),
                                                                                    fwemu::ElfImage::MAX_FILE_BYTES + 1);
    if (!fwemu::ElfImage::fromBytes(name, data, bytes, error))
        return error.c_str();
    std::string keptName = name;
    std::vector<uint8_t> keptImage(data, data + bytes);
    openedName.swap(keptName);
    openedImage.swap(keptImage);
    auto previous = std::move(firmware);
    if (!powerOnFirmware(web::startFrame)) {
        openedName.swap(keptName);
        openedImage.swap(keptImage);
        firmware = std::move(previous);
        return error.c_str();
    }
    return "";
}

// The run over again after a failure: the image run last, on a chip powered
// on at the address's start frame, with a blank panel.
EMSCRIPTEN_KEEPALIVE const char* web_firmware_start_over() {
    firmware.reset();
    return powerOnFirmware(web::startFrame) ? "" : error.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* web_firmware_pass(uint32_t buttons) {
    firmware->setButtons(buttons);
    const machines::PassResult r = firmware->runPass();
    fault = r.ok ? "" : r.fault;
    return fault.c_str();
}
EMSCRIPTEN_KEEPALIVE double web_device_ns() { return firmware ? static_cast<double>(firmware->deviceTimeNs()) : 0; }
EMSCRIPTEN_KEEPALIVE double web_device_pacer_next(double nowMs) {
    const int64_t next = devicePacer.nextStart(static_cast<int64_t>(nowMs * 1e6), firmware->deviceTimeNs());
    return static_cast<double>(next) / 1e6;
}

// State files, in the desktop's format (machines/state_file.h), of the
// firmware machine. The page has no hash library nor zlib: the browser
// computes the image's SHA-256 (WebCrypto) and the files' CRC-32 (its gzip
// compressor's trailer) and hands them over.
//
// The image's loadable bytes, whose SHA-256 the states name: their address
// and size, for the page to hash, then the digest it computed of them.
namespace {
std::unique_ptr<fwemu::ElfImage> hashedImage;
std::vector<uint8_t> digestedBytes;  // the bytes the page's digest is of
std::string givenDigest;
std::vector<uint8_t> stateFile;
std::string stats;
}  // namespace
EMSCRIPTEN_KEEPALIVE const uint8_t* web_image_bytes() {
    hashedImage = firmwareImage();
    return hashedImage ? hashedImage->flash().data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE double web_image_bytes_size() {
    return hashedImage ? static_cast<double>(std::min<size_t>(hashedImage->flashUsed(), hashedImage->flash().size()))
                       : 0;
}
EMSCRIPTEN_KEEPALIVE void web_give_image_digest(const uint8_t* digest) {
    if (!hashedImage)
        return;
    const uint8_t* bytes = hashedImage->flash().data();
    digestedBytes.assign(bytes, bytes + static_cast<size_t>(web_image_bytes_size()));
    givenDigest.assign(reinterpret_cast<const char*>(digest), 32);
}

namespace {
// The digest the page gave for the firmware's image; none (the state is
// refused as of another image) when it was given for other bytes. (A
// class's function: this is inside the module's C interface.)
struct GivenDigest {
    static std::string of(const machines::Machine& machine) {
        const std::string_view image = machine.stateImage();
        if (image.size() != digestedBytes.size() || memcmp(image.data(), digestedBytes.data(), image.size()) != 0)
            return {};
        return givenDigest;
    }
};
}  // namespace

// Saving: the state file with its checksum left as zeros (its address and
// size), which the page fills in with the CRC-32 of the bytes before it.
EMSCRIPTEN_KEEPALIVE const uint8_t* web_save_state() {
    stateFile = machines::encodeUnsealedStateFile(*firmware, GivenDigest::of(*firmware));
    return stateFile.data();
}
EMSCRIPTEN_KEEPALIVE double web_state_size() { return static_cast<double>(stateFile.size()); }

// Loading the file `name` (its `size` bytes at `data`, null when the page
// did not read a file too large to be one; `crc` the CRC-32 of all but its
// last four bytes): "", or the desktop's --load-state line, the machine as
// it was.
EMSCRIPTEN_KEEPALIVE const char* web_load_state(const char* name, const uint8_t* data, double size, uint32_t crc) {
    std::string why;
    if (!data || size > static_cast<double>(machines::STATE_FILE_MAX))
        why = "longer than " + std::to_string(machines::STATE_FILE_MAX) + " bytes";
    else if (machines::decodeStateFile(data, static_cast<size_t>(size), crc, *firmware, GivenDigest::of(*firmware), why))
        return "";
    return fail(std::string(name) + ": " + why);
}

// The window's rewind, with its bounds (frontend/rewind_history.h): the
// firmware machine's state after each pass the page shows, and a step back
// to the one before, put in place (1), or none before it (0), or a state the
// machine refused (-1, the line in web_error()).
namespace {
frontend::RewindHistory history;
std::vector<uint8_t> rewindState;
}  // namespace
EMSCRIPTEN_KEEPALIVE void web_rewind_push() {
    rewindState.clear();
    firmware->saveState(rewindState);
    history.take(rewindState);  // no copy: the buffer goes back and forth
}
EMSCRIPTEN_KEEPALIVE int web_rewind_step() {
    if (!history.stepBack(rewindState))
        return 0;
    if (!firmware->loadState(rewindState.data(), rewindState.size(), error)) {
        history.clear();
        return -1;
    }
    return 1;
}
EMSCRIPTEN_KEEPALIVE void web_rewind_clear() { history.clear(); }
EMSCRIPTEN_KEEPALIVE double web_rewind_states() { return static_cast<double>(history.states()); }
EMSCRIPTEN_KEEPALIVE double web_rewind_bytes() { return static_cast<double>(history.bytes()); }
EMSCRIPTEN_KEEPALIVE const char* web_error() { return error.c_str(); }

// A rewind takes the passes after it out of the recording: they are run again.
EMSCRIPTEN_KEEPALIVE void web_record_truncate(double pass) {
    if (static_cast<uint64_t>(pass) >= recordStart)
        pressLog.truncate(static_cast<uint64_t>(pass) - recordStart);
}

// The firmware's passes since power-on, and the --stats line of the last.
EMSCRIPTEN_KEEPALIVE double web_pass_count() { return firmware ? static_cast<double>(firmware->passCount()) : 0; }
EMSCRIPTEN_KEEPALIVE const char* web_pass_stats() {
    stats = firmware ? firmware->passStats() : "";
    return stats.c_str();
}

// The session's recording, as --record-input keeps it: every pass's buttons
// since the recording began (the page's start, or a power-on), counted from
// there, for a link that plays the session again.
EMSCRIPTEN_KEEPALIVE void web_record_from(double pass) {
    pressLog = {};
    recordStart = static_cast<uint64_t>(pass);
}
// The native build's restart starts a fresh module: the recording so far
// (the list the last one gave, over `count` passes from `start`) goes on in it.
EMSCRIPTEN_KEEPALIVE void web_record_continue(const char* script, double start, double count) {
    web_record_from(start);
    std::string why;
    const auto kept = frontend::PressScript::parse(script, why);
    for (uint64_t p = 0; kept && p < static_cast<uint64_t>(count); ++p)
        pressLog.record(p, kept->held(p));
}
EMSCRIPTEN_KEEPALIVE const char* web_recorded_presses() {
    recorded = pressLog.script();
    return recorded.c_str();
}

// The pass count the address asked for; 0 for no limit.
EMSCRIPTEN_KEEPALIVE double web_frame_limit() { return static_cast<double>(frameLimit); }

// The press-script name of button bit `i`, or null past the last.
EMSCRIPTEN_KEEPALIVE const char* web_button_name(int i) {
    const auto& names = frontend::buttonNames();
    return i >= 0 && static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)].c_str() : nullptr;
}

// A key or on-screen button (`source`) holding or letting go of `button`.
EMSCRIPTEN_KEEPALIVE void web_press(int source, uint32_t button) { held.press(source, button); }
EMSCRIPTEN_KEEPALIVE void web_release(int source) { held.release(source); }
EMSCRIPTEN_KEEPALIVE void web_release_all() { held.releaseAll(); }
EMSCRIPTEN_KEEPALIVE void web_pulse(uint32_t button) { held.pulse(button); }
EMSCRIPTEN_KEEPALIVE uint32_t web_pending() { return held.pending(); }

// The buttons for pass `pass` of the run: held keys, taps since the last
// pass, and the press script's.
EMSCRIPTEN_KEEPALIVE uint32_t web_take_buttons(double pass) {
    const uint32_t buttons = held.takeForPass() | press.held(static_cast<uint64_t>(pass));
    recordPass(static_cast<uint64_t>(pass), buttons);
    return buttons;
}

// Sets the pins for the next pass. A rising edge on Reset opens the engine's
// menu; one on Flash returns 1: the page restarts the device before the pass.
EMSCRIPTEN_KEEPALIVE int web_apply_buttons(uint32_t buttons, uint32_t previous) {
    const uint32_t rising = buttons & ~previous;
    uint32_t buttonPins[3];
    machines::buttonLevels(buttons, web::pinLevels, buttonPins, 3);
    if (rising & machines::BTN_FLASH)
        return 1;
    if (rising & machines::BTN_RESET)
        Game::requestMenu();
    return 0;
}

// After each pass: the stepped clock moves on.
EMSCRIPTEN_KEEPALIVE void web_pass_finished() { web::advanceClock(); }

EMSCRIPTEN_KEEPALIVE void web_hold_clock(int hold) { web::holdClock(hold != 0); }

// The panel's memory, 220 x 176 RGB565, row 0 first: the machine's.
EMSCRIPTEN_KEEPALIVE const uint16_t* web_pixels() { return firmware ? firmware->panel().pixels() : web::panel.pixels(); }

// The same as the canvas takes it, RGBA by the desktop's conversion: 4 bytes
// a pixel, made anew at each call.
EMSCRIPTEN_KEEPALIVE const uint8_t* web_rgba() {
    static uint8_t rgba[Panel::PIXELS * 4];
    rgb888::convert(web_pixels(), Panel::PIXELS, rgba, true);
    return rgba;
}

// The whole panel model (memory, cursor, selected register), so that a
// restarted device finds the panel as the last one left it.
EMSCRIPTEN_KEEPALIVE void* web_panel_state() { return &web::panel; }
EMSCRIPTEN_KEEPALIVE int web_panel_state_size() { return sizeof(Panel); }

// The desktop window's rules: the largest whole scale that fits, passes paced
// 60 a second, and the passes-per-second meter. Times in milliseconds.
EMSCRIPTEN_KEEPALIVE int web_scale(int width, int height) { return frontend::panelPlacement(width, height).scale; }
EMSCRIPTEN_KEEPALIVE double web_pacer_next(double nowMs) {
    return static_cast<double>(pacer.nextStart(static_cast<int64_t>(nowMs * 1e6))) / 1e6;
}
EMSCRIPTEN_KEEPALIVE void web_pacer_resync() {
    pacer.resync();
    devicePacer.resync();
}
EMSCRIPTEN_KEEPALIVE int web_meter_pass(double nowMs) { return meter.pass(static_cast<int64_t>(nowMs * 1e6)); }
EMSCRIPTEN_KEEPALIVE void web_meter_restart() { meter.restart(); }
EMSCRIPTEN_KEEPALIVE double web_meter_rate() { return static_cast<double>(meter.perSecond()); }

}  // extern "C"
