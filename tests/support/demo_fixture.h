// Drives one Main directly on the host target: the panel model, button pins
// and a stepped clock, with no engine loop around it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "app/entry.h"
#include "app/main_state.h"
#include "platform/host/host_platform.h"
#include "engine/button.h"
#include "engine/pin_map.h"
#include "engine/runtime.h"
#include "engine/tic80_font.h"

class DemoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host::panel.powerOn();
        host::panel.setRecorder(nullptr);
        host::releasePins();
        host::useSteppedClock(0);
        powerOnStatics();
        demo = runtime::make<Main>();
        demo->init();
    }
    void TearDown() override { host::panel.setRecorder(nullptr); }

    static void hold(pinmap::Pin p, bool down) { host::setPin(p, down); }

    // Rows [first, last] of the panel against the same rows of `expected`.
    static ::testing::AssertionResult rowsMatch(const std::vector<uint16_t>& expected, int first, int last) {
        for (int y = first; y <= last; ++y)
            for (int x = 0; x < 220; ++x)
                if (host::panel.pixel(x, y) != expected[y * 220 + x])
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") is " << host::panel.pixel(x, y) << ", expected "
                           << expected[y * 220 + x];
        return ::testing::AssertionSuccess();
    }

    Main* demo = nullptr;
};
