// Every file a run writes, opened before the run starts and put in place
// together when it ends: when one of them cannot be completed, none of the
// regular files appears (and an existing one keeps what it had).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "sim/output_file.h"

namespace sim {

// One output asked for: the option that names it and its path.
struct OutputRequest {
    std::string option;  // "--dump", ...
    std::string path;
};

class RunOutputs {
public:
    // Opens every output asked for (those with an empty path are skipped).
    // Refused, with one error line: an output that cannot be written, two
    // outputs naming the same file (a character device excepted, as writing
    // to it twice replaces nothing), an output naming one of `inputs`, and,
    // when `stdoutTakenBy` says what prints there ("--stats prints", the
    // firmware's semihosting output), an output that is standard output.
    bool open(const std::vector<OutputRequest>& wanted, const std::vector<std::string>& inputs,
              const char* stdoutTakenBy, std::string& error);

    // One more output, named at the end of the run (a picture that only a
    // check's outcome names): refused, with one line, when it names an
    // input or a file another output writes.
    bool add(const OutputRequest& wanted, std::string& error);

    // The output that `option` named, or nullptr.
    OutputFile* find(const std::string& option) const;
    bool has(const std::string& option) const { return find(option) != nullptr; }

    // The whole content of `option`'s output, made at the end of the run. A
    // temporary file gets it now; a direct output (device, FIFO, standard
    // output) only in commit(), once every temporary is complete.
    bool deliver(const std::string& option, std::vector<uint8_t> bytes, std::string& error);
    bool deliver(const std::string& option, const std::string& text, std::string& error) {
        return deliver(option, std::vector<uint8_t>(text.begin(), text.end()), error);
    }

    // The panel outputs: --dump, --screenshot at `scale` times the panel's
    // size, and --trace of `lastPass`.
    bool deliverPanel(const Panel& panel, const std::vector<uint32_t>& lastPass, int scale, std::string& error);

    // Completes every output: closes the temporaries, writes what waits for
    // the direct outputs, then renames every temporary into place. On a
    // failure nothing more is written and every temporary left is removed.
    bool commit(std::string& error);

    // Drops every output: the temporaries are removed, nothing is written.
    void discard() { entries_.clear(); }

private:
    struct Entry {
        std::string option;
        std::unique_ptr<OutputFile> file;
        std::vector<uint8_t> pending;
        bool hasPending = false;
    };
    std::vector<Entry> entries_;
    std::vector<std::string> inputs_;
};

}  // namespace sim
