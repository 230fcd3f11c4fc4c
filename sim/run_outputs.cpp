#include "sim/run_outputs.h"

#include "sim/panel_image.h"

namespace sim {

bool RunOutputs::reserve(const Options& o, std::string& error) {
    const std::pair<const std::string*, std::unique_ptr<OutputFile>*> wanted[] = {
        {&o.dump, &dump_}, {&o.screenshot, &screenshot_}, {&o.trace, &trace_}, {&o.profile, &profile_}};
    for (const auto& [path, file] : wanted) {
        if (path->empty())
            continue;
        *file = std::make_unique<OutputFile>(*path, error);
        if (!(*file)->ok())
            return false;
    }
    return true;
}

bool RunOutputs::commit(machines::Machine& machine, const std::vector<uint32_t>& lastPass, std::string& error) {
    const Panel& panel = machine.panel();
    if (dump_ && !dump_->commit(panelDump(panel), error))
        return false;
    if (screenshot_) {
        const std::vector<uint8_t> png = encodePng(panelRgb888(panel).data(), Panel::WIDTH, Panel::HEIGHT);
        if (png.empty()) {
            error = "cannot encode the screenshot";
            return false;
        }
        if (!screenshot_->commit(png, error))
            return false;
    }
    if (trace_) {
        const std::string text = busTrace(lastPass);
        if (!trace_->commit(text.data(), text.size(), error))
            return false;
    }
    if (profile_) {
        const std::string text = machine.profile();
        if (!profile_->commit(text.data(), text.size(), error))
            return false;
    }
    return true;
}

}  // namespace sim
