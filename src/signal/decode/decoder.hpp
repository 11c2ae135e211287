// SPDX-License-Identifier: MIT
// Reading a tape image back from its sound.
//
// The signal is raw NRZ at 4800 bits per second: one level per bit, most
// significant bit of each byte first, no start or stop bits, no sync, no
// checksum. The decoder takes the samples of a recording or of a WAV file at
// any rate, a block at a time, and gives the tape image's bytes back, with a
// report of what it found and of every place it could not be sure of. It has
// no I/O and allocates nothing: its memory is the object itself, whatever the
// length of the input, so it runs the same in the programs and, compiled to
// WebAssembly, in the web page.
//
// The stages, in order:
// 0. A recording below 22050 Hz is first brought to 4 frames a bit or more
//    (upsampler.hpp): at 8000 Hz a bit is 1.7 frames, too few to time an
//    edge by. Every stage after it sees only the frames it gives.
// 1. Front end (edge_finder.hpp), per channel: the edges, the noise and the
//    rest level before the signal, and inside it the marks of a dropout (a
//    level that falls back to rest far sooner than the recording's coupling
//    lets it). Samples that are not numbers hold the last level and make
//    their frames doubtful.
// 2. Choose the reading. A WAV file whose signal starts at its first sample,
//    at a level going both ways or too high for a DC offset, and no busier
//    than a two-level signal, is a digital copy of bitpulse's own WAV file:
//    the resampler puts bit k at k/4800 seconds from the first sample, so
//    each bit is read there, at its centre. Anything else is a recording:
//    it is read from its edges, which survive the AC coupling of a sound
//    card or a cassette deck.
// 3. Track the clock: the bit period, from the edges, by a weighted line fit
//    of edge times against bit numbers that forgets slowly, so that tape
//    speed off by a few percent and wow and flutter are followed.
// 4. Count runs: the bits between two edges are the time between them in bit
//    periods; the level is given by the direction of the edge. A run is
//    uncertain when it is not close to whole, when a step inside it could be
//    an edge, when an edge at either end is unlike the others in height, or
//    when it crosses a dropout.
// 5. Report (report.hpp): where the signal starts and ends, its level, its
//    noise against the decided bits (noise_meter.hpp), the reading (a
//    digital copy at an exact clock, or a recording with its speed and
//    drift), the polarity, the bytes, and the uncertain places.
#ifndef BITPULSE_DECODER_HPP
#define BITPULSE_DECODER_HPP

#include "signal/decode/edge_finder.hpp"
#include "signal/decode/noise_meter.hpp"
#include "signal/decode/report.hpp"
#include "signal/decode/sequence_estimator.hpp"
#include "signal/decode/tracked_copy.hpp"
#include "signal/decode/upsampler.hpp"

#include <cstddef>
#include <cstdint>

class decoder {
  public:
    explicit decoder(const decoder_settings& settings);

    // The most frames feed takes at a time.
    static constexpr std::size_t max_block = 4096;

    // Takes up to max_block frames (interleaved, full scale 1) and returns
    // how many it took. The bytes it decodes wait in bytes() until
    // clear_bytes(): take them after every feed.
    std::size_t feed(const float* frames, std::size_t count);
    // The input has ended: the last bytes are given and the report completed.
    void finish();
    // The input ended before its stated size: received of expected bytes
    // came. What was not read is uncertain.
    void cut_short(std::uint64_t received, std::uint64_t expected);

    const unsigned char* bytes() const {
        return out_;
    }
    std::size_t byte_count() const {
        return out_size_;
    }
    void clear_bytes() {
        out_size_ = 0;
    }

    // A signal has been found: bytes will follow, even if none yet.
    bool found() const {
        return state_ >= state::reading;
    }
    // The signal has ended (a second or more of silence after it): the rest
    // of the input need not be fed, though it may be, to find where a second
    // signal starts.
    bool ended() const {
        return has_ended();
    }
    // Nothing more to learn from the input: the end and what follows it.
    bool done() const {
        return state_ == state::done;
    }
    const decoder_report& report() const {
        return report_;
    }

  private:
    // Stage 0: a recording at a low rate, brought to a higher one; the
    // stages after it see only the frames it gives, at that rate.
    void feed_frames(const float* frames, std::size_t count);
    static decoder_settings at_reading_rate(decoder_settings settings);
    upsampler upsampler_;
    // The upsampler's frames of a block, written before they are read; left
    // unset, so that at the rates it is not needed its memory is never
    // touched.
    float upsampled_[max_block * upsampler::most_channels];

    // Stage 1: finding the signal, in every channel looked at.
    struct lane {
        edge_finder finder;
        static constexpr std::size_t ring = 512;
        edge edges[ring];
        std::size_t edge_count = 0; // edges in the ring, up to ring
        std::size_t edge_next = 0;  // where the next one goes
        // Stage 2: whether the channel starts inside a signal, read at bit
        // centres over its first bits.
        bool probed = false;
        float probe_first_peak = 0;
        float probe[256] = {};
        std::size_t probe_count = 0;
        float probe_level = 0;
        double probe_variation = 0; // the sum of the steps between samples
        std::uint64_t probe_frames = 0;
        float probe_previous = 0;
        float history[8] = {}; // the last samples, by frame number
        // The probe's frames, from the first: a band-limited copy is read
        // from them again by the sequence estimator. Left unset: only the
        // frames put there are read, so the memory a lane does not fill (at
        // rates below 384 kHz, or of a channel not looked at) is never
        // touched.
        static constexpr std::size_t raw_capacity = 256 * 80 + 8; // 256 bits at 384 kHz
        float raw[raw_capacity];
        std::size_t raw_count = 0;
        float last_sound = 0; // the last sample that was a number
        // A band-limited copy's onset after rest; raw then holds the last
        // frames, by frame number.
        onset_watch onset;
        bool band_checked = false;
        bool band = false;
        std::size_t band_frames = 0; // the frames the last band test was given
        bool watching = true;
        std::uint64_t ring_frames = 0; // frames put in raw
    };
    float scratch_[2048] = {};

    void split(const float* frames, std::size_t count);
    void hold_no_sound(float* samples, std::size_t count, float& last);
    void add_doubt(std::uint64_t first, std::uint64_t last);
    bool doubtful(double from, double to);
    void search(std::size_t count);
    void find_signal_edges(lane& l, const edge* found, std::size_t count);
    bool acquire(lane& l, double& period, std::size_t& start);
    static double fit_period(const double* gaps, std::size_t count, double t, double limit);
    static bool fits_whole(const double* gaps, std::size_t count, double t);
    bool long_runs_period(const lane& l, std::size_t first, std::size_t window, const double* gaps,
                          double shortest, double& period);
    bool few_edges(lane& l, std::size_t& start);
    bool few_edges_period(const lane& l, std::size_t start, double& period) const;
    bool rest_before(const lane& l, std::size_t s, float height) const;
    std::size_t edge_before(const lane& l, std::size_t s, float height) const;
    void probe_centres(lane& l, std::size_t count);
    bool choose_reading();
    void lock_edges(std::size_t lane_index, double period, std::size_t start);
    void lock_centres(std::size_t lane_index);
    void lock_sequence(std::size_t lane_index);
    bool band_limited(const lane& l);
    bool faded_tone(const lane& l);
    bool rings_alternately(const lane& l) const;

    // Stage 3 and 4, edges: the clock and the runs.
    bool missed_first_bit(const edge& e) const;
    void track_clock(const edge& e);
    void flush_pulse();
    void count_run(const edge& e);
    double current_period() const;
    void solve_clock();
    static std::size_t run_class(std::uint64_t bits);
    double unbiased(double length, double whole) const;
    double rest_height();
    static std::size_t whole_class(double whole);
    void learn_pending();
    void watch_for_end(std::uint64_t now);
    void end_edges(bool at_end_of_input);
    void look_for_second_signal(const edge* found, std::size_t count);

    // Stage 3 and 4, centres.
    void read_centres(const float* samples, std::size_t count, std::uint64_t first);
    void finish_centres();
    void centre_bit(float value, bool doubt);
    void flush_weak(bool as_end);
    void end_centres();

    // The noise figure: a copy's samples, and its bits' centres.
    void meter_copy(const float* samples, std::size_t count);

    // A band-limited copy: the sequence estimator's bits.
    void read_sequence(const float* samples, std::size_t count);
    void take_sequence();
    // A band-limited copy recorded through a deck: its clock followed.
    bool watch_onset(std::size_t lane_index, std::size_t count);
    bool band_after_onset(lane& l);
    std::size_t ring_copy(const lane& l, std::uint64_t from, std::uint64_t to, float* out,
                          std::size_t capacity) const;

    // Output and report.
    void put_bits(bool level, std::uint64_t count);
    void put_bit(bool level);
    void add_place(place_kind kind, std::uint64_t first_bit, std::uint64_t last_bit, double seconds,
                   double measured);
    void insert_place(place_kind kind, std::uint64_t first_bit, std::uint64_t last_bit,
                      double seconds, double measured);
    void complete_report();
    void cover_shifts();
    void count_by_bytes();
    double tracked_start_seconds() const;

    decoder_settings settings_; // the rate that of the frames the stages see
    double period_;             // nominal bit period in frames
    // Stretches of frames where no bit can be certain (samples that are not
    // numbers, dropouts), oldest first, from doubt_first_ on.
    struct doubt {
        std::uint64_t first = 0, last = 0;
    };
    static constexpr std::size_t doubt_capacity = 64;
    doubt doubts_[doubt_capacity];
    std::size_t doubt_first_ = 0, doubt_count_ = 0;
    std::size_t lane_count_;
    lane lanes_[8];
    // Each block's samples of the channels looked at, written before they
    // are read; left unset, like a lane's raw frames.
    float samples_[8][max_block];
    std::uint64_t frames_seen_ = 0;
    std::size_t chosen_ = 0;
    reading how_ = reading::none;
    // Where the reading is: looking at every channel for a signal; edges
    // seen but no clock fitted to them yet; reading the signal; after its
    // end, looking only for where a second one starts; nothing more to
    // learn.
    enum class state { searching, acquiring, reading, ended, done };
    state state_ = state::searching;
    bool has_ended() const {
        return state_ == state::ended || state_ == state::done;
    }
    bool finished_ = false;
    decoder_report report_;

    // The clock: a line fit of edge time against bit number, relative to
    // the last edge, weighted by age in bits.
    struct line_fit {
        double sw = 0, sb = 0, st = 0, sbb = 0, sbt = 0;
        double prior = 0, prior_weight = 0;
        void move_origin(double db, double dt);
        void scale(double factor);
        void solve(double& offset, double& slope) const;
    } clock_;
    // The line solved as it stood after the last run joined it, and its
    // offset in periods, for the next run: worked out there, where its
    // divisions overlap the rest of that run's work, not on the way from
    // the next edge to its run's length.
    double solved_offset_ = 0, solved_slope_ = 0, solved_offset_periods_ = 0;
    // What the fit keeps of itself over a run of n bits, n < memory_size;
    // from there on, the least it keeps.
    static constexpr std::size_t memory_size = 64;
    double memory_[memory_size] = {};
    double start_time_ = 0;
    double last_edge_time_ = 0;
    double last_edge_centre_ = 0; // its centre, which runs are counted from
    float last_edge_height_ = 0;
    float last_edge_before_ = 0; // the level before the last edge
    int last_polarity_ = 0;
    float full_height_ = 0;
    // What the runs read are like, learnt: the step inside each against its
    // edge, the height of its edge and the rise of its level, against a
    // full edge; the mean and the mean deviation.
    struct learnt {
        double mean = 0, deviation = 0;
        std::uint32_t count = 0;
        void learn(double value);
        // From n values (reordered), robustly.
        void start(float* values, std::size_t n);
    };
    learnt against_, ratio_, rise_;
    // How far the runs counted missed their wholes, measured from the last
    // edge and from where the clock's line puts it: their mean squares and
    // the mean of their product, and the weight of the line's reading in
    // the mix of the two that misses least. From the last edge, a run has
    // two edges' scatter and none of the line's lag: best where the speed
    // moves (wow and flutter). From the line, one edge's scatter: best
    // where the clock is steady and the edges scatter (a copy at 8000 Hz
    // by a resampler that aliases, whose edges fall up to 0.2 of a bit off
    // by where they lie between its frames).
    struct run_scatter {
        double edge = 0, line = 0, both = 0;
        double weight = 0;
        std::uint32_t count = 0;
        void learn(double edge_miss, double line_miss);
    } scatter_;
    // The runs that rose beyond a deck's bound before the rises were learnt,
    // held until they are: their bits, where they start, the rise against
    // a full edge.
    struct held_rise {
        std::uint64_t first_bit = 0, last_bit = 0;
        double seconds = 0, rise = 0;
    };
    static constexpr std::size_t held_rises_capacity = 8;
    held_rise held_rises_[held_rises_capacity];
    std::size_t held_rise_count_ = 0;
    void judge_held_rises(bool learnt);
    // Whether enough runs' rises were learnt to judge another against, and
    // the rise, in full edges, above which a run's level rose beyond those
    // of the runs learnt.
    bool rises_learnt() const;
    // Whether the edges after runs of every length were learnt, and are as
    // high: a wide band.
    bool even_heights() const;
    double learnt_rise_bound() const;
    // What the band limit does to the length of a run, learnt from the
    // certain runs: the edge that ends a short run comes late, as the level
    // had not settled before it (intersymbol interference), so the run after
    // it reads short and the run itself long. By the bits of the run and of
    // the run before it: 1, 2, 3 or more.
    static constexpr std::size_t bias_classes = 3;
    learnt bias_[bias_classes][bias_classes];
    std::uint64_t run_before_ = 0; // the bits of the run before; 0 at the start
    std::size_t before_class_ = 0; // its class, run_class(run_before_)
    // The height of the edges that end runs of 1, 2, 3 or more bits, against
    // a full edge.
    learnt height_after_[bias_classes];
    // What a run teaches of these two, learnt only when they are next read:
    // which of them it goes to is known late, once the run's length is,
    // and the loads after a store to an address not yet known wait for it.
    // A row of bias_classes is nothing pending.
    struct pending_value {
        std::size_t row = bias_classes, column = 0;
        double value = 0;
    };
    pending_value pending_bias_, pending_height_;
    // The run before the last edge, uncertain if the edge after it is odd
    // too or if the signal goes on: an edge of half height is a return to
    // rest, which only the end of the signal makes right.
    std::uint64_t odd_first_bit_ = 0, odd_last_bit_ = 0;
    double odd_seconds_ = 0, odd_ratio_ = 0;
    bool odd_pending_ = false;
    bool clock_solved_ = false;     // the line solved is the fit's as it stands
    bool odd_listed_later_ = false; // the run before it was certain
    // A weak edge, held until the next shows whether the two are a codec's
    // spurious pulse.
    edge pulse_edge_{};
    bool pulse_pending_ = false;
    bool pulse_doubt_ = false;   // the run goes on through a pulse that may be a bit
    bool split_step_ = false;    // this edge came in two parts
    bool speed_unknown_ = false; // too few edges to measure the speed by
    // The clock acquired is one of several that fit the edges, and not exact.
    bool acquired_ambiguous_ = false;
    bool clean_start_ = false; // the signal's first edge comes after rest
    bool replaying_ = false;   // the edges held from before the lock
    bool drifted_ = false;     // the clock's slope drifted: the speed with it
    bool clipped_ = false;     // a run held at full scale was read
    bool faint_end_ = false;   // the signal's return to rest was faint
    bool length_only_level_ = false;
    float signal_peak_ = 0;
    // The edges against the clock, over certain runs: the sum of the
    // squares of their misses in bit periods; the speed's drift.
    double timing_sum_ = 0;
    std::uint64_t timing_count_ = 0;
    double longest_slope_ = 0, shortest_slope_ = 0;
    std::uint64_t bit_count_ = 0;
    // Runs whose count may be a bit off: those that may have been read a
    // bit short, and those a bit long. Each is a bit lost or gained, and
    // every bit after it is out of place until another such run puts the
    // count back: the bits from the first of one sort to the last of the
    // other may be shifted.
    struct count_doubts {
        std::uint64_t first_bit = 0;                // of the first
        std::uint64_t last_start = 0, last_bit = 0; // of the last
        double seconds = 0;                         // where the first starts
        std::uint64_t runs = 0;
        bool any() const {
            return runs > 0;
        }
        void note(std::uint64_t first, std::uint64_t last, double at);
    };
    count_doubts read_short_, read_long_;
    // Runs read from edges that were uncertain, and of them those uncertain
    // only for their length (a whole of up to surely_counted_run bits, with
    // edges like the others): a lone such run is counted by the whole bytes
    // of the rest (see count_by_bytes).
    std::uint64_t doubtful_runs_ = 0;
    std::uint64_t length_only_runs_ = 0;
    // Of the last of them: the bit count after it; whether it ended at an
    // odd edge; whether it may have been read a bit short; its level, as
    // put_bits takes it (its flags kept with the others).
    std::uint64_t length_only_end_ = 0;
    edge found_[edge_finder::max_edges_per_block];

    // The centres.
    std::uint64_t next_bit_ = 0;
    float level_ = 0;
    double residual_sum_ = 0;
    std::uint64_t residual_count_ = 0;
    float centre_peak_ = 0;
    static constexpr std::size_t weak_capacity = 4800; // a second of bits
    unsigned char weak_[weak_capacity / 8] = {};
    std::size_t weak_count_ = 0;
    std::size_t weak_last_real_ = 0; // weak bits up to the last one not at rest
    std::uint64_t weak_first_bit_ = 0;
    double weak_min_ = 1;

    // A band-limited copy, and one recorded through a deck.
    sequence_estimator sequence_;
    std::uint64_t sequence_frames_ = 0; // frames given to it
    // A copy of alternate bits whose tone the resampler removed: the level
    // of its first bits, and the frame where it is that loud again (0 until
    // then).
    float faded_level_ = 0;
    bool faded_ = false;
    bool tracked_on_ = false; // a deck's copy, read by tracked_
    bool length_only_odd_ = false;
    bool length_only_short_ = false;
    std::uint64_t faded_loud_again_ = 0;

    // The noise about the decided bits.
    noise_meter meter_;
    std::uint64_t meter_next_bit_ = 0; // of a copy, the next centre given to it

    tracked_copy tracked_;

    // The bytes, as they are completed.
    unsigned char out_[16384] = {};
    std::size_t out_size_ = 0;
    // The last whole byte put out, and where the run of bytes equal to it
    // began (a byte index): rest or a tone read as bits after the signal's
    // end repeats one byte.
    std::uint64_t same_from_ = 0;
    unsigned last_byte_ = 0;
    unsigned partial_ = 0;
    unsigned partial_bits_ = 0;
};

#endif
