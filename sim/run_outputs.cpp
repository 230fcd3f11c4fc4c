/*
 * Takes a run's outputs from names to finished files. open() compares the identities of all names
 * before it opens one, add() does the same for a late output, and deliver() fills the entry found
 * by its option. commit() then closes the temporaries, writes the direct outputs and installs the
 * files, in that order, so that a write that fails is found before a file is replaced. Both
 * commit() and discard() empty entries_, after which find() knows no option.
 */
#include "sim/run_outputs.h"

#include "sim/panel_image.h"

#include <algorithm>

namespace sim {

bool RunOutputs::open(const std::vector<OutputRequest>& wanted, const std::vector<std::string>& inputs,
                      const char* stdoutTakenBy, std::string& error) {
    // Every name is looked at before anything is opened: a FIFO's open waits
    // for its reader, and a refused run must not have made a temporary.
    struct Named {
        const OutputRequest* request;
        FileIdentity id;
    };
    std::vector<Named> named;
    FileIdentity stdoutId;
    std::string why;
    // Without a stdoutTakenBy, or when standard output has no identity to compare, the check
    // against it further down is skipped.
    const bool haveStdout = stdoutTakenBy && outputIdentity("-", stdoutId, why);
    for (const OutputRequest& r : wanted) {
        if (r.path.empty())
            continue;
        FileIdentity id;
        if (!outputIdentity(r.path, id, why)) {
            error = "cannot write '" + r.path + "': " + why;
            return false;
        }
        for (const std::string& input : inputs) {
            FileIdentity in;
            if (identityOf(input, in) && in == id) {
                error = r.option + " '" + r.path + "' is the input file '" + input + "'; it is not overwritten";
                return false;
            }
        }
        for (const Named& n : named) {
            // Only a character device may be shared: --dump and --trace can both name /dev/null,
            // but two names that lead to one regular file are refused.
            if (n.id == id && !id.characterDevice) {
                error = n.request->option + " and " + r.option + " name the same file ('" + n.request->path +
                        "', '" + r.path + "')";
                return false;
            }
        }
        if (haveStdout && stdoutId == id && !id.characterDevice) {
            error = r.option + " '" + r.path + "' is standard output, where " + stdoutTakenBy;
            return false;
        }
        named.push_back({&r, id});
    }
    // Kept for add(), which must refuse the same inputs at the end of the run.
    inputs_ = inputs;
    for (const Named& n : named) {
        auto file = std::make_unique<OutputFile>(n.request->path, error);
        if (!file->ok())
            return false;
        entries_.push_back({n.request->option, std::move(file), {}, false});
    }
    return true;
}

bool RunOutputs::add(const OutputRequest& r, std::string& error) {
    FileIdentity id;
    std::string why;
    if (!outputIdentity(r.path, id, why)) {
        error = "cannot write '" + r.path + "': " + why;
        return false;
    }
    for (const std::string& input : inputs_) {
        FileIdentity in;
        if (identityOf(input, in) && in == id) {
            error = r.option + " '" + r.path + "' is the input file '" + input + "'; it is not overwritten";
            return false;
        }
    }
    for (const Entry& e : entries_)
        if (e.file->identity() == id && !id.characterDevice) {
            error = e.option + " and " + r.option + " name the same file ('" + e.file->path() + "')";
            return false;
        }
    auto file = std::make_unique<OutputFile>(r.path, error);
    if (!file->ok())
        return false;
    entries_.push_back({r.option, std::move(file), {}, false});
    return true;
}

OutputFile* RunOutputs::find(const std::string& option) const {
    for (const Entry& e : entries_)
        if (e.option == option)
            return e.file.get();
    return nullptr;
}

bool RunOutputs::deliver(const std::string& option, std::vector<uint8_t> bytes, std::string& error) {
    for (Entry& e : entries_) {
        if (e.option != option)
            continue;
        if (!e.file->direct())
            return e.file->write(bytes, error);
        // Bytes sent to a device or a pipe cannot be taken back, so they wait here until commit()
        // has closed the temporaries.
        e.pending = std::move(bytes);
        e.hasPending = true;
        return true;
    }
    // No output under this option: the bytes are dropped, and that counts as success.
    return true;
}

bool RunOutputs::deliverPanel(const Panel& panel, const std::vector<uint32_t>& lastPass, int scale,
                              std::string& error) {
    if (has("--dump") && !deliver("--dump", panelDump(panel), error))
        return false;
    if (has("--screenshot")) {
        // A scale of 0 or less would ask for an empty picture; 2 gives 440x352 from a 220x176
        // panel.
        scale = std::max(scale, 1);
        std::vector<uint8_t> png =
            encodePng(panelRgb888(panel, scale).data(), Panel::WIDTH * scale, Panel::HEIGHT * scale);
        if (png.empty()) {
            error = "cannot encode the screenshot";
            return false;
        }
        if (!deliver("--screenshot", std::move(png), error))
            return false;
    }
    if (has("--trace") && !deliver("--trace", busTrace(lastPass), error))
        return false;
    return true;
}

bool RunOutputs::commit(std::string& error) {
    bool good = true;
    // A temporary that fails to close ends the loop, and `good` then keeps both later loops from
    // doing anything.
    for (Entry& e : entries_)
        if (!e.file->direct() && !e.file->close(error)) {
            good = false;
            break;
        }
    for (Entry& e : entries_) {
        if (!good || !e.file->direct())
            continue;
        // A direct output that was delivered nothing is still closed.
        if (e.hasPending && !e.file->write(e.pending, error))
            good = false;
        else if (!e.file->close(error))
            good = false;
    }
    // Installing comes last, as it is the step that puts a new file where an old one may be.
    for (Entry& e : entries_)
        if (good && !e.file->install(error))
            good = false;
    // What is left (temporaries of a failed commit) goes with its file.
    entries_.clear();
    return good;
}

}  // namespace sim
