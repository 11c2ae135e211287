// SPDX-License-Identifier: MIT
// The decoder on the exact signals: bitpulse's own samples at 4800 Hz and
// the 48 kHz frames of the render module, fed in blocks of every size.
#include "signal/decode/decoder.hpp"
#include "signal/render.hpp"
#include "signal/wav_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes random_tape(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    bytes tape(size);
    for (unsigned char& b : tape) {
        b = static_cast<unsigned char>(random());
    }
    return tape;
}

// bitpulse's samples, as the WAV reader gives them.
std::vector<float> bitpulse_samples(const bytes& tape) {
    std::vector<unsigned char> samples(8 * tape.size());
    expand_samples(tape.data(), tape.size(), samples.data());
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[i] = (static_cast<float>(samples[i]) - 128) / 128;
    }
    return out;
}

// The render module's frames: rest, the bits, rest.
std::vector<float> rendered_frames(const bytes& tape, unsigned volume = default_volume,
                                   bool invert = false) {
    std::vector<unsigned char> frames(bytes_per_frame * frames_per_byte * tape.size());
    render_bytes(tape.data(), tape.size(), levels_for(volume, invert), frames.data());
    std::vector<float> out(rest_frames, 0.0f);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(frames[i] | frames[i + 1] << 8);
        out.push_back(static_cast<float>(v) / 32768);
    }
    out.insert(out.end(), rest_frames, 0.0f);
    return out;
}

struct decoded {
    bytes tape;
    decoder_report report;
    bool found = false;
};

decoded decode(const std::vector<float>& samples, std::uint32_t rate, std::size_t block,
               bool invert = false) {
    decoder_settings settings;
    settings.rate = rate;
    settings.invert = invert;
    static decoder* d = nullptr; // large: not on the stack
    delete d;
    d = new decoder(settings);
    decoded out;
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t n = std::min(block, samples.size() - at);
        at += d->feed(samples.data() + at, n);
        out.tape.insert(out.tape.end(), d->bytes(), d->bytes() + d->byte_count());
        d->clear_bytes();
    }
    d->finish();
    out.tape.insert(out.tape.end(), d->bytes(), d->bytes() + d->byte_count());
    out.report = d->report();
    out.found = d->found();
    return out;
}

TEST(Decoder, ReadsBitpulseSamplesAtTheirCentres) {
    for (std::size_t size : {1u, 2u, 3u, 100u, 5000u}) {
        const bytes tape = random_tape(size, static_cast<unsigned>(size));
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, decoder::max_block}) {
            const decoded d = decode(bitpulse_samples(tape), 4800, block);
            EXPECT_EQ(d.tape, tape) << size << " bytes, blocks of " << block;
            EXPECT_EQ(d.report.how, reading::centres);
            EXPECT_EQ(d.report.uncertain, 0u) << size;
            EXPECT_EQ(d.report.bits, 8 * size);
            EXPECT_DOUBLE_EQ(d.report.start_seconds, 0);
            EXPECT_NEAR(d.report.end_seconds, static_cast<double>(size) / 600, 1e-9);
        }
    }
}

TEST(Decoder, ReadsRenderedFramesFromTheirEdges) {
    // A tape of one long run has too few edges to measure the speed by: its
    // run is read at the nominal speed, and is uncertain.
    struct {
        bytes tape;
        std::uint64_t uncertain;
    } cases[] = {{random_tape(300, 1), 0},
                 {bytes{0xA5, 0x5A, 0x81, 0x7E, 0x00, 0x01, 0x80, 0xFF, 0x3C}, 0},
                 {bytes(20, 0x00), 1},
                 {bytes(20, 0xFF), 1}};
    for (const auto& c : cases) {
        const bytes& tape = c.tape;
        for (std::size_t block : {std::size_t{1}, std::size_t{333}, decoder::max_block}) {
            const decoded d = decode(rendered_frames(tape), frame_rate, block);
            EXPECT_EQ(d.tape, tape) << tape.size() << " bytes, blocks of " << block;
            EXPECT_EQ(d.report.how, reading::edges);
            EXPECT_EQ(d.report.uncertain, c.uncertain) << tape.size() << " bytes";
            EXPECT_NEAR(d.report.start_seconds, 0.5, 1.0 / frame_rate);
            EXPECT_NEAR(d.report.end_seconds, 0.5 + static_cast<double>(tape.size()) / 600,
                        1.0 / frame_rate);
            EXPECT_NEAR(d.report.speed, 0, 1e-6);
            EXPECT_NEAR(d.report.level_dbfs, -2.5, 0.1);
        }
    }
}

TEST(Decoder, PolarityAndLevel) {
    const bytes tape = random_tape(200, 7);
    // An inverted chain reads as the complement, unless told.
    const decoded inverted = decode(rendered_frames(tape, default_volume, true), frame_rate, 1000);
    bytes complement = tape;
    for (unsigned char& b : complement) {
        b = static_cast<unsigned char>(~b);
    }
    EXPECT_EQ(inverted.tape, complement);
    EXPECT_EQ(decode(rendered_frames(tape, default_volume, true), frame_rate, 1000, true).tape,
              tape);
    // Quiet and loud alike.
    for (unsigned volume : {min_volume, 10u, max_volume}) {
        const decoded d = decode(rendered_frames(tape, volume), frame_rate, 4096);
        EXPECT_EQ(d.tape, tape) << volume;
        EXPECT_EQ(d.report.uncertain, 0u) << volume;
    }
}

TEST(Decoder, NothingToRead) {
    EXPECT_FALSE(decode({}, 48000, 4096).found);
    EXPECT_FALSE(decode(std::vector<float>(96000, 0.0f), 48000, 4096).found);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0, 0.1f);
    std::vector<float> hiss(4 * 44100);
    for (float& s : hiss) {
        s = noise(random);
    }
    EXPECT_FALSE(decode(hiss, 44100, 4096).found);
}

TEST(Decoder, ASecondSignalIsNotRead) {
    const bytes first = random_tape(100, 1);
    std::vector<float> samples = rendered_frames(first);
    samples.insert(samples.end(), 48000, 0.0f);
    const std::vector<float> second = rendered_frames(random_tape(50, 2));
    samples.insert(samples.end(), second.begin(), second.end());
    const decoded d = decode(samples, frame_rate, 4096);
    EXPECT_EQ(d.tape, first);
    EXPECT_EQ(d.report.uncertain, 0u);
    EXPECT_TRUE(d.report.second_signal);
    EXPECT_NEAR(d.report.second_signal_seconds, (frame_count(100) + 48000 + rest_frames) / 48000.0,
                0.001);
}

TEST(Decoder, ABitCountShortOfAByteIsUncertain) {
    std::vector<float> samples = bitpulse_samples(random_tape(10, 5));
    samples.resize(samples.size() - 3);
    const decoded d = decode(samples, 4800, 4096);
    EXPECT_EQ(d.report.bits, 77u);
    EXPECT_EQ(d.report.bytes, 10u);
    ASSERT_EQ(d.report.listed, 1u);
    EXPECT_EQ(d.report.places[0].kind, place_kind::partial_byte);
    EXPECT_EQ(d.report.places[0].first_byte, 9u);
}

// A run read a bit short and a later one read a bit long (or the other way
// round) leave the count of bits right but every bit between them one place
// out: the bytes between are wrong, and must all be listed. So must every
// byte after bits lost where nothing shows it (a run of whole bits shorter),
// which only the count of the whole can tell. The signal is the render
// module's, with one or two of its runs stretched or shrunk.
TEST(Decoder, BitsShiftedBetweenTwoMiscountedRunsAreListed) {
    struct row {
        const char* name;
        double first, second; // the change to each run, in bits
    };
    const row rows[] = {{"a bit lost, then gained", -0.6, 0.6},
                        {"a bit gained, then lost", 0.6, -0.6},
                        {"three bits lost unseen", -3, 0}};
    const bytes tape = random_tape(100, 12);
    const std::vector<float> frames = rendered_frames(tape);
    struct run {
        float level;
        double bits;
        std::size_t first_bit;
    };
    std::vector<run> runs;
    for (std::size_t bit = 0; bit < 8 * tape.size(); ++bit) {
        const float level = frames[rest_frames + frames_per_bit * bit + frames_per_bit / 2];
        if (runs.empty() || (level > 0) != (runs.back().level > 0)) {
            runs.push_back({level, 0, bit});
        }
        runs.back().bits += 1;
    }
    // The first run of 4 bits or more from bit 160 on, and the first of 2
    // bits from 400 bits after it.
    std::size_t a = 0;
    while (runs[a].first_bit < 160 || runs[a].bits < 4) {
        ++a;
    }
    std::size_t b = a + 1;
    while (runs[b].first_bit < runs[a].first_bit + 400 || runs[b].bits != 2) {
        ++b;
    }
    for (const row& r : rows) {
        std::vector<run> changed = runs;
        changed[a].bits += r.first;
        changed[b].bits += r.second;
        // Each frame the mean of the level over it: an edge between two
        // frames falls inside one.
        std::vector<float> samples(rest_frames, 0.0f);
        double start = 0;   // of the run, in frames from the signal's first
        double filled = 0;  // frames of the signal given
        double partial = 0; // of the frame being filled
        for (const run& each : changed) {
            const double end = start + each.bits * frames_per_bit;
            for (; filled + 1 <= end; filled += 1) {
                partial += (filled + 1 - std::max(filled, start)) * each.level;
                samples.push_back(static_cast<float>(partial));
                partial = 0;
            }
            partial += (end - std::max(filled, start)) * each.level;
            start = end;
        }
        samples.push_back(static_cast<float>(partial));
        samples.insert(samples.end(), rest_frames, 0.0f);
        const decoded d = decode(samples, frame_rate, 4096);
        ASSERT_EQ(d.tape.size(), tape.size()) << r.name;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < tape.size(); ++i) {
            if (d.tape[i] == tape[i]) {
                continue;
            }
            ++wrong;
            bool listed = false;
            for (std::size_t p = 0; p < d.report.listed; ++p) {
                listed = listed ||
                         (d.report.places[p].first_byte <= i && i <= d.report.places[p].last_byte);
            }
            EXPECT_TRUE(listed) << r.name << ": byte " << i << " is wrong but not listed";
        }
        // The bytes between are shifted, not merely a bit or two flipped.
        EXPECT_GT(wrong, 40u) << r.name;
        EXPECT_EQ(d.report.listed, d.report.uncertain) << r.name;
    }
}

// Twenty-five places, the first where the input starts inside the signal:
// twenty lines, the closest places (fewest bytes apart) listed together and
// the start kept as it is.
TEST(Report, ListsEveryPlaceInTwentyLines) {
    decoder_report report;
    report.how = reading::edges;
    report.start_seconds = 0.5;
    report.end_seconds = 12.25;
    report.level_dbfs = -6.04;
    report.snr_known = true;
    report.snr_db = 31.6;
    report.speed = 0.021;
    report.bits = 8000;
    report.bytes = 1000;
    for (std::uint64_t i = 0; i < 25; ++i) {
        uncertain_place place{10 * i, i == 1 ? 12 : 10 * i, 0.5 + static_cast<double>(i),
                              i == 0 ? place_kind::starts_inside : place_kind::run_not_whole, 12.4};
        list_place(report, report.listed, place);
        ++report.uncertain;
    }
    ASSERT_EQ(report.listed, max_listed_places);
    decoder_settings settings;
    settings.rate = 44100;
    settings.channels = 2;
    char text[8192];
    const std::size_t length = format_report(report, settings, text, sizeof text);
    const std::string s(text, length);
    EXPECT_NE(s.find("Read: 44100 Hz, left channel of 2\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Signal: from 0.500 s to 12.250 s\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Level: -6.0 dBFS peak, signal to noise about 32 dB\n"), std::string::npos)
        << s;
    EXPECT_NE(s.find("Speed: +2.1% against nominal\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Bytes: 1000 (8000 bits)\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Uncertain places: 25\n"
                     "  byte 0 at 0.500 s: the input starts inside the signal: what came before "
                     "is missing\n"
                     "  bytes 10 to 60 at 1.500 s: 6 uncertain places close together, listed as "
                     "one\n"
                     "  byte 70 at 7.500 s: a run of 12.40 bit periods, not a whole number\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("  byte 240 at 24.500 s: a run of 12.40 bit periods, not a whole number\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("more"), std::string::npos) << s;
    // A place listed among the others, in its order: with the list full,
    // it joins the one two bytes before it, the closest.
    list_place(report, 5, {92, 92, 9.7, place_kind::odd_edge, 0.5});
    EXPECT_EQ(report.places[4].first_byte, 90u);
    EXPECT_EQ(report.places[4].last_byte, 92u);
    EXPECT_EQ(report.places[4].kind, place_kind::several);
    EXPECT_EQ(report.places[4].measured, 2);
    EXPECT_EQ(report.places[5].first_byte, 100u);
    // A small buffer takes what fits, ended by a zero.
    char small[16];
    EXPECT_EQ(format_report(report, settings, small, sizeof small), 15u);
    EXPECT_EQ(std::strlen(small), 15u);
}

// A dropout inside a run of zeros: the level falls to a tenth over two bits
// and comes back over two, from bit first for bits bits.
void drop_out(std::vector<float>& frames, std::size_t first, std::size_t bits) {
    const double ramp = 2 * 10;
    const std::size_t from = rest_frames + 10 * first;
    const std::size_t to = from + 10 * bits;
    for (std::size_t i = from; i < to; ++i) {
        const double in = std::min(static_cast<double>(i - from), static_cast<double>(to - i));
        frames[i] *= static_cast<float>(1 - 0.9 * std::min(1.0, in / ramp));
    }
}

TEST(Decoder, ALevelThatComesBackInsideARunIsADropout) {
    // The run's bits are right, but a level that rises inside a run is none
    // that AC coupling makes: among the first edges, before the clock has
    // locked, and long after.
    for (std::size_t at : {std::size_t{2}, std::size_t{60}}) {
        bytes tape = random_tape(120, 9);
        std::fill(tape.begin() + static_cast<std::ptrdiff_t>(at),
                  tape.begin() + static_cast<std::ptrdiff_t>(at + 6), 0x00);
        tape[at - 1] |= 1;
        tape[at + 6] |= 0x80;
        std::vector<float> frames = rendered_frames(tape);
        const decoded clean = decode(frames, frame_rate, 4096);
        EXPECT_EQ(clean.tape, tape) << at;
        EXPECT_EQ(clean.report.uncertain, 0u) << at;
        drop_out(frames, 8 * at + 12, 20);
        const decoded d = decode(frames, frame_rate, 4096);
        EXPECT_EQ(d.tape, tape) << at;
        ASSERT_EQ(d.report.listed, 1u) << at;
        EXPECT_EQ(d.report.places[0].kind, place_kind::dropout) << at;
        EXPECT_LE(d.report.places[0].first_byte, at + 1) << at;
        EXPECT_GE(d.report.places[0].last_byte, at + 4) << at;
    }
}

TEST(EdgeFinder, TheRiseOfARunsLevel) {
    // At 48 kHz: rest, a run of 40 bits at +0.5, then one at -0.5. AC
    // coupling lets the level only fall; a dropout's end rises.
    struct {
        const char* run;
        bool dropout;
        double decay_bits; // 0: none
        float least, most;
    } cases[] = {{"flat", false, 0, 0, 0.01f},
                 {"AC coupled", false, 4, 0, 0.01f},
                 {"a dropout", true, 0, 0.3f, 1},
                 {"a dropout, AC coupled", true, 30, 0.1f, 1}};
    for (const auto& c : cases) {
        std::vector<float> samples(2000, 0.0f);
        for (std::size_t i = 0; i < 400; ++i) {
            const double t = static_cast<double>(i) / 10;
            double level = c.decay_bits > 0 ? 0.5 * std::exp(-t / c.decay_bits) : 0.5;
            if (c.dropout && t >= 15 && t < 25) {
                level *= 1 - 0.9 * std::min(1.0, std::min(t - 15, 25 - t) / 2);
            }
            samples[500 + i] = static_cast<float>(level);
        }
        std::fill(samples.begin() + 900, samples.begin() + 1300, -0.5f);
        edge_finder finder;
        finder.start(10);
        edge found[edge_finder::max_edges_per_block];
        const std::size_t n = finder.find(samples.data(), samples.size(), found);
        ASSERT_GE(n, 2u) << c.run;
        EXPECT_EQ(found[1].polarity, -1) << c.run;
        EXPECT_GE(found[1].rise, c.least) << c.run;
        EXPECT_LE(found[1].rise, c.most) << c.run;
    }
}

TEST(EdgeFinder, TheStepBackAfterAnEdge) {
    // At 48 kHz: rest, a run of 40 bits at +0.5, then the last edge, at
    // frame 900. A return to rest stays there; an edge that a fade follows
    // leaves a level that falls on to rest soon after, within three bits or
    // later.
    struct {
        const char* end;
        float after;       // the level the edge leaves
        std::size_t held;  // for this many frames, then rest
        float least, most; // the step back measured
    } cases[] = {{"a return to rest", 0.0f, 0, 0, 0.01f},
                 {"an edge, the level then falling to rest", -0.25f, 5, 0.2f, 0.26f},
                 {"an edge, the level falling to rest four bits later", -0.25f, 40, 0, 0.01f}};
    for (const auto& c : cases) {
        std::vector<float> samples(2000, 0.0f);
        std::fill(samples.begin() + 500, samples.begin() + 900, 0.5f);
        std::fill(samples.begin() + 900,
                  samples.begin() + 900 + static_cast<std::ptrdiff_t>(c.held), c.after);
        // Locked onto the signal after its first edge, as the decoder does:
        // the step back is then too weak for an edge of its own.
        edge_finder finder;
        finder.start(10);
        edge found[edge_finder::max_edges_per_block];
        std::size_t n = finder.find(samples.data(), 800, found);
        finder.lock(1.0f, 0.001f, true, 0.0f);
        n += finder.find(samples.data() + 800, samples.size() - 800, found);
        ASSERT_EQ(n, 2u) << c.end;
        EXPECT_NEAR(finder.last_edge_time(), 900, 1) << c.end;
        EXPECT_GE(finder.step_back(), c.least) << c.end;
        EXPECT_LE(finder.step_back(), c.most) << c.end;
    }
}

} // namespace
