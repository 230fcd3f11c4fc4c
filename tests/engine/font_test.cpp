// The engine's small font: its header, that every glyph stays inside its cell
// and its advance, the metrics text layout relies on, and that tools/generators/make-font
// refuses glyph art that breaks those rules.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/tic80_font.h"

namespace {

// Reads the font as raw bytes: the data tests walk the table through glyph(), which splits a
// record into its advance and its rows, and check the header, the bit patterns and the metrics.
// The MakeFont tests work from outside instead: the fixture loads the committed art, edited()
// breaks a copy of it, and run() feeds that to the generator as a child process, collecting its
// exit status and stderr. Paths to the tools are relative, so those tests depend on the working
// directory.
constexpr int CELL = 6;

// A view into the font table, not a copy: rows points at HEIGHT bytes, one per row from the top,
// with the leftmost column in bit 7.
struct Glyph {
    int advance;
    const uint8_t* rows;
};

Glyph glyph(int code) {
    // Records lie back to back after the header, so the code's distance from FIRST picks the
    // record. Nothing is range-checked here: code must lie in FIRST to FIRST + COUNT - 1.
    const uint8_t* g = TIC80::font() + TIC80::HEADER_BYTES + (code - TIC80::FIRST) * TIC80::GLYPH_BYTES;
    return {g[0], g + 1};
}

std::string name(int code) {
    if (code == 127)
        return "DEL";
    return std::to_string(code) + " '" + static_cast<char>(code) + "'";
}

// Counts rows with at least one lit pixel, not pixels; both from and to are included.
int litRows(int code, int from, int to) {
    int n = 0;
    for (int r = from; r <= to; ++r)
        n += glyph(code).rows[r] != 0;
    return n;
}

TEST(FontData, HeaderDescribesTheGlyphTable) {
    const uint8_t* f = TIC80::font();
    EXPECT_EQ(f[0], CELL) << "cell width";
    EXPECT_EQ(f[1], TIC80::HEIGHT) << "glyph height";
    EXPECT_EQ(f[2], TIC80::FIRST) << "first code";
    EXPECT_EQ(f[3], TIC80::COUNT) << "code count";
    // One advance byte and then one byte per row, the layout glyph() relies on.
    EXPECT_EQ(TIC80::GLYPH_BYTES, 1 + TIC80::HEIGHT);
}

TEST(FontData, EveryGlyphStaysInsideItsCellAndAdvance) {
    for (int code = TIC80::FIRST; code < TIC80::FIRST + TIC80::COUNT; ++code) {
        const Glyph g = glyph(code);
        // These two are assertions because the mask below shifts by 8 - advance: an advance of 1
        // to 6 keeps that shift between 2 and 7.
        ASSERT_GE(g.advance, 1) << name(code);
        ASSERT_LE(g.advance, CELL) << name(code);
        // Columns 0 .. advance-1 are bits 7 down to 8-advance.
        const unsigned allowed = (0xFFu << (8 - g.advance)) & 0xFFu;
        for (int r = 0; r < TIC80::HEIGHT; ++r) {
            // For advance 5 the mask is 0xF8, so a row of 0x04, lit in column 5, leaves a bit over
            // and fails.
            EXPECT_EQ(g.rows[r] & ~allowed, 0u)
                << name(code) << " row " << r << " is lit at or right of its advance " << g.advance;
        }
    }
}

TEST(FontData, AdvancesKeepTextOnItsGrid) {
    std::map<int, int> byAdvance;
    for (int code = TIC80::FIRST; code < TIC80::FIRST + TIC80::COUNT; ++code) {
        const Glyph g = glyph(code);
        ++byAdvance[g.advance];
        if (code >= '0' && code <= '9') {
            EXPECT_EQ(g.advance, 5) << "digits share one advance so numbers line up: " << name(code);
        }
        if (g.advance == 6) {
            // Checked one way only: a glyph of advance 6 must be one of these, but these may be
            // narrower.
            const std::string wide = "mwMW";
            EXPECT_NE(wide.find(static_cast<char>(code)), std::string::npos)
                << name(code) << " has the wide advance 6, kept for m, w, M and W";
        }
    }
    // Doubling avoids the rounding of COUNT / 2, so exactly half is not enough.
    EXPECT_GT(byAdvance[5] * 2, TIC80::COUNT) << "most glyphs should advance 5 (6 pixels with spacing)";
    EXPECT_GE(glyph(' ').advance, 2) << "a space must still separate words";
}

TEST(FontData, PrintableGlyphsAreVisibleAndDistinct) {
    EXPECT_EQ(litRows(' ', 0, TIC80::HEIGHT - 1), 0) << "space draws nothing";
    std::map<uint64_t, int> seen;  // the six rows packed, to the first code drawing them
    for (int code = '!'; code <= '~'; ++code) {
        const Glyph g = glyph(code);
        EXPECT_GT(litRows(code, 0, TIC80::HEIGHT - 1), 0) << name(code) << " draws nothing";
        // Each row takes one byte, so six rows fill 48 of the 64 bits. The advance is left out:
        // two glyphs with equal rows count as the same even if their advances differ.
        uint64_t key = 0;
        for (int r = 0; r < TIC80::HEIGHT; ++r)
            key = key << 8 | g.rows[r];
        // emplace keeps an existing entry, so on a clash it->second is still the earlier code.
        const auto [it, fresh] = seen.emplace(key, code);
        EXPECT_TRUE(fresh) << name(code) << " looks the same as " << name(it->second);
    }
}

// Capitals and digits stand on row 4 and leave row 5 to descenders; lowercase
// letters share the x-height rows 1 to 4, ascenders reach row 0.
TEST(FontData, LettersAndDigitsShareOneBaseline) {
    const std::string descenders = "gjpqy";
    // The dots of i and j count as reaching row 0, and j is in both lists.
    const std::string ascenders = "bdfhijklt";
    for (int code = TIC80::FIRST; code < TIC80::FIRST + TIC80::COUNT; ++code) {
        const char c = static_cast<char>(code);
        const bool upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z';
        if (!upper && !digit && !lower)
            continue;
        const uint8_t* rows = glyph(code).rows;
        if (upper || digit) {
            EXPECT_NE(rows[0], 0) << name(code) << " should reach the cap height";
            EXPECT_NE(rows[4], 0) << name(code) << " should stand on the baseline";
            EXPECT_EQ(rows[5], 0) << name(code) << " should not go below the baseline";
            continue;
        }
        const bool descends = descenders.find(c) != std::string::npos;
        const bool ascends = ascenders.find(c) != std::string::npos;
        // Comparing two booleans catches both errors, a missing descender and an unwanted one; the
        // message is chosen to match.
        EXPECT_EQ(rows[5] != 0, descends) << name(code) << (descends ? " lacks its descender" : " drops below the baseline");
        EXPECT_EQ(rows[0] != 0, ascends) << name(code) << (ascends ? " lacks its ascender" : " rises above the x-height");
        if (c != 'i' && c != 'j') {  // their dot sits apart from the stem
            EXPECT_NE(rows[1], 0) << name(code) << " should reach the x-height";
        }
        if (!descends) {
            EXPECT_NE(rows[4], 0) << name(code) << " should stand on the baseline";
        }
    }
}

// tools/generators/make-font on broken copies of the glyph art: each must fail with one
// line naming the fault and leave the output file untouched.
class MakeFont : public ::testing::Test {
protected:
    // A skip or a failed assertion returns from here before dir_ is set; the test body is then not
    // run, but TearDown() still is.
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/python3 is missing";
        std::ifstream in("tools/generators/tic80-glyphs.txt");
        ASSERT_TRUE(in) << "run from the source tree: tools/generators/tic80-glyphs.txt not found";
        std::stringstream s;
        s << in.rdbuf();
        art_ = s.str();
        // The process id keeps test processes running at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("font_test." + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Replaces the first occurrence of `from` (after `anchor`) in the art.
    std::string edited(const std::string& anchor, const std::string& from, const std::string& to) const {
        std::string art = art_;
        // The search starts at the anchor itself, so the anchor text can be what is replaced. A
        // missing anchor gives npos, from which nothing is found, so it is reported by the same
        // check.
        const size_t at = art.find(from, art.find(anchor));
        EXPECT_NE(at, std::string::npos) << "no " << from << " after " << anchor;
        if (at != std::string::npos)
            art.replace(at, from.size(), to);
        return art;
    }

    struct Result {
        int status;
        std::string stderrText;
    };

    Result run(const std::string& art, const std::filesystem::path& out) const {
        const auto input = dir_ / "glyphs.txt", err = dir_ / "stderr.txt";
        // The temporary stream closes at the end of this statement, so the art is fully written
        // before the child reads it.
        std::ofstream(input) << art;
        const std::string cmd = "/usr/bin/python3 tools/generators/make-font -i '" + input.string() + "' -o '" + out.string() +
                                "' 2>'" + err.string() + "'";
        const int status = std::system(cmd.c_str());
        std::ifstream e(err);
        std::stringstream s;
        s << e.rdbuf();
        // std::system() returns a wait status, not the exit code, so it must be unpacked; -1
        // stands for a child that did not exit normally.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.str()};
    }

    std::string art_;
    std::filesystem::path dir_;
};

TEST_F(MakeFont, AcceptsTheCommittedArt) {
    const auto out = dir_ / "font.cpp";
    const Result r = run(art_, out);
    EXPECT_EQ(r.status, 0) << r.stderrText;
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(MakeFont, RejectsArtThatBreaksTheCellRules) {
    struct Case {
        const char* what;
        std::string art;
        const char* message;  // part of the one-line error
    };
    // Each entry makes one edit to otherwise accepted art. For '!', with advance 1, only column 0
    // may be lit, so turning "#....." into "##...." lights column 1. Cutting the text before code
    // 127 leaves 126 as the last glyph.
    const Case cases[] = {
        {"pixel right of the advance", edited("code 33 '!'", "#.....", "##...."), "right of its advance 1"},
        {"pixel in a seventh column", edited("code 65 'A'", ".###..", ".###...#"), "must be 6 characters"},
        {"only five rows", edited("code 66 'B'", "####..\n", ""), "has 5 rows, needs 6"},
        {"seventh row", edited("code 67 'C'", "......\n\n", "......\n......\n\n"), "more than 6 rows"},
        {"advance wider than the cell", edited("code 68 'D'", "advance 5", "advance 7"), "outside 1 to 6"},
        {"codes out of order", edited("code 70 'F'", "code 70 'F'", "code 71 'G'"), "where code 70 was expected"},
        {"character not matching its code", edited("code 72 'H'", "'H'", "'h'"), "is code 104, not 72"},
        {"glyphs missing at the end", art_.substr(0, art_.find("code 127")), "codes run to 127"},
    };
    const auto out = dir_ / "font.cpp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, so damage done by one cannot carry into the next.
        std::ofstream(out) << "previous contents";
        const Result r = run(c.art, out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.stderrText.find(c.message), std::string::npos) << r.stderrText;
        // An uncaught Python exception also exits with 1, but its traceback takes several lines,
        // so the count tells it from a deliberate refusal.
        EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
        std::ifstream kept(out);
        std::string contents;
        // If the file was removed or emptied, contents stays empty and the comparison fails too.
        std::getline(kept, contents);
        EXPECT_EQ(contents, "previous contents") << "the output must stay as it was";
    }
}

}  // namespace
