/*
 * Refuses every request: sets the error line and returns nullptr.
 */
#include "firmware_machine.h"

namespace fwemu {

std::unique_ptr<sim::Machine> makeFirmwareMachine(const sim::Options&, std::string& error) {
    error = "--firmware: this build has no emulated CPU";
    return nullptr;
}

}  // namespace fwemu
