// globe-demo: the demo on an emulated panel, headless or in a window, from
// the native build or from the firmware image on an emulated CPU.
#include <stdio.h>

#include <memory>

#include "machines/firmware_machine.h"
#include "headless.h"
#include "platform/host/host_platform.h"
#include "machines/native_machine.h"
#include "options.h"
#include "output_file.h"
#include "recorder.h"
#include "window.h"

int main(int argc, char** argv) {
    sim::Options options;
    std::string message;
    switch (sim::parseOptions(argc, argv, options, message)) {
    case sim::ParseOutcome::ExitOk:
        fputs(message.c_str(), stdout);
        return 0;
    case sim::ParseOutcome::ExitError:
        fprintf(stderr, "globe-demo: %s\n", message.c_str());
        return 2;
    case sim::ParseOutcome::Run:
        break;
    }

    // A recording that cannot be made is known before anything runs.
    if (!options.record.empty() && !sim::canRecord(options.record, message)) {
        fprintf(stderr, "globe-demo: %s\n", message.c_str());
        return 2;
    }

    // The serial port's bytes go to a temporary file that is renamed into
    // place at the end, so a run that fails its start leaves nothing behind.
    std::unique_ptr<sim::OutputFile> serial;
    if (!options.serial.empty()) {
        serial = std::make_unique<sim::OutputFile>(options.serial, message);
        if (!serial->ok() || !serial->stream()) {
            fprintf(stderr, "globe-demo: %s\n", message.c_str());
            return 2;
        }
        host::setSerialSink(serial->stream());
    }

    std::unique_ptr<machines::Machine> machine;
    if (!options.firmware.empty()) {
        machines::FirmwareConfig config;
        config.image = options.firmware;
        config.startFrame = options.startFrame;
        config.profile = !options.profile.empty();
        config.passBudget = options.passBudget;
        config.alignmentChecks = options.checkAlignment;
        machine = machines::makeFirmwareMachine(config, message);
        if (!machine) {
            fprintf(stderr, "globe-demo: %s\n", message.c_str());
            return 2;
        }
    } else {
        machines::NativeConfig config;
        config.startFrame = options.startFrame;
        config.clockStepMs = options.clockStepMs;
        machine = std::make_unique<machines::NativeMachine>(config);
    }

    const int status = options.headless ? sim::runHeadless(options, *machine) : sim::runWindow(options, *machine);
    machine.reset();
    host::setSerialSink(nullptr);
    if (serial && status != 2 && !serial->commit(nullptr, 0, message)) {
        fprintf(stderr, "globe-demo: %s\n", message.c_str());
        return 2;
    }
    return status;
}
