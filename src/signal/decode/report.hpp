// SPDX-License-Identifier: MIT
// What the decoder found, and its words: the settings of a reading, the
// report (where the signal is, its level and noise, its speed, the bytes,
// the uncertain places) and the report as text, as bitpulse-decode prints
// it and the web page shows it.
#ifndef BITPULSE_REPORT_HPP
#define BITPULSE_REPORT_HPP

#include <cstddef>
#include <cstdint>

constexpr double bit_rate = 4800;

enum class channel_choice { automatic, left, right, mix };

// How the signal was read.
enum class reading {
    none,     // no signal found
    centres,  // a digital copy, each bit read at its own instant
    edges,    // a recording, read from the times of its edges
    sequence, // a band-limited copy of the 4800 Hz WAV file, read as a sequence
};

struct decoder_settings {
    std::uint32_t rate = 48000; // frames per second, 4800 to 384000
    unsigned channels = 1;      // samples per frame, 1 to 8
    channel_choice channel = channel_choice::automatic;
    bool invert = false; // the signal's polarity is reversed
};

// What an uncertain place is.
enum class place_kind {
    run_not_whole,   // a run between two edges is not close to a whole number of bits
    run_too_long,    // a run too long to count for sure
    edges_too_close, // two edges closer than a bit
    weak_edges,      // a step inside a run, too small for an edge, too large for noise
    weak_bits,       // bits too weak to read (a digital copy)
    starts_inside,   // the input starts inside the signal: bits before it are missing
    weak_start,      // the signal's first bit, whose step out of rest was too weak to find
    ends_inside,     // the signal stops without returning to rest
    gap,             // a silence of a second or more, followed by more signal
    partial_byte,    // the bits do not make a whole number of bytes
    dropout,         // no sound: samples that are not numbers, or the signal far below its level
    odd_edge,        // an edge whose height is unlike that of the edges around it
    unsure_bits,     // bits whose best sequence fits little better than another
    shifted,         // between a run perhaps a bit short and one perhaps a bit long
    shifted_to_end,  // after a run perhaps miscounted, with no sure count to put it back
    several,         // places close together, listed as one range when the list is full
};

struct uncertain_place {
    std::uint64_t first_byte = 0; // offset in the tape image
    std::uint64_t last_byte = 0;
    double seconds = 0; // where it starts in the input
    place_kind kind = place_kind::run_not_whole;
    double measured = 0; // a run: its length in bit periods; weak bits: their level
                         // against the signal's; a gap: its length in seconds;
                         // unsure bits: the margin of the first, in noise variances;
                         // several: how many places the range holds
};

constexpr std::size_t max_listed_places = 20;

struct decoder_report {
    reading how = reading::none;
    unsigned channel = 0; // the channel read (0 is the left one), unless mixed
    bool mixed = false;   // all channels averaged
    // Read from its edges, but a digital copy: every edge where an exact
    // clock at nominal speed puts it, as in bitpulse-play's file.
    bool exact_clock = false;
    bool clock_followed = false; // the speed measured by a bit clock followed
    double start_seconds = 0;
    double end_seconds = 0;
    double level_dbfs = -200; // the signal's peak level
    bool snr_known = false;   // false when nothing of the input is rest or clean
    double snr_db = 0;        // signal against noise, capped at 99
    double speed = 0;         // tape speed against nominal: +0.021 is 2.1% fast
    // How far the speed drifted either way while the signal was read, as
    // the clock followed it (0 and 0 when not measured).
    double slowest = 0, fastest = 0;
    std::uint64_t bits = 0;  // bits read
    std::uint64_t bytes = 0; // bytes given, the last one completed with zeros
    uncertain_place places[max_listed_places];
    std::size_t listed = 0;      // places in places[]
    std::uint64_t uncertain = 0; // all uncertain places, listed or not
    bool second_signal = false;  // more signal after a silence of a second or more
    double second_signal_seconds = 0;
    bool cut_short = false;                           // the input ended before its stated size
    std::uint64_t cut_received = 0, cut_expected = 0; // in bytes
};

// Lists place at index at of the places listed. A full list makes room by
// listing the two neighbours closest together (fewest bytes between them)
// as one range, so that every uncertain byte stays inside a listed place,
// however many there are; where the signal starts or stops unclearly, and a
// gap, are kept as they are (the decoder looks back at them).
void list_place(decoder_report& report, std::size_t at, const uncertain_place& place);

// Writes the report as lines of text (each ended by a newline) at text,
// at most capacity bytes with the terminating zero; returns the length.
std::size_t format_report(const decoder_report& report, const decoder_settings& settings,
                          char* text, std::size_t capacity);

#endif
