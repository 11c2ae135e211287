// SPDX-License-Identifier: MIT
#include "signal/decode/report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Turns a decoder's report into plain text in a caller's fixed buffer, and keeps the report's
// bounded list of uncertain places. text_out appends formatted pieces and cuts what doesn't fit,
// so format_report can write line after line without checking for room. list_place inserts one
// place at a given index and, once the list is over its limit, merges the two closest neighbours.
// format_report later walks that list in its stored order and lets describe_place finish each
// entry's line.
struct text_out {
    char* at;
    std::size_t capacity;
    std::size_t length = 0;

    template <typename... Args> void line(const char* format, Args... args) {
        char piece[512];
        const int n = std::snprintf(piece, sizeof piece, format, args...);
        // The zero capacity test must come before the subtraction below, where capacity - 1 would
        // wrap around.
        if (n <= 0 || capacity == 0) {
            return;
        }
        // snprintf returns the length the whole text would have had, so a piece cut at 511
        // characters must be counted as 511.
        std::size_t size = std::min(static_cast<std::size_t>(n), sizeof piece - 1);
        // length never passes capacity - 1, which keeps this from wrapping and leaves room for the
        // terminator. With a capacity of 10 and a length of 7, 2 more characters fit.
        size = std::min(size, capacity - 1 - length);
        std::memcpy(at + length, piece, size);
        length += size;
        at[length] = '\0';
    }
};

void describe_place(text_out& out, const uncertain_place& place) {
    // What this number means depends on the kind: bit periods, seconds, a fraction, a count or a
    // multiple of the noise. Kinds whose text has no number ignore it.
    const double m = place.measured;
    switch (place.kind) {
    case place_kind::run_not_whole:
        out.line("a run of %.2f bit periods, not a whole number\n", m);
        break;
    case place_kind::run_too_long:
        out.line("a run of %.2f bit periods, too long to count for sure\n", m);
        break;
    case place_kind::edges_too_close:
        out.line("two edges %.2f bit periods apart, closer than a bit\n", m);
        break;
    case place_kind::weak_edges:
        out.line("a run of %.2f bit periods with a step inside it too weak to be sure of\n", m);
        break;
    case place_kind::weak_bits:
        // measured is a fraction here, so 0.25 prints as 25%.
        out.line("bits too weak to read (down to %.0f%% of the signal's level)\n", 100 * m);
        break;
    case place_kind::starts_inside:
        out.line("%s\n", "the input starts inside the signal: what came before is missing");
        break;
    case place_kind::weak_start:
        out.line("%s\n", "the first bit, its step out of rest too weak to be sure of");
        break;
    case place_kind::ends_inside:
        out.line("%s\n", "the signal stops without returning to rest");
        break;
    case place_kind::gap:
        out.line("no edge for %.1f s: the signal after it is not read\n", m);
        break;
    case place_kind::partial_byte:
        out.line("the last byte has only %.0f bits, completed with zeros\n", m);
        break;
    case place_kind::dropout:
        out.line("%s\n", "a dropout: no sound, or the signal far below its level");
        break;
    case place_kind::odd_edge:
        out.line("an edge %.0f%% as high as those around it\n", 100 * m);
        break;
    case place_kind::shifted:
        out.line("%s\n", "runs not counted for sure at its ends, perhaps a bit short or long: "
                         "the bits between may be out of place");
        break;
    case place_kind::shifted_to_end:
        out.line("%s\n", "a run not counted for sure, and no sure count of the whole after it: "
                         "every bit from here on may be out of place");
        break;
    case place_kind::several:
        // The count is kept in a double like other measurements, hence %.0f.
        out.line("%.0f uncertain places close together, listed as one\n", m);
        break;
    case place_kind::unsure_bits:
        out.line("bits another reading fits nearly as well (a margin of %.1f times the noise)\n",
                 m);
        break;
    }
}

// Kinds that list_place merges only when no other pair of neighbours is left, so that their own
// wording survives as long as possible.
bool kept_apart(place_kind kind) {
    return kind == place_kind::starts_inside || kind == place_kind::ends_inside ||
           kind == place_kind::gap;
}

// An entry already merged stands for as many places as its measured says, so merging a 3 with a
// single place gives 4.
double places_in(const uncertain_place& place) {
    return place.kind == place_kind::several ? place.measured : 1;
}

} // namespace

void list_place(decoder_report& report, std::size_t at, const uncertain_place& place) {
    uncertain_place all[max_listed_places + 1];
    std::size_t n = std::min(report.listed, max_listed_places);
    at = std::min(at, n);
    std::copy(report.places, report.places + at, all);
    all[at] = place;
    std::copy(report.places + at, report.places + n, all + at + 1);
    ++n;
    if (n > max_listed_places) {
        // The closest neighbours, neither kept apart if any such pair is
        // left (a start, an end and a gap are at most three of them).
        std::size_t best = n;
        std::uint64_t best_gap = 0;
        // best == n means no pair found yet; the second pass, which admits every kind, runs only
        // if the first found none.
        for (int pass = 0; pass < 2 && best == n; ++pass) {
            for (std::size_t i = 0; i + 1 < n; ++i) {
                if (pass == 0 && (kept_apart(all[i].kind) || kept_apart(all[i + 1].kind))) {
                    continue;
                }
                const std::uint64_t end = all[i].last_byte, next = all[i + 1].first_byte;
                // Overlapping ranges count as a gap of 0; the unsigned difference would otherwise
                // wrap to a huge one.
                const std::uint64_t gap = next > end ? next - end : 0;
                // The strict comparison gives ties to the earlier pair: gaps of 5, 2 and 2 pick
                // the second pair.
                if (best == n || gap < best_gap) {
                    best = i;
                    best_gap = gap;
                }
            }
        }
        uncertain_place& one = all[best];
        const uncertain_place& other = all[best + 1];
        // Must come before kind is set below: places_in reads the kind, and would take a single
        // place's measurement, say 2.5 bit periods, for a count.
        one.measured = places_in(one) + places_in(other);
        one.first_byte = std::min(one.first_byte, other.first_byte);
        one.last_byte = std::max(one.last_byte, other.last_byte);
        one.seconds = std::min(one.seconds, other.seconds);
        one.kind = place_kind::several;
        // Closes the hole over the absorbed entry. other refers to that slot, so it must not be
        // read after this.
        std::copy(all + best + 2, all + n, all + best + 1);
        --n;
    }
    std::copy(all, all + n, report.places);
    report.listed = n;
}

// Returns the length written without the terminator, at most capacity - 1; a longer report is cut
// off. With a capacity of 0, text is never touched.
std::size_t format_report(const decoder_report& report, const decoder_settings& settings,
                          char* text, std::size_t capacity) {
    text_out out{text, capacity};
    if (capacity > 0) {
        text[0] = '\0';
    }
    if (settings.channels == 1) {
        out.line("Read: %u Hz, mono\n", static_cast<unsigned>(settings.rate));
    } else if (report.mixed) {
        out.line("Read: %u Hz, %u channels mixed\n", static_cast<unsigned>(settings.rate),
                 settings.channels);
    } else {
        static const char* const names[] = {"left", "right"};
        // channel counts from 0: 0 is left, 1 is right, and 2 prints as "channel 3".
        if (report.channel < 2) {
            out.line("Read: %u Hz, %s channel of %u\n", static_cast<unsigned>(settings.rate),
                     names[report.channel], settings.channels);
        } else {
            out.line("Read: %u Hz, channel %u of %u\n", static_cast<unsigned>(settings.rate),
                     report.channel + 1, settings.channels);
        }
    }
    // Without a signal the report ends here, and the remaining fields are not read.
    if (report.how == reading::none) {
        out.line("%s", "No signal found\n");
        return out.length;
    }
    // The way of reading is tested first, so exact_clock only tells apart the readings made from
    // edges.
    const char* const how =
        report.how == reading::centres ? "a digital copy, each bit at its centre"
        : report.how == reading::sequence
            ? "a resampled copy of a 4800 Hz WAV file, each bit from the "
              "sequence that fits it best"
        : report.exact_clock ? "a digital copy at an exact clock, from its edges"
                             : "a recording, from its edges";
    out.line("Reading: %s\n", how);
    out.line("Signal: from %.3f s to %.3f s\n", report.start_seconds, report.end_seconds);
    // From 90 dB up only the bound is printed; 89.6 still prints as "about 90 dB".
    if (report.snr_known && report.snr_db >= 90) {
        out.line("Level: %.1f dBFS peak, signal to noise over 90 dB\n", report.level_dbfs);
    } else if (report.snr_known) {
        out.line("Level: %.1f dBFS peak, signal to noise about %.0f dB\n", report.level_dbfs,
                 report.snr_db);
    } else {
        out.line("Level: %.1f dBFS peak, signal to noise not measured\n", report.level_dbfs);
    }
    // A centres or sequence reading whose clock was followed gets a measured speed instead, unless
    // exact_clock is set.
    if (((report.how == reading::centres || report.how == reading::sequence) &&
         !report.clock_followed) ||
        report.exact_clock) {
        // Drift is shown from a spread of 0.1%, the last digit printed. Speeds from -0.002 to
        // 0.004 give "drifting from -0.2% to +0.4%".
        out.line("%s", "Speed: exact, as in any digital copy\n");
    } else if (report.fastest - report.slowest >= 0.001) {
        out.line("Speed: %+.1f%% against nominal, drifting from %+.1f%% to %+.1f%%\n",
                 100 * report.speed, 100 * report.slowest, 100 * report.fastest);
    } else {
        out.line("Speed: %+.1f%% against nominal\n", 100 * report.speed);
    }
    if (settings.invert) {
        out.line("%s", "Polarity: inverted, as --invert asks\n");
    } else {
        out.line("%s",
                 "Polarity: as recorded; a chain that inverts gives the complement: --invert\n");
    }
    // The casts make the arguments match %llu, since variadic arguments are not converted to fit
    // the format.
    out.line("Bytes: %llu (%llu bits)\n", static_cast<unsigned long long>(report.bytes),
             static_cast<unsigned long long>(report.bits));
    if (report.uncertain == 0) {
        out.line("%s", "Uncertain places: none\n");
    } else {
        out.line("Uncertain places: %llu\n", static_cast<unsigned long long>(report.uncertain));
        // Merged places make this list shorter than the total above it.
        for (std::size_t i = 0; i < report.listed; ++i) {
            const uncertain_place& place = report.places[i];
            if (place.last_byte > place.first_byte) {
                // No newline here: describe_place ends the line.
                out.line("  bytes %llu to %llu at %.3f s: ",
                         static_cast<unsigned long long>(place.first_byte),
                         static_cast<unsigned long long>(place.last_byte), place.seconds);
            } else {
                out.line("  byte %llu at %.3f s: ",
                         static_cast<unsigned long long>(place.first_byte), place.seconds);
            }
            describe_place(out, place);
        }
    }
    // Outside the branch above, so it can also follow "Uncertain places: none".
    if (report.cut_short) {
        out.line("  the WAV ends before its data: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(report.cut_received),
                 static_cast<unsigned long long>(report.cut_expected));
    }
    if (report.second_signal) {
        out.line("Second signal: from %.3f s, not read\n", report.second_signal_seconds);
    }
    return out.length;
}
