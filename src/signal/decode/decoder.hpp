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
// 1. Find the signal: the first edge out of the rest level, in the channel
//    that holds the signal (or the one chosen).
// 2. Choose the reading. A WAV file whose signal starts at its first sample
//    is a digital copy of bitpulse's own WAV file (resampled, converted or
//    not): the resampler puts bit k at k/4800 seconds from the first sample,
//    so each bit is read there, at its centre. Anything else is a recording:
//    it is read from its edges, which survive the AC coupling of a sound
//    card or a cassette deck.
// 3. Track the clock: the bit period, from the edges, by a weighted line fit
//    of edge times against bit numbers that forgets slowly, so that tape
//    speed off by a few percent and wow and flutter are followed.
// 4. Count runs: the bits between two edges are the time between them in bit
//    periods; the level is given by the direction of the edge.
// 5. Report: where the signal starts and ends, its level, an estimate of its
//    signal-to-noise ratio, the tape speed, the bytes, and the uncertain
//    places.
#ifndef BITPULSE_DECODER_HPP
#define BITPULSE_DECODER_HPP

#include <cstddef>
#include <cstdint>

constexpr double bit_rate = 4800;

enum class channel_choice { automatic, left, right, mix };

// How the signal was read.
enum class reading {
    none,    // no signal found
    centres, // a digital copy, each bit read at its own instant
    edges,   // a recording, read from the times of its edges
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
    ends_inside,     // the signal stops without returning to rest
    gap,             // a silence of a second or more, followed by more signal
    partial_byte,    // the bits do not make a whole number of bytes
    dropout,         // no sound: samples that are not numbers, or the signal far below its level
    odd_edge,        // an edge whose height is unlike that of the edges around it
};

struct uncertain_place {
    std::uint64_t first_byte = 0; // offset in the tape image
    std::uint64_t last_byte = 0;
    double seconds = 0; // where it starts in the input
    place_kind kind = place_kind::run_not_whole;
    double measured = 0; // a run: its length in bit periods; weak bits: their level
                         // against the signal's; a gap: its length in seconds
};

constexpr std::size_t max_listed_places = 20;

struct decoder_report {
    reading how = reading::none;
    unsigned channel = 0; // the channel read (0 is the left one), unless mixed
    bool mixed = false;   // all channels averaged
    double start_seconds = 0;
    double end_seconds = 0;
    double level_dbfs = -200; // the signal's peak level
    bool snr_known = false;   // false when nothing of the input is rest or clean
    double snr_db = 0;        // signal against noise, capped at 99
    double speed = 0;         // tape speed against nominal: +0.021 is 2.1% fast
    std::uint64_t bits = 0;   // bits read
    std::uint64_t bytes = 0;  // bytes given, the last one completed with zeros
    uncertain_place places[max_listed_places];
    std::size_t listed = 0;      // places in places[]
    std::uint64_t uncertain = 0; // all uncertain places, listed or not
    bool second_signal = false;  // more signal after a silence of a second or more
    double second_signal_seconds = 0;
    bool cut_short = false;                           // the input ended before its stated size
    std::uint64_t cut_received = 0, cut_expected = 0; // in bytes
};

struct edge {
    double time = 0;        // in frames from the first, to a fraction of a frame
    float height = 0;       // the step, in full-scale units
    float peak = 0;         // the largest level away from rest since the edge before
    int polarity = 0;       // +1 rising, -1 falling
    float noise = 0;        // the threshold the noise set when it was found
    float near = 0;         // the largest step towards it before it, against the threshold
    float against = 0;      // the largest step against it before it, in full-scale units
    bool collapsed = false; // the level fell away inside the run before it: a dropout
    float before = 0;       // the level before it
    // The samples of the run before it, away from both its edges, against
    // the straight line that fits them best: the noise, measured against
    // the bits as read.
    double residual = 0; // the sum of the squares
    std::uint32_t residual_count = 0;
};

// The edges of one channel, found by a difference of two short means: a step
// of the signal gives a peak, whose height is the step and whose place is
// the edge's time, whatever the level was before it (which AC coupling lets
// drift). Edges alternate in direction; the threshold follows the edges'
// heights, and before the signal, the noise.
class edge_finder {
  public:
    void start(double period);
    // Takes the next count samples; stores the edges found at out (at most
    // max_edges_per_block) and returns how many.
    std::size_t find(const float* samples, std::size_t count, edge* out);
    // Locks onto a signal whose edges are height high: alternation becomes
    // strict, and the threshold follows the signal.
    // The rest level, rest, is known when the signal was seen to start
    // from it: then a dropout is a level that falls back to it.
    void lock(float height, float noise, bool rest_known, float rest);
    // Back to looking for a signal: thresholds from the noise.
    void unlock();
    // The noise of the rest: the variance of the samples, and whether any
    // was measured.
    double rest_variance() const {
        return rest_variance_;
    }
    bool rest_measured() const {
        return rest_blocks_ > 0;
    }
    float height() const {
        return height_;
    }
    // The largest step since the last edge that stayed below the threshold,
    // as an edge in the direction wanted next; false if there was none.
    bool weak_edge(edge& out) const;

    static constexpr std::size_t max_edges_per_block = 4096;

  private:
    static constexpr std::size_t ring_size = 256; // more than 2 * half_ for 384 kHz
    float ring_[ring_size] = {};
    std::uint64_t seen_ = 0;
    std::size_t half_ = 1;
    double inv_half_ = 1;
    double newer_ = 0; // sum of the newest half_ samples
    double older_ = 0; // sum of the half_ before them
    double period_ = 10;
    // The peak being followed.
    bool in_peak_ = false;
    int peak_polarity_ = 0;
    double best_ = 0, left_ = 0, right_ = 0;
    double best_older_ = 0; // the sum of the samples before the step, at its peak
    bool right_pending_ = false;
    std::uint64_t best_at_ = 0;
    double previous_ = 0;
    double near_ = 0; // the largest step towards the wanted direction since the last edge
    double rise_ = 0; // the step towards it now
    std::uint64_t rise_at_ = 0, near_at_ = 0;
    double rise_height_ = 0, near_height_ = 0;
    double lowest_ = 0;
    // The level in the first bits after an edge, a bit at a time, against
    // the rest level: a dropout makes it fall away faster than any AC
    // coupling.
    // Each bit's level is judged once no edge can have begun inside it.
    double level_sum_ = 0;
    std::size_t level_fill_ = 0;
    unsigned level_windows_ = 0;
    static constexpr unsigned most_pending = 8;
    double pending_level_[most_pending] = {};
    unsigned pending_index_[most_pending] = {}; // the bit after the edge
    double first_level_ = 0;
    bool first_level_judged_ = false;
    // What the level does k bits after an edge, learnt: its mean and mean
    // deviation, as a fraction of the level the edge left.
    struct level_stats {
        double mean = 1, deviation = 0;
        std::uint32_t count = 0;
    };
    level_stats stats_[8];
    std::uint64_t pending_end_[most_pending] = {};
    unsigned pending_count_ = 0;
    bool collapsing_ = false;
    void judge_levels(double before);
    bool rest_known_ = false;
    double rest_level_ = 0;
    // The samples two bits behind, from a bit after the last edge:
    // sums for a line fit, the frame numbers from the first of them.
    std::uint64_t fit_first_ = 0;
    double fit_n_ = 0, fit_t_ = 0, fit_x_ = 0, fit_tt_ = 0, fit_tx_ = 0, fit_xx_ = 0;
    std::size_t fit_delay_ = 1;
    double delayed_sum_ = 0;
    void fit_residual(double until, edge& e);
    // A step the way the last edge went, once its tail has passed.
    bool against_armed_ = false;
    double against_ = 0;
    // Edge direction wanted next: 0 either, +1 or -1.
    int wanted_ = 0;
    int last_polarity_ = 0;
    bool locked_ = false;
    std::uint64_t last_edge_at_ = 0;
    bool any_edge_ = false;
    float height_ = 0;
    double threshold_ = 0;
    double decay_ = 1;
    double floor_ = 0;
    float peak_level_ = 0;
    // Noise: the size of the differences, block by block; and the variance
    // of the samples in blocks without an edge.
    static constexpr std::size_t noise_block = 64;
    float block_d_[noise_block] = {};
    double block_x_ = 0, block_xx_ = 0;
    std::size_t block_fill_ = 0;
    bool block_had_edge_ = false;
    std::uint64_t block_count_ = 0;
    double noise_deviation_ = 0;
    double noise_threshold_ = 0;
    double rest_variance_ = 0;
    std::uint64_t rest_blocks_ = 0;

    void end_noise_block();
};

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
        return how_ != reading::none;
    }
    // The signal has ended (a second or more of silence after it): the rest
    // of the input need not be fed, though it may be, to find where a second
    // signal starts.
    bool ended() const {
        return ended_;
    }
    // Nothing more to learn from the input: the end and what follows it.
    bool done() const {
        return done_;
    }
    const decoder_report& report() const {
        return report_;
    }

  private:
    // Stage 1: finding the signal, in every channel looked at.
    struct lane {
        edge_finder finder;
        static constexpr std::size_t ring = 512;
        edge edges[ring];
        std::size_t edge_count = 0; // edges in the ring, up to ring
        std::size_t edge_next = 0;  // where the next one goes
        // Stage 2: whether the channel starts inside a signal, read at bit
        // centres over its first bits.
        bool probing = false;
        bool probed = false;
        bool copy = false; // the probe found a digital copy
        float probe_first_peak = 0;
        float probe[256] = {};
        std::size_t probe_count = 0;
        float probe_level = 0;
        double probe_variation = 0; // the sum of the steps between samples
        std::uint64_t probe_frames = 0;
        float probe_previous = 0;
        float history[8] = {}; // the last samples, by frame number
        float last_sound = 0;  // the last sample that was a number
    };

    void split(const float* frames, std::size_t count);
    void hold_no_sound(float* samples, std::size_t count, float& last);
    void add_doubt(std::uint64_t first, std::uint64_t last);
    bool doubtful(double from, double to);
    void search(std::size_t count);
    void find_signal_edges(lane& l, const edge* found, std::size_t count);
    bool acquire(lane& l, double& period, std::size_t& start);
    bool few_edges(lane& l, std::size_t& start);
    bool rest_before(const lane& l, std::size_t s, float height) const;
    void probe_centres(lane& l, std::size_t count);
    bool choose_reading();
    void lock_edges(std::size_t lane_index, double period, std::size_t start);
    void lock_centres(std::size_t lane_index);

    // Stage 3 and 4, edges: the clock and the runs.
    void track_clock(const edge& e);
    void count_run(double length, const edge& e);
    double current_period() const;
    void watch_for_end(std::uint64_t now);
    void end_edges(bool at_end_of_input);
    void look_for_second_signal(const edge* found, std::size_t count);

    // Stage 3 and 4, centres.
    void read_centres(const float* samples, std::size_t count, std::uint64_t first);
    void finish_centres();
    void centre_bit(float value, bool doubt);
    void flush_weak(bool as_end);
    void end_centres();

    // Output and report.
    void put_bits(bool level, std::uint64_t count);
    void put_bit(bool level);
    void add_place(place_kind kind, std::uint64_t first_bit, std::uint64_t last_bit, double seconds,
                   double measured);
    void complete_report();

    decoder_settings settings_;
    double period_; // nominal bit period in frames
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
    float samples_[8][max_block] = {};
    std::uint64_t frames_seen_ = 0;
    reading how_ = reading::none;
    std::size_t chosen_ = 0;
    bool ended_ = false;
    bool done_ = false;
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
    double start_time_ = 0;
    double last_edge_time_ = 0;
    float last_edge_height_ = 0;
    int last_polarity_ = 0;
    float full_height_ = 0;
    // The run before the last edge, uncertain if the edge after it is odd
    // too or if the signal goes on: an edge of half height is a return to
    // rest, which only the end of the signal makes right.
    bool odd_pending_ = false;
    bool odd_listed_later_ = false; // the run before it was certain
    std::uint64_t odd_first_bit_ = 0, odd_last_bit_ = 0;
    double odd_seconds_ = 0, odd_ratio_ = 0;
    bool speed_unknown_ = false; // too few edges to measure the speed by
    bool clean_start_ = false;   // the signal's first edge comes after rest
    float signal_peak_ = 0;
    std::uint64_t bit_count_ = 0;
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

    // The bytes, as they are completed.
    unsigned char out_[16384] = {};
    std::size_t out_size_ = 0;
    unsigned partial_ = 0;
    unsigned partial_bits_ = 0;
};

// Writes the report as lines of text (each ended by a newline) at text,
// at most capacity bytes with the terminating zero; returns the length.
std::size_t format_report(const decoder_report& report, const decoder_settings& settings,
                          char* text, std::size_t capacity);

#endif
