// The host's side of semihosting (--semihosting): the firmware's standard
// output to this process's standard output or --semihosting-out's file, its
// standard error to standard error, its standard input from this process's.
// It opens nothing for the firmware: the chip's side refuses every other
// name.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "machines/firmware_machine.h"

namespace sim {

class SemihostingConsole : public machines::SemihostingHost {
public:
    // `commandLine`: SYS_GET_CMDLINE's text (the image's name).
    explicit SemihostingConsole(std::string commandLine);
    // Standard output goes here from now on (--semihosting-out's stream).
    void setOutput(FILE* out) { out_ = out; }
    // The errno of the first failed write, else 0.
    int writeError() const { return writeError_; }

    void output(int stream, const uint8_t* data, size_t size) override;
    size_t input(uint64_t offset, uint8_t* out, size_t size) override;
    uint32_t timeAtPowerOn() override { return startTime_; }
    std::string commandLine() override { return commandLine_; }

    // Standard input kept for replays, at most this much; past it, end of file.
    static constexpr size_t INPUT_KEPT = 16u << 20;

private:
    FILE* out_ = stdout;
    int writeError_ = 0;
    std::vector<uint8_t> input_;  // standard input read so far
    bool inputEnded_ = false;
    uint32_t startTime_;
    std::string commandLine_;
};

}  // namespace sim
