/*
 * Reads a scenario, a TOML file of button steps and expectations, and judges a run by it.
 * loadScenario() checks what it can before the run, compiling each pattern and decoding each
 * reference picture, and turns the steps into a press list. A ScenarioCheck then collects the
 * serial text from its construction on, is told of each pass by passEnded(), and settles in
 * finish() whatever is still open. passed(), junit(), failureLines() and deliver() read the
 * outcomes, so they come after finish(). Passes count from 1 here, but from 0 in the press list.
 */
#include "sim/scenario.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <png.h>
#include <string.h>

#include <toml++/toml.h>

#include <algorithm>
#include <limits>

#include "frontend/error_line.h"
#include "platform/host/host_platform.h"
#include "sim/input_file.h"
#include "sim/panel_image.h"
#include "sim/run_outputs.h"
#include "sim/stop_signal.h"

namespace sim {
namespace {

constexpr size_t MAX_SCENARIO_BYTES = 1u << 20;
constexpr size_t MAX_PICTURE_BYTES = 16u << 20;
// The serial text kept for the patterns: beyond it the run's bytes are not
// kept, and a pattern not matched by then fails saying so.
constexpr size_t MAX_SERIAL_BYTES = 1u << 20;
// PCRE2's match limit: a pattern that backtracks without end gives up.
constexpr uint32_t MATCH_LIMIT = 10000000;
constexpr int W = Panel::WIDTH, H = Panel::HEIGHT;
// Each panel expectation keeps its picture and the panel after its pass.
constexpr size_t MAX_EXPECTATIONS = 1000, MAX_PANEL_EXPECTATIONS = 64;

// The slash stays, so that a file name can be appended as it is: "tests/a.toml" gives "tests/",
// and "a.toml" gives "", which leaves the name relative to the working directory.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A compiled pattern; empty with the reason when it is not one.
struct Pattern {
    // Owned: the destructor frees it, and copying is deleted because two owners would free it
    // twice. compile() overwrites it without freeing, so a Pattern is compiled once.
    pcre2_code* code = nullptr;
    Pattern() = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() {
        if (code)
            pcre2_code_free(code);
    }
    bool compile(const std::string& text, std::string& why) {
        int err = 0;
        PCRE2_SIZE at = 0;
        // The length is passed, so the text needs no terminator. PCRE2_MULTILINE lets ^ and $
        // match at the start and end of each line inside the subject, which may hold many lines of
        // output; `at` receives the offset of an error.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_MULTILINE, &err, &at,
                             nullptr);
        if (code)
            return true;
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        why = std::string(reinterpret_cast<const char*>(buf)) + " at offset " + std::to_string(at);
        return false;
    }
    // 1 matched, 0 not, -1 the match gave up. Once a stop signal has come
    // nothing is matched: a scenario's patterns, each up to its match limit,
    // could otherwise hold the run for minutes before it ends.
    int search(const std::string& subject) const {
        if (stopSignal())
            return -1;
        // Needs a compiled `code`. The match data is sized for the pattern's groups, so a match
        // cannot return 0 for want of room.
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        pcre2_match_context* mc = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(mc, MATCH_LIMIT);
        const int rc =
            pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, mc);
        pcre2_match_context_free(mc);
        pcre2_match_data_free(md);
        // A match returns a positive count. Every error but PCRE2_ERROR_NOMATCH becomes -1, the
        // match limit being one of them, so that a pattern that gave up is not reported as text
        // that did not match.
        return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
    }
};

// A PNG as RGB888 (libpng's simplified reader: any PNG, alpha composed on
// black); false with the reason.
bool readPng(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb, std::string& why) {
    std::vector<uint8_t> bytes;
    if (!readInputFile(path, MAX_PICTURE_BYTES, bytes, why))
        return false;
    png_image image;
    // libpng wants the structure zeroed and its version set before the first call; `message` holds
    // the reason once a call has failed.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        why = std::string("not a PNG picture (") + image.message + ")";
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    // Checked from the header alone, before the pixel buffer is made. The read has begun by then,
    // so png_image_free() must release what libpng holds.
    if (width != W || height != H) {
        png_image_free(&image);
        why = std::to_string(width) + "x" + std::to_string(height) + ", not the panel's 220x176";
        return false;
    }
    // 220 x 176 pixels of 3 bytes make 116160. The row stride of 0 below means rows without
    // padding, the layout compare() indexes.
    rgb.assign(PNG_IMAGE_SIZE(image), 0);
    const png_color black = {0, 0, 0};
    if (!png_image_finish_read(&image, &black, rgb.data(), 0, nullptr)) {
        why = std::string("cannot read the PNG picture (") + image.message + ")";
        png_image_free(&image);
        return false;
    }
    return true;
}

// The scenario file's reader: every error names the line.
class Reader {
public:
    // Both are kept as references and must outlive the reader; an error goes straight to the
    // caller's string.
    Reader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    bool fail(const toml::node& n, const std::string& what) {
        error_ = path_ + ":" + std::to_string(n.source().begin.line) + ": " + what;
        return false;
    }
    bool fail(int line, const std::string& what) {
        error_ = path_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // Only the keys named: a misspelt one is an error, not a silent default.
    bool onlyKeys(const toml::table& t, std::initializer_list<const char*> keys, const char* where) {
        for (auto&& [key, value] : t) {
            bool known = false;
            for (const char* k : keys)
                known = known || key.str() == k;
            if (!known)
                return fail(value, std::string("unknown key '") + frontend::printable(std::string(key.str())) + "' in " +
                                       where);
        }
        return true;
    }

    // An absent key is no error and leaves `out` as it was, so the caller's value is the default,
    // and a required key has to be looked for with get(). The range includes both ends.
    bool integer(const toml::table& t, const char* key, int64_t lo, int64_t hi, int64_t& out) {
        const toml::node* n = t.get(key);
        if (!n)
            return true;
        // value_exact() converts nothing: 5.0 or "5" is refused, not taken as 5.
        const auto v = n->value_exact<int64_t>();
        if (!v || *v < lo || *v > hi)
            return fail(*n, std::string("'") + key + "' is not a whole number from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
        out = *v;
        return true;
    }

    bool text(const toml::table& t, const char* key, std::string& out) {
        const toml::node* n = t.get(key);
        if (!n)
            return true;
        const auto v = n->value_exact<std::string>();
        if (!v)
            return fail(*n, std::string("'") + key + "' is not a string");
        out = *v;
        return true;
    }

    // A button or a list of them.
    bool buttons(const toml::node& n, std::vector<std::string>& out) {
        auto one = [&](const toml::node& b) {
            const auto v = b.value_exact<std::string>();
            if (!v)
                return fail(b, "a button is a string: a, b, reset, flash, up, down, left or right");
            std::string error;
            // A name is tried as a whole press list, "up" as "up@0", so PressScript decides which
            // buttons exist. The parsed result is dropped.
            if (!frontend::PressScript::parse(*v + "@0", error))
                return fail(b, "unknown button '" + frontend::printable(*v) + "' (a, b, reset, flash, up, down, left, right)");
            out.push_back(*v);
            return true;
        };
        if (const toml::array* a = n.as_array()) {
            for (const toml::node& b : *a)
                if (!one(b))
                    return false;
            return true;
        }
        return one(n);
    }

private:
    const std::string& path_;
    std::string& error_;
};

// TOML's whole numbers are signed 64-bit, so as an upper bound this refuses nothing a file can
// hold; it leaves room to add 1 in uint64_t without wrapping.
constexpr int64_t PASS_MAX = std::numeric_limits<int64_t>::max();

// Walks the steps with `at` as the current pass and `held` as the presses still open, and writes
// each press to `pressList` when it ends. With 10 passes, pressing a after a wait of 2 (pass 3)
// and releasing it after a wait of 3 more (pass 6) gives "a@2-4": passes 3 to 5, counted from 0.
bool readSteps(Reader& r, const toml::node* steps, uint64_t passes, std::string& pressList) {
    if (!steps)
        return true;
    const toml::array* list = steps->as_array();
    if (!list)
        return r.fail(*steps, "'step' is a list of tables ([[step]])");
    struct Held {
        std::string button;
        uint64_t from;  // from 1
    };
    std::vector<Held> held;
    uint64_t at = 1;
    // Ends the press of `button` just before pass `until`. False when it is not held, which is an
    // error for a 'release' key but not for a new press.
    auto release = [&](const std::string& button, uint64_t until) {
        // PressScript counts passes from 0; a press held to pass `until - 1`.
        for (size_t i = 0; i < held.size(); ++i) {
            // Compared in lower case, so that a press written "A" is ended by a release of "a".
            std::string a = held[i].button, b = button;
            for (char& c : a)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            for (char& c : b)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (a != b)
                continue;
            // A press that ends at the pass it began covers no pass and would give a range running
            // backwards: from 3 to 3 would be "2-1".
            if (until > held[i].from) {
                pressList += (pressList.empty() ? "" : ",") + held[i].button + "@" + std::to_string(held[i].from - 1) +
                             "-" + std::to_string(until - 2);
            }
            held.erase(held.begin() + static_cast<long>(i));
            return true;
        }
        return false;
    };
    for (const toml::node& n : *list) {
        const toml::table* t = n.as_table();
        if (!t)
            return r.fail(n, "a step is a table ([[step]])");
        if (!r.onlyKeys(*t, {"wait", "pass", "press", "release"}, "a step"))
            return false;
        int64_t wait = 0, pass = 0;
        if (!r.integer(*t, "wait", 0, PASS_MAX, wait) || !r.integer(*t, "pass", 1, PASS_MAX, pass))
            return false;
        // Asked of the table and not of the values, as a written 'wait = 0' equals the default.
        if (t->get("wait") && t->get("pass"))
            return r.fail(n, "a step has 'wait' or 'pass', not both");
        if (t->get("pass") && static_cast<uint64_t>(pass) < at)
            return r.fail(n, "step at pass " + std::to_string(pass) + " comes after the steps reached pass " +
                                 std::to_string(at));
        // Waits add up, saturating: steps that wait past 2^64 passes stay
        // past the scenario's end rather than wrapping round to its start.
        const uint64_t waited = static_cast<uint64_t>(wait) > UINT64_MAX - at ? UINT64_MAX : at + static_cast<uint64_t>(wait);
        // 'pass' sets the pass outright, 'wait' adds to the last step's, and a step with neither
        // acts at the same pass as the one before. Counting starts at 1, so a first step with a
        // wait of 2 acts at pass 3.
        at = t->get("pass") ? static_cast<uint64_t>(pass) : waited;
        if (at > passes && (t->get("press") || t->get("release")))
            return r.fail(n, "this step's pass " + std::to_string(at) + " lies past the scenario's last pass " +
                                 std::to_string(passes));
        std::vector<std::string> up, down;
        if (const toml::node* p = t->get("release"); p && !r.buttons(*p, up))
            return false;
        if (const toml::node* p = t->get("press"); p && !r.buttons(*p, down))
            return false;
        // Releases before presses: a step that does both to one button ends the old press and
        // starts another. The other way round, the release would end the press just begun.
        for (const std::string& b : up)
            if (!release(b, at))
                return r.fail(n, "'" + frontend::printable(b) + "' is released but not held");
        for (const std::string& b : down) {
            release(b, at);  // pressed again: the new press goes on from here
            held.push_back({b, at});
        }
    }
    // Over a copy, because release() erases from `held`. What is still held lasts through the last
    // pass: with 10 passes `until` is 11, and the range ends at 9 counted from 0.
    for (const Held& h : std::vector<Held>(held))
        release(h.button, passes + 1);
    return true;
}

// Finds the one kind key of the table, then lets that kind's case name the keys it allows, check
// the values and make a default name. Patterns and pictures are tried here, so that a bad one
// stops the scenario before the run.
bool readExpectation(Reader& r, const toml::node& n, const std::string& folder, Expectation& e, uint64_t passes) {
    const toml::table* t = n.as_table();
    if (!t)
        return r.fail(n, "an expectation is a table ([[expect]])");
    e.line = static_cast<int>(n.source().begin.line);
    static const std::pair<const char*, Expectation::Kind> KINDS[] = {
        {"serial", Expectation::Kind::Serial},  {"semihosting", Expectation::Kind::Semihosting},
        {"panel", Expectation::Kind::Panel},    {"cycles", Expectation::Kind::Cycles},
        {"no_fault", Expectation::Kind::NoFault}, {"exit", Expectation::Kind::Exit}};
    const char* kindKey = nullptr;
    // The loop goes on after a hit, so that a table with two kinds is refused and not judged by
    // one of them.
    for (const auto& [key, kind] : KINDS)
        if (t->get(key)) {
            if (kindKey)
                return r.fail(n, std::string("an expectation has one kind: '") + kindKey + "' and '" + key + "' given");
            kindKey = key;
            e.kind = kind;
        }
    if (!kindKey)
        return r.fail(n, "an expectation needs one of serial, semihosting, panel, cycles, no_fault, exit");
    if (!r.text(*t, "name", e.name))
        return false;
    const toml::node& value = *t->get(kindKey);
    int64_t v = 0;
    switch (e.kind) {
    case Expectation::Kind::Serial:
    case Expectation::Kind::Semihosting: {
        if (!r.onlyKeys(*t, {kindKey, "by", "name"}, "this expectation") || !r.text(*t, kindKey, e.pattern) ||
            !r.integer(*t, "by", 1, static_cast<int64_t>(passes), v))
            return false;
        // 0 when 'by' is absent; a serial pattern is then tried on the whole run's text in
        // finish().
        e.by = static_cast<uint64_t>(v);
        // Compiled to test it and dropped. passEnded() and finish() compile the text again and
        // rely on it having passed here.
        Pattern p;
        std::string why;
        if (!p.compile(e.pattern, why))
            return r.fail(value, "'" + frontend::printable(e.pattern) + "' is not a pattern: " + why);
        if (e.name.empty())
            e.name = std::string(kindKey) + " matches /" + e.pattern + "/" +
                     (e.by ? " by pass " + std::to_string(e.by) : "");
        return true;
    }
    case Expectation::Kind::Panel: {
        if (!r.onlyKeys(*t, {kindKey, "at", "region", "tolerance", "name"}, "this expectation") ||
            !r.text(*t, kindKey, e.picture) || !r.integer(*t, "tolerance", 0, 255, v))
            return false;
        e.tolerance = static_cast<int>(v);
        // Needed before integer(), which would leave the tolerance in `v` and have it taken for
        // the pass.
        if (!t->get("at"))
            return r.fail(n, "a panel expectation needs 'at', the pass after which the panel is compared");
        if (!r.integer(*t, "at", 1, static_cast<int64_t>(passes), v))
            return false;
        e.at = static_cast<uint64_t>(v);
        e.width = W;
        e.height = H;
        if (const toml::node* region = t->get("region")) {
            const toml::array* a = region->as_array();
            int64_t q[4];
            bool good = a && a->size() == 4;
            // Even places are x and width, held to W, odd ones y and height, held to H. The first
            // bad value ends the loop.
            for (size_t i = 0; good && i < 4; ++i) {
                const auto c = (*a)[i].value_exact<int64_t>();
                good = c && *c >= 0 && *c <= (i % 2 ? H : W);
                q[i] = good ? *c : 0;
            }
            // `good` is tested first, as the rest of q is unset after a bad value. Each value can
            // be in range and the sum not: [200, 0, 30, 10] reaches 230, past 220.
            if (!good || q[2] < 1 || q[3] < 1 || q[0] + q[2] > W || q[1] + q[3] > H)
                return r.fail(*region, "'region' is [x, y, width, height] within the panel's 220x176, at least 1x1");
            e.x = static_cast<int>(q[0]);
            e.y = static_cast<int>(q[1]);
            e.width = static_cast<int>(q[2]);
            e.height = static_cast<int>(q[3]);
        }
        e.picturePath = !e.picture.empty() && e.picture[0] == '/' ? e.picture : folder + e.picture;
        int pw = 0, ph = 0;
        std::string why;
        // readPng() refuses other sizes, so the reference covers the whole panel even when a
        // region is given, and both are indexed alike.
        if (e.picture.empty() || !readPng(e.picturePath, pw, ph, e.reference, why))
            return r.fail(value, "the picture '" + frontend::printable(e.picture) + "': " + (e.picture.empty() ? "no name" : why));
        if (e.name.empty())
            e.name = "panel after pass " + std::to_string(e.at) + " is " + baseOf(e.picture);
        return true;
    }
    case Expectation::Kind::Cycles: {
        if (!r.onlyKeys(*t, {kindKey, "passes", "name"}, "this expectation") ||
            !r.integer(*t, kindKey, 1, PASS_MAX, v))
            return false;
        e.maxCycles = static_cast<uint64_t>(v);
        e.first = 1;
        e.last = passes;
        if (const toml::node* range = t->get("passes")) {
            const auto s = range->value_exact<std::string>();
            const size_t dash = s ? s->find('-') : std::string::npos;
            // Without a dash substr(0, npos) is the whole text, so "7" gives 7 to 7, as "3-8"
            // gives 3 to 8.
            const auto a = s ? frontend::parsePassNumber(s->substr(0, dash)) : std::nullopt;
            const auto b = s ? frontend::parsePassNumber(dash == std::string::npos ? *s : s->substr(dash + 1)) : std::nullopt;
            if (!a || !b || *a < 1 || *a > *b || *b > passes)
                return r.fail(*range, "'passes' is a range \"A-B\" (or \"N\") within passes 1 to " +
                                          std::to_string(passes));
            e.first = *a;
            e.last = *b;
        }
        if (e.name.empty())
            e.name = "passes " + std::to_string(e.first) + "-" + std::to_string(e.last) + " within " +
                     std::to_string(e.maxCycles) + " cycles";
        return true;
    }
    case Expectation::Kind::NoFault: {
        if (!r.onlyKeys(*t, {kindKey, "name"}, "this expectation"))
            return false;
        if (value.value_exact<bool>() != std::optional<bool>(true))
            return r.fail(value, "'no_fault' is written 'no_fault = true'");
        if (e.name.empty())
            e.name = "no fault";
        return true;
    }
    case Expectation::Kind::Exit: {
        if (!r.onlyKeys(*t, {kindKey, "name"}, "this expectation") ||
            !r.integer(*t, kindKey, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                       e.status))
            return false;
        if (e.name.empty())
            e.name = "the firmware exits with status " + std::to_string(e.status);
        return true;
    }
    }
    return true;
}

}  // namespace

bool Scenario::needsCycles() const {
    for (const Expectation& e : expect)
        if (e.kind == Expectation::Kind::Cycles)
            return true;
    return false;
}

// Fills `out` only once the whole file has been accepted; on a failure it is untouched, and
// `error` holds one line that begins with the file or, when the file cannot be read, with the
// option.
bool loadScenario(const std::string& path, Scenario& out, std::string& error) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readInputFile(path, MAX_SCENARIO_BYTES, bytes, why)) {
        error = "--scenario " + path + ": " + why;
        return false;
    }
    const std::string text(bytes.begin(), bytes.end());
    Reader r(path, error);
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + frontend::printable(std::string(e.description()));
        return false;
    }
    Scenario s;
    s.path = path;
    if (!r.onlyKeys(doc, {"name", "passes", "step", "expect"}, "the scenario") || !r.text(doc, "name", s.name))
        return false;
    int64_t passes = 0;
    if (!doc.get("passes"))
        return r.fail(1, "the scenario needs 'passes', the number of passes it runs");
    if (!r.integer(doc, "passes", 1, PASS_MAX, passes))
        return false;
    s.passes = static_cast<uint64_t>(passes);
    if (s.name.empty()) {
        s.name = baseOf(path);
        // "tests/spin.toml" gives "spin"; a name whose only dot is its first character keeps it.
        if (const size_t dot = s.name.rfind('.'); dot != std::string::npos && dot > 0)
            s.name.resize(dot);
    }
    std::string pressList;
    if (!readSteps(r, doc.get("step"), s.passes, pressList))
        return false;
    if (!pressList.empty()) {
        auto script = frontend::PressScript::parse(pressList, why);
        if (!script)
            return r.fail(1, "the steps' buttons: " + why);
        s.press = *script;
    }
    const toml::node* expect = doc.get("expect");
    if (!expect)
        return r.fail(1, "the scenario expects nothing: add an [[expect]]");
    const toml::array* list = expect->as_array();
    if (!list)
        return r.fail(*expect, "'expect' is a list of tables ([[expect]])");
    size_t panels = 0;
    for (const toml::node& n : *list) {
        if (s.expect.size() == MAX_EXPECTATIONS)
            return r.fail(n, "more than " + std::to_string(MAX_EXPECTATIONS) + " expectations");
        Expectation e;
        if (!readExpectation(r, n, folderOf(path), e, s.passes))
            return false;
        if (e.kind == Expectation::Kind::Panel && ++panels > MAX_PANEL_EXPECTATIONS)
            return r.fail(n, "more than " + std::to_string(MAX_PANEL_EXPECTATIONS) + " panel expectations");
        s.expect.push_back(std::move(e));
    }
    out = std::move(s);
    return true;
}

// What the run showed each expectation, and the outcome.
struct ScenarioCheck::State {
    std::string serial;
    bool serialOverflow = false;
    uint64_t lastPass = 0;   // the last pass that ended
    // 0 while there was no fault, as passes count from 1.
    uint64_t faultPass = 0;  // the pass the machine stopped in
    std::string fault;
    uint64_t totalCycles = 0;
    struct Outcome {
        bool decided = false, passed = false;
        std::string message, detail;
        // Panel: the panel after its pass, and the pictures of a mismatch.
        std::vector<uint8_t> actual;
        std::string actualPath, diffPath;
        std::vector<uint8_t> actualPng, diffPng;
        // Cycles: the worst pass in range, the first one over, how many over.
        uint64_t worstPass = 0, worstCycles = 0, overPass = 0, overCycles = 0, over = 0, seen = 0;
    };
    // In step with Scenario::expect: the same index in both.
    std::vector<Outcome> out;
};

ScenarioCheck::ScenarioCheck(const Scenario& scenario, machines::Machine& machine)
    : s_(scenario), machine_(machine), st_(std::make_unique<State>()) {
    st_->out.resize(s_.expect.size());
    st_->serial.reserve(4096);
    // The host is given these pointers until the destructor clears them. State lies on the heap
    // behind st_, so its address holds.
    host::setSerialCopy(&st_->serial, MAX_SERIAL_BYTES, &st_->serialOverflow);
}

// Runs before st_ is destroyed, so that the host is not left with pointers into a freed State.
ScenarioCheck::~ScenarioCheck() { host::setSerialCopy(nullptr, 0, nullptr); }

namespace {

// The end of a long text is kept, as it is what was printed last: "abcdef" cut to 2 gives "...ef".
std::string tail(const std::string& text, size_t n) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// To be called once for each pass, in order, with an empty `fault` when the machine goes on.
// Settles the serial patterns whose 'by' is this pass and gathers what the panel and cycles
// expectations need for finish().
void ScenarioCheck::passEnded(uint64_t pass, const std::string& fault) {
    State& st = *st_;
    st.lastPass = pass;
    // A pass that faulted counts as -1, which keeps it out of the total and out of the cycles
    // ranges.
    const int64_t cycles = fault.empty() ? machine_.lastPassCycles() : -1;
    if (cycles > 0)
        st.totalCycles += static_cast<uint64_t>(cycles);
    if (!fault.empty() && !st.faultPass) {
        st.faultPass = pass;
        st.fault = fault;
    }
    for (size_t i = 0; i < s_.expect.size(); ++i) {
        const Expectation& e = s_.expect[i];
        State::Outcome& o = st.out[i];
        if (o.decided)
            continue;
        switch (e.kind) {
        case Expectation::Kind::Serial:
            // A `by` of 0 equals no pass, so a pattern without one stays open until finish().
            if (e.by == pass) {
                Pattern p;
                std::string why;
                p.compile(e.pattern, why);
                const int m = p.search(st.serial);
                o.decided = true;
                o.passed = m == 1;
                if (!o.passed) {
                    o.message = m < 0 ? "the pattern /" + e.pattern + "/ gave up matching (too much backtracking)"
                                      : "the serial text did not match /" + e.pattern + "/ by pass " +
                                            std::to_string(pass) + " (" + std::to_string(st.serial.size()) +
                                            " bytes by then" + (st.serialOverflow ? ", the first 1 MiB kept" : "") + ")";
                    o.detail = tail(st.serial, 2000);
                }
            }
            break;
        case Expectation::Kind::Panel:
            if (e.at == pass)
                o.actual = panelRgb888(machine_.panel());
            break;
        case Expectation::Kind::Cycles:
            if (pass >= e.first && pass <= e.last && cycles >= 0) {
                const uint64_t c = static_cast<uint64_t>(cycles);
                ++o.seen;
                // The second test takes the first pass in range even at 0 cycles, so worstPass is
                // set whenever `seen` is not 0.
                if (c > o.worstCycles || !o.worstPass) {
                    o.worstCycles = c;
                    o.worstPass = pass;
                }
                // The increment counts every pass over the limit, while the body runs for the
                // first alone. With a limit of 100 and passes 1 to 3 of 90, 120 and 130 cycles,
                // `over` ends at 2, overPass is 2 with 120, and the worst is pass 3 with 130.
                if (c > e.maxCycles && !o.over++) {
                    o.overPass = pass;
                    o.overCycles = c;
                }
            }
            break;
        default:
            break;
        }
    }
}

namespace {

// The difference picture: the actual panel in dim grey, every pixel over the
// tolerance in full red, the region's outside darker still.
void compare(const Expectation& e, const std::vector<uint8_t>& actual, uint64_t& differing, int& worst, int& wx,
             int& wy, std::vector<uint8_t>& diff) {
    diff.assign(actual.size(), 0);
    differing = 0;
    worst = 0;
    wx = wy = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = (static_cast<size_t>(y) * W + x) * 3;
            const int grey = (actual[i] + actual[i + 1] + actual[i + 2]) / 3;
            const bool inside = x >= e.x && x < e.x + e.width && y >= e.y && y < e.y + e.height;
            int d = 0;
            // The largest of the three channel differences. Outside the region it stays 0, which
            // cannot exceed a tolerance of 0 or more.
            for (int c = 0; c < 3 && inside; ++c)
                d = std::max(d, std::abs(static_cast<int>(actual[i + c]) - e.reference[i + c]));
            // Strictly over: with a tolerance of 5 a difference of 5 passes and 6 does not.
            if (d > e.tolerance) {
                ++differing;
                if (d > worst) {
                    worst = d;
                    wx = x;
                    wy = y;
                }
                diff[i] = 255;
            } else {
                const uint8_t v = static_cast<uint8_t>(inside ? grey / 3 : grey / 8);
                diff[i] = diff[i + 1] = diff[i + 2] = v;
            }
        }
}

// The pictures of expectation `index` beside the report: REPORT-N-actual.png
// and REPORT-N-diff.png, the report's extension (.xml) left out.
std::string besideReport(const std::string& report, size_t index, const char* what) {
    std::string stem = report;
    const size_t slash = stem.rfind('/');
    const size_t dot = stem.rfind('.');
    // A dot in a folder's name is not an extension. "out/report.xml" with index 0 and "diff" gives
    // "out/report-1-diff.png", and "out.d/report" keeps its dot.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        stem.resize(dot);
    return stem + "-" + std::to_string(index + 1) + "-" + what + ".png";
}

}  // namespace

// To be called when the run is over, with the report's path ("-" for standard output, empty for
// none). Every outcome is decided afterwards, so a second call changes nothing. A mismatched panel
// only gets its pictures encoded here; deliver() hands them to the outputs.
void ScenarioCheck::finish(const std::string& report) {
    State& st = *st_;
    const std::string ended = st.faultPass ? "the firmware faulted in pass " + std::to_string(st.faultPass) + ": " + st.fault
                                           : "the run ended after pass " + std::to_string(st.lastPass);
    for (size_t i = 0; i < s_.expect.size(); ++i) {
        const Expectation& e = s_.expect[i];
        State::Outcome& o = st.out[i];
        if (o.decided)
            continue;
        o.decided = true;
        switch (e.kind) {
        case Expectation::Kind::Serial: {
            // passEnded() would have decided this one at pass `by`; still open, that pass did not
            // come.
            if (e.by) {
                o.message = "pass " + std::to_string(e.by) + " never ended (" + ended + ")";
                break;
            }
            Pattern p;
            std::string why;
            p.compile(e.pattern, why);
            const int m = p.search(st.serial);
            o.passed = m == 1;
            if (!o.passed) {
                o.message = m < 0 ? "the pattern /" + e.pattern + "/ gave up matching (too much backtracking)"
                                  : "the serial text never matched /" + e.pattern + "/ (" +
                                        std::to_string(st.serial.size()) + " bytes" +
                                        (st.serialOverflow ? ", the first 1 MiB kept" : "") + ")";
                o.detail = tail(st.serial, 2000);
            }
            break;
        }
        case Expectation::Kind::Semihosting: {
            const std::string* text = machine_.semihostingOutput();
            if (!text) {
                o.message = "this machine has no semihosting output";
                break;
            }
            Pattern p;
            std::string why;
            p.compile(e.pattern, why);
            o.passed = p.search(*text) == 1;
            if (!o.passed) {
                o.message = "the semihosting output never matched /" + e.pattern + "/";
                o.detail = tail(*text, 2000);
            }
            break;
        }
        case Expectation::Kind::Panel: {
            if (o.actual.empty()) {
                o.message = "pass " + std::to_string(e.at) + " never ended (" + ended + ")";
                break;
            }
            uint64_t differing;
            int worst, wx, wy;
            std::vector<uint8_t> diff;
            compare(e, o.actual, differing, worst, wx, wy, diff);
            o.passed = differing == 0;
            if (o.passed)
                break;
            o.message = "the panel after pass " + std::to_string(e.at) + " differs from " + e.picture + ": " +
                        std::to_string(differing) + " of " + std::to_string(e.width * e.height) +
                        " pixels by more than " + std::to_string(e.tolerance) + " (the most " + std::to_string(worst) +
                        ", at " + std::to_string(wx) + ", " + std::to_string(wy) + ")";
            // Without a report file there is no path to derive the pictures' names from, so the
            // message is all there is.
            if (report.empty() || report == "-") {
                o.message += report.empty() ? "; --junit FILE writes the actual and difference pictures beside FILE"
                                            : "; no pictures beside a report on standard output";
                break;
            }
            o.actualPath = besideReport(report, i, "actual");
            o.diffPath = besideReport(report, i, "diff");
            o.actualPng = encodePng(o.actual.data(), W, H);
            o.diffPng = encodePng(diff.data(), W, H);
            o.message += "; the actual picture: " + o.actualPath + ", the difference: " + o.diffPath;
            break;
        }
        case Expectation::Kind::Cycles:
            // Asked first, as such a machine leaves `seen` at 0 and would otherwise be told as a
            // run that ended early.
            if (machine_.lastPassCycles() < 0) {
                o.message = "this machine counts no cycles (the firmware does)";
            } else if (o.over) {
                o.message = "pass " + std::to_string(o.overPass) + " took " + std::to_string(o.overCycles) +
                            " cycles, over " + std::to_string(e.maxCycles) + " (" + std::to_string(o.over) + " of " +
                            std::to_string(o.seen) + " passes over; the most: pass " + std::to_string(o.worstPass) +
                            ", " + std::to_string(o.worstCycles) + ")";
            } else if (o.seen < e.last - e.first + 1) {
                // `seen` counts the passes in range that ended without a fault: 1-10 needs 10 of
                // them.
                o.message = "passes " + std::to_string(e.first) + "-" + std::to_string(e.last) + " did not all end (" +
                            ended + ")";
            } else {
                o.passed = true;
                o.detail = "the most: pass " + std::to_string(o.worstPass) + ", " + std::to_string(o.worstCycles) +
                           " cycles";
            }
            break;
        case Expectation::Kind::NoFault:
            o.passed = st.faultPass == 0;
            if (!o.passed)
                o.message = ended;
            break;
        case Expectation::Kind::Exit: {
            int64_t status = 0;
            if (!machine_.firmwareExit(status)) {
                o.message = "the run did not end by the firmware's own exit (" + ended + ")";
            } else if (status != e.status) {
                o.message = "the firmware exited with status " + std::to_string(status) + ", not " +
                            std::to_string(e.status);
            } else {
                o.passed = true;
            }
            break;
        }
        }
    }
}

bool ScenarioCheck::passed() const {
    // An outcome not yet decided counts as failed, so the answer is meant for after finish().
    for (const State::Outcome& o : st_->out)
        if (!o.passed)
            return false;
    return true;
}

namespace {

// Text for XML 1.0: the control bytes and what is not UTF-8 shown as \xNN
// (printable()), then the markup characters escaped.
std::string xml(const std::string& s) {
    std::string out;
    // Each character is replaced on its own, so the & of an entity just written is not escaped
    // again. Quotes are escaped too, as the result goes into attributes as well as between tags.
    for (char c : frontend::printable(s)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The device's time in seconds, to the microsecond.
std::string seconds(uint64_t cycles) {
    // 48 cycles to the microsecond, rounded down: 72000000 cycles give 1500000 us and "1.500000".
    const uint64_t us = cycles / 48;
    char buf[40];
    snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
             static_cast<unsigned long long>(us % 1000000));
    return buf;
}

}  // namespace

std::string ScenarioCheck::junit() const {
    size_t failures = 0;
    for (const State::Outcome& o : st_->out)
        failures += !o.passed;
    const std::string n = std::to_string(s_.expect.size()), f = std::to_string(failures);
    // The time is the machine's, from the cycles of the passes that did not fault. All
    // expectations share the one run, so each test case below has time 0.
    const std::string time = seconds(st_->totalCycles);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"globe-demo\" tests=\"" + n + "\" failures=\"" + f + "\" errors=\"0\" time=\"" + time +
         "\">\n";
    x += "  <testsuite name=\"" + xml(s_.name) + "\" tests=\"" + n + "\" failures=\"" + f +
         "\" errors=\"0\" skipped=\"0\" time=\"" + time + "\">\n";
    x += "    <properties>\n      <property name=\"scenario\" value=\"" + xml(s_.path) + "\"/>\n" +
         "      <property name=\"passes\" value=\"" + std::to_string(s_.passes) + "\"/>\n    </properties>\n";
    for (size_t i = 0; i < s_.expect.size(); ++i) {
        const Expectation& e = s_.expect[i];
        const State::Outcome& o = st_->out[i];
        x += "    <testcase name=\"" + xml(e.name) + "\" classname=\"" + xml(s_.name) + "\" time=\"0\">\n";
        // A failure carries its message and the text behind it. Of the outcomes that pass, those
        // of cycles alone have a detail, the worst pass, which goes into system-out.
        if (!o.passed)
            x += "      <failure message=\"" + xml(o.message) + "\" type=\"expectation\">" + xml(o.detail) +
                 "</failure>\n";
        else if (!o.detail.empty())
            x += "      <system-out>" + xml(o.detail) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

std::vector<std::string> ScenarioCheck::failureLines() const {
    std::vector<std::string> lines;
    for (size_t i = 0; i < s_.expect.size(); ++i)
        if (!st_->out[i].passed)
            lines.push_back(s_.path + ":" + std::to_string(s_.expect[i].line) + ": " + s_.expect[i].name +
                            ": FAILED: " + st_->out[i].message);
    return lines;
}

// Adds the pictures of each panel mismatch to the run's outputs, then the report, if --junit was
// opened. The files are put in place by outputs.commit(), together with the run's others.
bool ScenarioCheck::deliver(RunOutputs& outputs, std::string& error) const {
    for (const State::Outcome& o : st_->out) {
        if (o.actualPath.empty())
            continue;
        // finish() leaves an empty picture when the encoding failed, and that is reported here.
        if (o.actualPng.empty() || o.diffPng.empty()) {
            error = "cannot encode the pictures of a panel mismatch";
            return false;
        }
        // Each picture an output of its own name, checked against the others.
        for (const auto& [path, png] : {std::make_pair(&o.actualPath, &o.actualPng), std::make_pair(&o.diffPath, &o.diffPng)}) {
            const std::string option = "--junit's picture " + *path;
            if (!outputs.add({option, *path}, error) || !outputs.deliver(option, *png, error))
                return false;
        }
    }
    return !outputs.has("--junit") || outputs.deliver("--junit", junit(), error);
}

}  // namespace sim
