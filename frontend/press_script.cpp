/*
 * Converts between text such as "a@10,b@12-20" and the buttons held on each pass.
 * PressScript::parse splits the list into inclusive ranges and refuses it whole at the first bad
 * item; held then scans those ranges. PressLog goes the other way: record stores the passes where
 * the buttons change, truncate cuts them back before a rerun, and script writes them in the same
 * syntax. Both directions use buttonNames, where a name's position is its bit number.
 */
#include "frontend/press_script.h"

#include <ctype.h>

#include <algorithm>

namespace frontend {
namespace {

std::optional<machines::ButtonSet> buttonByName(std::string name) {
    for (char& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const auto& names = buttonNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return machines::ButtonSet{1u} << i;
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> parsePassNumber(const std::string& s) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
    // overflow; every 20-digit number is refused, even one that would fit.
    if (s.empty() || s.size() > 19)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

const std::vector<std::string>& buttonNames() {
    static const std::vector<std::string> names = {"a", "b", "reset", "flash", "up", "down", "left", "right"};
    return names;
}

std::optional<PressScript> PressScript::parse(const std::string& text, std::string& error) {
    PressScript script;
    size_t start = 0;
    // With <= an empty item after a trailing comma is still seen: "a@1," leaves start at 4, the
    // text's size, and is refused for its missing '@'.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string raw = text.substr(start, end - start);
        // The escaped copy serves the messages only; parsing works on the raw bytes.
        const std::string item = printable(raw);
        start = end + 1;

        const size_t at = raw.find('@');
        if (at == std::string::npos) {
            error = "press '" + item + "': expected BUTTON@PASS or BUTTON@FIRST-LAST";
            return std::nullopt;
        }
        const auto button = buttonByName(raw.substr(0, at));
        if (!button) {
            error = "press '" + item + "': unknown button '" + printable(raw.substr(0, at)) +
                    "' (a, b, reset, flash, up, down, left, right)";
            return std::nullopt;
        }
        const std::string when = raw.substr(at + 1);
        const size_t dash = when.find('-');
        const auto first = parsePassNumber(when.substr(0, dash));
        const auto last = dash == std::string::npos ? first : parsePassNumber(when.substr(dash + 1));
        if (!first || !last) {
            error = "press '" + item + "': pass '" + printable(when) + "' is not a number or a range FIRST-LAST";
            return std::nullopt;
        }
        if (*last < *first) {
            error = "press '" + item + "': the range runs backwards";
            return std::nullopt;
        }
        for (const Press& p : script.presses_) {
            // Inclusive ranges overlap when each begins no later than the other ends: 10-20 and
            // 20-25 share pass 20 and are refused.
            if (p.button == *button && *first <= p.last && p.first <= *last) {
                error = "press '" + item + "': overlaps an earlier press of the same button";
                return std::nullopt;
            }
        }
        script.presses_.push_back({*button, *first, *last});
        if (end == text.size())
            break;
    }
    return script;
}

void PressLog::record(uint64_t pass, machines::ButtonSet held) {
    // A gap gets its own change to nothing held at end_, otherwise the last buttons would seem
    // held through the skipped passes.
    if (pass > end_ && (changes_.empty() || changes_.back().held != 0))
        changes_.push_back({end_, 0});
    if (changes_.empty() || changes_.back().held != held)
        changes_.push_back({pass, held});
    end_ = pass + 1;
}

void PressLog::truncate(uint64_t pass) {
    // A change before the cut stays and is shortened through end_: a button held from 3 to 9, cut
    // at 6, is left with 3 to 5.
    while (!changes_.empty() && changes_.back().pass >= pass)
        changes_.pop_back();
    end_ = std::min(end_, pass);
}

std::string PressLog::script() const {
    const auto& names = buttonNames();
    // Change i holds its buttons from its pass to the next change's.
    auto endOf = [&](size_t i) { return i + 1 < changes_.size() ? changes_[i + 1].pass : end_; };
    std::string out;
    for (size_t i = 0; i < changes_.size(); ++i) {
        for (size_t b = 0; b < names.size(); ++b) {
            const machines::ButtonSet bit = machines::ButtonSet{1u} << b;
            if (!(changes_[i].held & bit) || (i > 0 && (changes_[i - 1].held & bit)))
                continue;  // not held, or its range began earlier
            // Changes made by other buttons do not split this one's range: with a held from 3, b
            // joining at 5 and both let go at 9, the list is a@3-8,b@5-8.
            size_t j = i;
            while (j + 1 < changes_.size() && (changes_[j + 1].held & bit))
                ++j;
            const uint64_t first = changes_[i].pass, last = endOf(j) - 1;
            if (!out.empty())
                out += ',';
            out += names[b];
            out += '@';
            out += std::to_string(first);
            if (last > first) {
                out += '-';
                out += std::to_string(last);
            }
        }
    }
    return out;
}

machines::ButtonSet PressScript::held(uint64_t pass) const {
    machines::ButtonSet held = 0;
    for (const Press& p : presses_)
        if (p.first <= pass && pass <= p.last)
            held |= p.button;
    return held;
}

}  // namespace frontend
