/*
 * Turns one profile of the emulated firmware into several text formats: a table per function,
 * callgrind data, collapsed stacks and an lcov tracefile, while TraceWriter streams a JSON
 * timeline pass by pass. The profile holds a tree of calls, whose nodes carry their own costs, and
 * counters per code address. The tree gives inclusive costs and call counts; the address counters
 * give costs and coverage per source line. Both sides meet in the function index, which numbers
 * the image's functions, the code outside them and the exceptions in one range, and which
 * profileFunctionName turns into a name for the reports.
 */
#include "machines/profile_report.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "fwemu/chip_map.h"
#include "machines/instruction_trace.h"

namespace machines {
using fwemu::Emulator;
using fwemu::Profile;
namespace {

// The names stand in the order of the entries of Profile::Costs, because the cost columns are
// printed by walking that array.
const char* const EVENT_NAMES = "Cycles Instructions FlashReads BusWrites";

// At 48 MHz a millisecond is 48000 cycles, so 800000 cycles give "16.667".
std::string milliseconds(uint64_t cycles) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", cycles / (fwemu::chip::CPU_HZ / 1000.0));
    return buf;
}

// Numbers from 16 up are the chip's interrupts, counted from 0: 20 gives "exception 20 (IRQ 4)".
// Below 16, an empty table entry reads as "reserved".
std::string exceptionName(uint32_t n) {
    static const char* const SYSTEM[16] = {nullptr, "Reset",   "NMI",    "HardFault", nullptr, nullptr,
                                           nullptr, nullptr,   nullptr,  nullptr,     nullptr, "SVCall",
                                           nullptr, nullptr,   "PendSV", "SysTick"};
    std::string what = n < 16 && SYSTEM[n] ? SYSTEM[n] : n >= 16 ? "IRQ " + std::to_string(n - 16) : "reserved";
    return "exception " + std::to_string(n) + " (" + what + ")";
}

// Each node's inclusive costs: its own and its descendants' (a node's
// children come after it).
std::vector<Profile::Costs> inclusiveByNode(const Profile& p) {
    std::vector<Profile::Costs> incl(p.nodes.size());
    // Walking backwards finishes every child before its parent is read, so one sweep is enough.
    // Node 0 is the root and has no parent to add to.
    for (size_t i = p.nodes.size(); i-- > 0;) {
        for (int e = 0; e < Profile::EVENTS; ++e)
            incl[i][e] += p.nodes[i].self[e];
        if (i > 0)
            for (int e = 0; e < Profile::EVENTS; ++e)
                incl[p.nodes[i].parent][e] += incl[i][e];
    }
    return incl;
}

// The function of every code address, as the emulator finds it.
uint32_t functionOf(const ProfileSource& s, uint32_t pc) {
    const auto& fns = s.image.functions();
    // The search finds the first function that starts after pc, so the one before it is the only
    // candidate. This needs the functions sorted by address. The size check sends a pc in a gap
    // between two functions to outside().
    auto it = std::upper_bound(fns.begin(), fns.end(), pc,
                               [](uint32_t a, const fwemu::Symbol& sym) { return a < sym.address; });
    if (it != fns.begin() && pc < std::prev(it)->address + std::prev(it)->size)
        return static_cast<uint32_t>(std::prev(it) - fns.begin());
    return s.profile.outside();
}

// Exceptions come last in the function index, so the index of exception 64 is one past the last
// one counted, exception 63. Arrays of this size hold every index below it.
uint32_t functionCount(const Profile& p) { return p.exception(64); }

std::string passesLine(const ProfileSource& s) {
    std::string out;
    if (s.passes == 0)
        return "no pass profiled";
    // Passes 2 to 11 with the start-up left out read "passes 2-11 (10 passes; pass 1, the
    // start-up, left out)".
    out = s.firstPass == s.lastPass ? "pass " + std::to_string(s.firstPass)
                                    : "passes " + std::to_string(s.firstPass) + "-" + std::to_string(s.lastPass);
    out += " (" + std::to_string(s.passes) + (s.passes == 1 ? " pass" : " passes");
    if (s.startupLeftOut)
        out += "; pass 1, the start-up, left out";
    out += ")";
    return out;
}

std::string jsonQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: without it, the bytes of a UTF-8 name above
            // 0x7f would be negative and be escaped as control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// The order of the tests follows the index: the image's functions first, then the one entry for
// code outside them, then the exceptions, whose number is the distance from exception(0).
std::string profileFunctionName(const ProfileSource& s, uint32_t f) {
    const auto& fns = s.image.functions();
    if (f < fns.size())
        return demangle(fns[f].name);
    if (f == s.profile.outside())
        return "(outside any function symbol)";
    return exceptionName(f - s.profile.exception(0));
}

// Sums the call tree by function. A function has a node for each path that reaches it, so own
// costs and calls simply add up, while inclusive costs need the check for recursion below. Node 0,
// the root, is no function and is passed over.
ProfileTotals profileTotals(const Profile& p) {
    const auto incl = inclusiveByNode(p);
    ProfileTotals t;
    const uint32_t n = functionCount(p);
    t.exclusive.resize(n);
    t.inclusive.resize(n);
    t.calls.resize(n);
    for (size_t i = 1; i < p.nodes.size(); ++i) {
        const Profile::Node& node = p.nodes[i];
        if (node.function >= n)
            continue;
        for (int e = 0; e < Profile::EVENTS; ++e)
            t.exclusive[node.function][e] += node.self[e];
        t.calls[node.function] += node.calls;
        // A recursion's inner calls are in the outer one's inclusive costs.
        bool outer = true;
        // Climbs towards the root until an ancestor of the same function turns up. If f spends 10
        // cycles itself and calls f again for 5, the outer node's inclusive cost is 15 already;
        // adding the inner node too would give 20.
        for (uint32_t a = node.parent; a != 0 && outer; a = p.nodes[a].parent)
            outer = p.nodes[a].function != node.function;
        if (outer)
            for (int e = 0; e < Profile::EVENTS; ++e)
                t.inclusive[node.function][e] += incl[i][e];
    }
    return t;
}

std::string profileText(const ProfileSource& s) {
    const Profile& p = s.profile;
    const auto incl = inclusiveByNode(p);
    const ProfileTotals t = profileTotals(p);
    const uint64_t total = p.total[Profile::CYCLES];
    std::vector<uint32_t> order;
    for (uint32_t f = 0; f < t.exclusive.size(); ++f)
        if (t.exclusive[f][Profile::CYCLES] || t.inclusive[f][Profile::CYCLES])
            order.push_back(f);
    // Most expensive first by own cycles, then by inclusive cycles. The stable sort leaves full
    // ties in index order, so the same profile gives the same text.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return std::make_tuple(t.exclusive[a][Profile::CYCLES], t.inclusive[a][Profile::CYCLES]) >
               std::make_tuple(t.exclusive[b][Profile::CYCLES], t.inclusive[b][Profile::CYCLES]);
    });
    std::string out = "# cycles per function over " + passesLine(s) + ": " + std::to_string(total) + " cycles, " +
                      milliseconds(total) + " ms at 48 MHz\n";
    out += "#   exclusive  share     inclusive  share       calls  function\n";
    auto share = [&](uint64_t v) {
        char buf[48];
        // Works in tenths of a percent, and half the total is added to round to the nearest: 2 of
        // 3 cycles give (2000 + 1) / 3 = 667, shown as 66.7%. An empty profile shows 0.0% instead
        // of dividing by zero.
        const uint64_t tenths = total ? (v * 1000 + total / 2) / total : 0;
        snprintf(buf, sizeof buf, "%4" PRIu64 ".%" PRIu64 "%%", tenths / 10, tenths % 10);
        return std::string(buf);
    };
    for (uint32_t f : order) {
        char line[128];
        snprintf(line, sizeof line, "%13" PRIu64 " %s %13" PRIu64 " %s %11" PRIu64 "  ", t.exclusive[f][Profile::CYCLES],
                 share(t.exclusive[f][Profile::CYCLES]).c_str(), t.inclusive[f][Profile::CYCLES],
                 share(t.inclusive[f][Profile::CYCLES]).c_str(), t.calls[f]);
        out += line;
        // The name is appended outside the fixed buffer, since a C++ name with its parameters can
        // be longer than the buffer.
        out += profileFunctionName(s, f);
        out += '\n';
    }
    return out;
}

std::string profileCallgrind(const ProfileSource& s) {
    const Profile& p = s.profile;
    const auto incl = inclusiveByNode(p);
    // Names are given once, then by number.
    std::map<std::string, int> fileIds, fnIds;
    // Numbers start at 1 in order of first use. The first use writes "(3) name" and later ones
    // "(3)", so the calls must be made in the order their results appear in the output.
    auto named = [](std::map<std::string, int>& ids, const std::string& name) {
        auto [it, fresh] = ids.try_emplace(name, static_cast<int>(ids.size()) + 1);
        return "(" + std::to_string(it->second) + ")" + (fresh ? " " + name : "");
    };
    auto fileName = [&](int file) { return file < 0 ? std::string("???") : s.lines.files()[file]; };
    auto costs = [](const Profile::Costs& c) {
        std::string out;
        for (uint64_t v : c)
            out += " " + std::to_string(v);
        return out;
    };
    // Gives the address and line that start a cost line, and hands back the file through `file`,
    // so that the caller can announce a change of file before it writes the line.
    auto position = [&](uint32_t address, int& file) {
        const SourceLines::Place at = s.lines.at(address);
        file = at.file;
        char buf[32];
        snprintf(buf, sizeof buf, "0x%x %d", address, at.line);
        return std::string(buf);
    };
    // Exceptions and code outside any function have no entry address in the image, so 0 stands for
    // it.
    auto entryOf = [&](uint32_t f) -> uint32_t {
        return f < s.image.functions().size() ? s.image.functions()[f].address : 0;
    };
    auto fileOf = [&](uint32_t f) { return s.lines.at(entryOf(f)).file; };

    // The costs by address, grouped by function; the calls by caller.
    std::map<uint32_t, std::vector<size_t>> slots;
    for (size_t i = 0; i < p.byAddress.size(); ++i) {
        const auto& c = p.byAddress[i];
        if (c[0] | c[1] | c[2] | c[3])
            slots[functionOf(s, Emulator::slotAddress(i))].push_back(i);
    }
    // One call site's total for one callee. Nodes reached by different paths but with the same
    // caller, site and callee are merged into it.
    struct Call {
        uint64_t count = 0;
        Profile::Costs inclusive{};
    };
    std::map<uint32_t, std::map<std::pair<uint32_t, uint32_t>, Call>> calls;  // caller -> (site, callee)
    std::map<uint32_t, Profile::Costs> unplaced;  // costs with no address (exception entries)
    const ProfileTotals t = profileTotals(p);
    for (uint32_t f = 0; f < t.exclusive.size(); ++f) {
        // What remains of a function's own costs once those with an address are taken away. With
        // 100 cycles in the tree and 88 at its addresses, 12 are kept as unplaced, so the
        // function's lines still add up to its total.
        Profile::Costs rest = t.exclusive[f];
        for (size_t i : slots[f])
            for (int e = 0; e < Profile::EVENTS; ++e)
                rest[e] -= p.byAddress[i][e];
        if (rest[0] | rest[1] | rest[2] | rest[3])
            unplaced[f] = rest;
    }
    for (size_t i = 1; i < p.nodes.size(); ++i) {
        const Profile::Node& n = p.nodes[i];
        // A node right below the root was entered with no caller on record, so there is no call to
        // write.
        if (n.parent == 0)
            continue;
        Call& c = calls[p.nodes[n.parent].function][{n.site, n.function}];
        c.count += n.calls;
        for (int e = 0; e < Profile::EVENTS; ++e)
            c.inclusive[e] += incl[i][e];
    }

    std::string out = "# callgrind format\nversion: 1\ncreator: globe-demo --profile\n";
    out += "cmd: " + s.imagePath + "\npart: 1\n";
    out += "desc: Profiled: " + passesLine(s) + "\n";
    out += "desc: Cycles: at 48 MHz under the emulator's cycle model\n";
    out += "positions: instr line\nevents: " + std::string(EVENT_NAMES) + "\n";
    out += "summary:" + costs(p.total) + "\n\n";
    out += "ob=" + named(fileIds, s.imagePath) + "\n";
    // Calls in which nothing ran while the costs counted are left out, and
    // so is a function with nothing else.
    for (auto& [caller, list] : calls)
        for (auto it = list.begin(); it != list.end();) {
            const Profile::Costs& in = it->second.inclusive;
            // erase returns the entry after the one removed, so the iterator stays valid either
            // way.
            it = (in[0] | in[1] | in[2] | in[3]) ? std::next(it) : list.erase(it);
        }
    std::vector<uint32_t> functions;
    // The lookups with [] add empty entries for functions without any, which is harmless here and
    // lets the loop below use [] as well.
    for (uint32_t f = 0; f < t.exclusive.size(); ++f)
        if (!slots[f].empty() || unplaced.count(f) || !calls[f].empty())
            functions.push_back(f);
    for (uint32_t f : functions) {
        int current = fileOf(f);
        out += "fl=" + named(fileIds, fileName(current)) + "\n";
        out += "fn=" + named(fnIds, profileFunctionName(s, f)) + "\n";
        if (auto u = unplaced.find(f); u != unplaced.end()) {
            char buf[32];
            snprintf(buf, sizeof buf, "0x%x 0", entryOf(f));
            out += buf + costs(u->second) + "\n";
        }
        for (size_t i : slots[f]) {
            int file;
            const std::string pos = position(Emulator::slotAddress(i), file);
            // Code inlined from a header belongs to this function but to another file. A "fi="
            // line switches the file for the cost lines after it, and `current` tracks the switch
            // so that it is written only on a change.
            if (file != current) {
                out += "fi=" + named(fileIds, fileName(file)) + "\n";
                current = file;
            }
            out += pos + costs(p.byAddress[i]) + "\n";
        }
        for (const auto& [key, c] : calls[f]) {
            const auto [site, callee] = key;
            int siteFile, calleeFile;
            const std::string sitePos = position(site, siteFile);
            const std::string target = position(entryOf(callee), calleeFile);
            if (siteFile != current && siteFile >= 0) {
                out += "fi=" + named(fileIds, fileName(siteFile)) + "\n";
                current = siteFile;
            }
            // The format ties these lines together: file and name of the callee, then "calls=",
            // then directly the cost line of the call, which holds the inclusive costs at the call
            // site. Nothing may be written between the last two.
            out += "cfl=" + named(fileIds, fileName(calleeFile)) + "\n";
            out += "cfn=" + named(fnIds, profileFunctionName(s, callee)) + "\n";
            // A call made before the profiled passes that is still running
            // in them counts as one: tools read a count of 0 as no call.
            out += "calls=" + std::to_string(std::max<uint64_t>(c.count, 1)) + " " + target + "\n";
            out += sitePos + costs(c.inclusive) + "\n";
        }
        out += "\n";
    }
    out += "totals:" + costs(p.total) + "\n";
    return out;
}

std::string profileCollapsed(const ProfileSource& s) {
    const Profile& p = s.profile;
    std::vector<std::string> paths(p.nodes.size());
    std::map<std::string, uint64_t> lines;  // sorted, one line per stack
    for (size_t i = 1; i < p.nodes.size(); ++i) {
        const Profile::Node& n = p.nodes[i];
        std::string name = profileFunctionName(s, n.function);
        // A semicolon separates the frames of a stack, so one inside a name would split it into
        // two frames.
        std::replace(name.begin(), name.end(), ';', ':');
        // The parent's path is ready, as parents come before their children. Paths are built for
        // nodes without cycles of their own too, because their children extend them.
        paths[i] = n.parent == 0 ? name : paths[n.parent] + ";" + name;
        if (n.self[Profile::CYCLES])
            lines[paths[i]] += n.self[Profile::CYCLES];
    }
    std::string out;
    for (const auto& [path, cycles] : lines)
        out += path + " " + std::to_string(cycles) + "\n";
    return out;
}

std::string coverageLcov(const ProfileSource& s) {
    const Profile& p = s.profile;
    const auto& rows = s.lines.rows();
    // An address for which the emulator keeps no counter counts as never run.
    auto runsAt = [&](uint32_t address) -> uint64_t {
        const size_t slot = Emulator::slotOf(address);
        return slot == SIZE_MAX ? 0 : p.runs[slot];
    };
    struct Branch {
        uint64_t taken, notTaken;
    };
    // What one source file's record will hold, gathered from all the rows and functions that fall
    // in it. The maps keep the lines sorted for the output.
    struct FileCoverage {
        std::map<int, uint64_t> lines;
        std::map<int, std::vector<Branch>> branches;
        std::vector<std::pair<int, size_t>> functions;  // line, function index
    };
    // Each source by its real path (a header reached through a build
    // folder's link to the source tree by the file it is), those that do
    // not exist on this machine left out (the toolchain's own sources,
    // named as they were where it was built): a reader of the tracefile
    // opens every file it names. Names of one file share its record.
    std::vector<std::string> names;
    // The index into `names` for each file of the line table; -1 marks a file that is left out.
    std::vector<int> fileOf(s.lines.files().size(), -1);
    {
        std::map<std::string, int> byPath;
        for (size_t i = 0; i < fileOf.size(); ++i) {
            char real[PATH_MAX];
            if (!realpath(s.lines.files()[i].c_str(), real))
                continue;
            const auto [it, added] = byPath.emplace(real, static_cast<int>(names.size()));
            if (added)
                names.push_back(real);
            fileOf[i] = it->second;
        }
    }
    std::vector<FileCoverage> files(names.size());
    // The last row only serves as the end of the one before it, as its own end is not known.
    for (size_t r = 0; r + 1 < rows.size(); ++r) {
        if (rows[r].file < 0 || fileOf[rows[r].file] < 0)
            continue;
        FileCoverage& fc = files[fileOf[rows[r].file]];
        // Taking the reference creates the line with a count of 0, so a line with code that never
        // ran is still listed as not covered.
        uint64_t& count = fc.lines[rows[r].line];
        // A row's code is its addresses up to the next row's (literal pools
        // in between never run and count nothing).
        const uint32_t end = std::min(rows[r + 1].address, rows[r].address + 0x1000);
        // Thumb instructions start at even addresses, hence steps of 2.
        for (uint32_t a = rows[r].address; a < end; a += 2) {
            // The largest count is taken, not the sum: a line of three instructions that ran 10
            // times counts 10, not 30. The same holds for a line spread over several rows.
            count = std::max(count, runsAt(a));
            // Only a branch that was reached has a count here, so one that never ran is not
            // listed.
            if (const size_t slot = Emulator::slotOf(a); slot != SIZE_MAX && (p.taken[slot] | p.notTaken[slot]))
                fc.branches[rows[r].line].push_back({p.taken[slot], p.notTaken[slot]});
        }
    }
    const auto& fns = s.image.functions();
    for (size_t f = 0; f < fns.size(); ++f) {
        const SourceLines::Place at = s.lines.at(fns[f].address);
        if (at.file >= 0 && fileOf[at.file] >= 0)
            files[fileOf[at.file]].functions.push_back({at.line, f});
    }
    std::string out;
    for (size_t i = 0; i < files.size(); ++i) {
        const FileCoverage& fc = files[i];
        if (fc.lines.empty())
            continue;
        out += "TN:\nSF:" + names[i] + "\n";
        size_t hit = 0;
        for (const auto& [line, f] : fc.functions) {
            out += "FN:" + std::to_string(line) + "," + fns[f].name + "\n";
        }
        for (const auto& [line, f] : fc.functions) {
            // The runs of the instruction at a function's entry stand for its calls.
            const uint64_t n = runsAt(fns[f].address);
            hit += n > 0;
            out += "FNDA:" + std::to_string(n) + "," + fns[f].name + "\n";
        }
        out += "FNF:" + std::to_string(fc.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
        size_t found = 0, taken = 0;
        for (const auto& [line, list] : fc.branches) {
            const bool lineRan = fc.lines.at(line) > 0;
            // Branches are numbered from 0 within their line, and each has two ways: 0 is taken, 1
            // is not taken. One taken 7 times and never passed by adds 2 to the branches found and
            // 1 to those hit.
            for (size_t b = 0; b < list.size(); ++b) {
                const uint64_t ways[2] = {list[b].taken, list[b].notTaken};
                for (int w = 0; w < 2; ++w) {
                    out += "BRDA:" + std::to_string(line) + "," + std::to_string(b) + "," + std::to_string(w) + "," +
                           (lineRan ? std::to_string(ways[w]) : std::string("-")) + "\n";
                    ++found;
                    taken += ways[w] > 0;
                }
            }
        }
        out += "BRF:" + std::to_string(found) + "\nBRH:" + std::to_string(taken) + "\n";
        size_t linesHit = 0;
        for (const auto& [line, count] : fc.lines) {
            out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
            linesHit += count > 0;
        }
        out += "LF:" + std::to_string(fc.lines.size()) + "\nLH:" + std::to_string(linesHit) + "\nend_of_record\n";
    }
    return out;
}

// Must come first, before any pass, and end() last: together they write the brackets around the
// events. Calls and passes get a track each, tid 1 and tid 2, which the spans refer to.
void TraceWriter::begin() {
    fputs("{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock\":\"48 MHz; ts in us, args in cycles\"},\n"
          "\"traceEvents\":[\n",
          out_);
    event(R"({"name":"process_name","ph":"M","pid":1,"args":{"name":"firmware"}})");
    event(R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"calls"}})");
    event(R"({"name":"thread_name","ph":"M","pid":1,"tid":2,"args":{"name":"passes"}})");
}

// The comma goes before each event except the first, so the list is valid JSON however many events
// follow.
void TraceWriter::event(const std::string& json) {
    if (!first_)
        fputs(",\n", out_);
    first_ = false;
    fputs(json.c_str(), out_);
}

namespace {

// 48 cycles make a microsecond. For 100 cycles, 2 are whole and the 4 left over give 4 * 1000000 /
// 48 = 83333, so "2.083333". Integers keep late timestamps as exact as early ones, where a double
// printed with few digits might not.
std::string micros(uint64_t cycles) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, cycles / 48, (cycles % 48) * 1000000 / 48);
    return buf;
}

// `name` must be quoted JSON already, as it is inserted as it stands. `end` must not be before
// `start`, or the unsigned difference wraps; pass() drops such function spans beforehand.
std::string spanEvent(const std::string& name, const char* cat, int tid, uint64_t start, uint64_t end) {
    return "{\"name\":" + name + ",\"cat\":\"" + cat + "\",\"ph\":\"X\",\"pid\":1,\"tid\":" + std::to_string(tid) +
           ",\"ts\":" + micros(start) + ",\"dur\":" + micros(end - start) + ",\"args\":{\"start\":" +
           std::to_string(start) + ",\"cycles\":" + std::to_string(end - start) + "}}";
}

}  // namespace

void TraceWriter::pass(const ProfileSource& s, uint64_t number, uint64_t start, uint64_t end,
                       const std::vector<Profile::Span>& spans, const std::vector<Profile::Sample>& samples) {
    event(spanEvent("\"pass " + std::to_string(number) + "\"", "pass", 2, start, end));
    for (const Profile::Span& span : spans) {
        // Spans that took no time are dropped, and so are those whose node is not in this
        // profile's tree.
        if (span.end <= span.start || span.node >= s.profile.nodes.size())
            continue;
        const uint32_t f = s.profile.nodes[span.node].function;
        if (f >= names_.size())
            names_.resize(f + 1);
        // Names are made once per function and kept across passes, since many spans share them. A
        // quoted name has at least its two quotes, so an empty string means not made yet. The
        // cache goes by index alone, so one writer must stay with one image.
        if (names_[f].empty())
            names_[f] = jsonQuoted(profileFunctionName(s, f));
        event(spanEvent(names_[f], f >= s.profile.exception(0) ? "exception" : "function", 1, span.start, span.end));
    }
    // Counter events draw the bus writes as a graph over the same time axis as the spans.
    for (const Profile::Sample& sample : samples)
        event("{\"name\":\"bus writes\",\"ph\":\"C\",\"pid\":1,\"ts\":" + micros(sample.cycle) +
              ",\"args\":{\"writes\":" + std::to_string(sample.busWrites) + "}}");
}

// Closes the list and the object that begin() opened.
void TraceWriter::end() { fputs("\n]}\n", out_); }

}  // namespace machines
