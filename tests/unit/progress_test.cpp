// SPDX-License-Identifier: MIT
#include "programs/progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// These tests pin the exact text progress_line builds from frame counts, a sample rate, a path and
// an optional terminal width, and the column counts text_columns gives. Most compare whole lines,
// so a change in spacing, rounding or cutting shows up at once. The width tests join the two
// functions: a line must equal the expected text and also measure less than the terminal's width.
constexpr std::uint32_t rate = 48000;

TEST(Progress, TimesBarAndName) {
    struct {
        std::uint64_t done_seconds;
        std::uint64_t total_seconds;
        const char* path;
        const char* line;
    } cases[] = {
        {0, 250, "game.bin", "0:00 / 4:10 [------------------------] game.bin"},
        {65, 250, "dir/sub/game.bin", "1:05 / 4:10 [######------------------] game.bin"},
        {250, 250, "C:\\tapes\\game.bin", "4:10 / 4:10 [########################] game.bin"},
        {3599, 3599, "t", "59:59 / 59:59 [########################] t"},
        // Past an hour both show hours.
        {61, 3600, "t", "0:01:01 / 1:00:00 [------------------------] t"},
        {36000, 45296, "t", "10:00:00 / 12:34:56 [###################-----] t"},
    };
    for (const auto& c : cases) {
        // The table is in seconds, but progress_line takes frames, so both times are multiplied by
        // the rate. The bar has 24 cells and rounds down: 65 of 250 seconds is 6.24 cells, drawn
        // as 6.
        EXPECT_EQ(progress_line(c.done_seconds * rate, c.total_seconds * rate, rate, c.path),
                  c.line);
    }
}

TEST(Progress, SecondsAreRoundedAndDoneStopsAtTotal) {
    EXPECT_EQ(progress_line(rate / 2 - 1, 2 * rate, rate, "t"),
              "0:00 / 0:02 [#####-------------------] t");
    // Half a second rounds up, so 0.5 s reads 0:01 and 2.5 s reads 0:03. The bar comes from the
    // unrounded frames: 24000 / 120000 of 24 cells is 4.8, drawn as 4, where the rounded 1 / 3
    // would give 8.
    EXPECT_EQ(progress_line(rate / 2, 2 * rate + rate / 2, rate, "t"),
              "0:01 / 0:03 [####--------------------] t");
    EXPECT_EQ(progress_line(5 * rate, 2 * rate, rate, "t"),
              "0:02 / 0:02 [########################] t");
    // An empty tape counts as finished, so a total of 0 must not be divided by.
    EXPECT_EQ(progress_line(0, 0, rate, "t"), "0:00 / 0:00 [########################] t");
}

TEST(Progress, LongNamesAreCutToFortyCharactersOfUtf8) {
    const std::string forty_letters(40, 'a');
    const std::string bar = "0:00 / 0:01 [------------------------] ";
    EXPECT_EQ(progress_line(0, rate, rate, forty_letters), bar + forty_letters);
    // The ellipsis counts towards the forty, which leaves 39 letters before it.
    EXPECT_EQ(progress_line(0, rate, rate, forty_letters + "b"),
              bar + std::string(39, 'a') + "\xE2\x80\xA6");
    // Forty-one two-byte characters: cut between characters, never inside one.
    std::string umlauts;
    for (int i = 0; i < 41; ++i) {
        umlauts += "\xC3\xBC";
    }
    EXPECT_EQ(progress_line(0, rate, rate, umlauts),
              bar + umlauts.substr(0, 2 * 39) + "\xE2\x80\xA6");
}

TEST(Progress, FitsTheTerminalCuttingTheNameThenTheBar) {
    struct {
        std::size_t columns;
        const char* path;
        const char* line;
    } cases[] = {
        {80, "a-rather-long-name-of-a-tape.bin", // all of it, as it fits
         "1:05 / 4:10 [######------------------] a-rather-long-name-of-a-tape.bin"},
        {60, "a-rather-long-name-of-a-tape.bin", // the name first
         "1:05 / 4:10 [######------------------] a-rather-long-name-\xE2\x80\xA6"},
        {48, "a-rather-long-name-of-a-tape.bin", // down to 8 columns
         "1:05 / 4:10 [######------------------] a-rathe\xE2\x80\xA6"},
        {40, "a-rather-long-name-of-a-tape.bin", // then the bar
         "1:05 / 4:10 [####------------] a-rathe\xE2\x80\xA6"},
        {40, "game.bin", "1:05 / 4:10 [####------------] game.bin"},
        {40, "t", "1:05 / 4:10 [#####------------------] t"},
        {29, "game.bin", "1:05 / 4:10 [#----] game.bin"},
        {28, "game.bin", "1:05 / 4:10 [###----------]"}, // then the name goes
        {20, "game.bin", "1:05 / 4:10 [#----]"},
        {19, "game.bin", "1:05 / 4:10"}, // then the bar
        {12, "game.bin", "1:05 / 4:10"},
        {11, "game.bin", ""},
        {0, "game.bin", ""},
    };
    for (const auto& c : cases) {
        // One column stays free. At 40 columns the line may take 39: 11 for the times, 9 for a
        // space and an 8-column name, 3 for a space and brackets, leaving 16 cells. At 28 only 4
        // cells would be left beside the name, so the name goes and the bar gets 13.
        const std::string line = progress_line(65 * rate, 250 * rate, rate, c.path, c.columns);
        EXPECT_EQ(line, c.line) << c.columns;
        // No unsigned width is below 0, so for 0 columns the bound is 1, which only an empty line
        // meets.
        EXPECT_LT(text_columns(line), c.columns > 0 ? c.columns : 1) << c.columns;
    }
}

TEST(Progress, WideCharactersTakeTwoColumns) {
    EXPECT_EQ(text_columns("game.bin"), 8U);
    EXPECT_EQ(text_columns("\xC3\xBC\xE2\x80\xA6"), 2U);     // u-umlaut, ellipsis
    EXPECT_EQ(text_columns("\xE3\x83\x86\xE3\x83\xBC"), 4U); // katakana te, long vowel mark
    EXPECT_EQ(text_columns("\xF0\x9F\x8E\xB5"), 2U);         // a musical note emoji
    // The literal is split because a hex escape takes every hex digit that follows, and the letter
    // a is one.
    EXPECT_EQ(text_columns("\xFF\x80"
                           "a"),
              3U); // bytes that are no UTF-8, one column each
    // Ten katakana (20 columns) cut for 8 columns: three of them and an ellipsis.
    std::string katakana;
    for (int i = 0; i < 10; ++i) {
        katakana += "\xE3\x83\x86";
    }
    // Three characters and the ellipsis take 7 columns; a fourth would make 9. Each is three bytes
    // long, hence the 9 bytes kept.
    EXPECT_EQ(progress_line(0, rate, rate, katakana, 40),
              "0:00 / 0:01 [----------------] " + katakana.substr(0, 9) + "\xE2\x80\xA6");
}

} // namespace
