// The files a run writes at its end, reserved before it starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machines/machine.h"
#include "sim/options.h"
#include "output_file.h"

namespace sim {

class RunOutputs {
public:
    // Reserves every output asked for; false with one error line if one
    // cannot be written.
    bool reserve(const Options& options, std::string& error);

    bool wantsTrace() const { return trace_ != nullptr; }

    // Writes the panel (dump, screenshot), the trace of the last pass and the
    // machine's profile.
    bool commit(machines::Machine& machine, const std::vector<uint32_t>& lastPass, std::string& error);

private:
    std::unique_ptr<OutputFile> dump_, screenshot_, trace_, profile_;
};

}  // namespace sim
