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

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "machines/buttons.h"
#include "machines/firmware_machine.h"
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
#include "frontend/window_layout.h"

namespace {

sim::PressScript press;
sim::HeldButtons held;
sim::Pacer pacer(60);
sim::DevicePacer devicePacer;
sim::RateMeter meter;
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

// A power-on of the emulated chip with the embedded image; the panel, which
// is outside the chip, keeps what the last one left on it.
bool powerOnFirmware(int32_t startFrame) {
    auto image = fwemu::ElfImage::unpack(page::packedFirmware, page::packedFirmwareSize);
    if (!image) {
        error = "the embedded firmware image is damaged";
        return false;
    }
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

// The pass count the address asked for; 0 for no limit.
EMSCRIPTEN_KEEPALIVE double web_frame_limit() { return static_cast<double>(frameLimit); }

// The press-script name of button bit `i`, or null past the last.
EMSCRIPTEN_KEEPALIVE const char* web_button_name(int i) {
    const auto& names = sim::buttonNames();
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
    return held.takeForPass() | press.held(static_cast<uint64_t>(pass));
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
EMSCRIPTEN_KEEPALIVE int web_scale(int width, int height) { return sim::panelPlacement(width, height).scale; }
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
