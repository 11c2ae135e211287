// SPDX-License-Identifier: MIT
// bitpulse-decode's decoder compiled to WebAssembly (bitpulse.wasm), for the
// page's reading worker and for Node: a WAV file is read as the program
// reads it, through its own WAV reader; other audio comes as the samples the
// browser decoded or recorded, compressed files cut into their codec's
// packets here (encodedAudio) for the browser's AudioDecoder. The decoder
// decides everything; this side moves the file's bytes and the samples in,
// and the tape image's bytes and the report out.
import { matroskaAudio, mp4Audio } from "./containers.js";

// Instantiates the module from its bytes.
export async function loadReader(bytes) {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return new TapeReader(instance.exports);
}

// A File or Blob is read in slices of this size, each handed on a window at
// a time.
const SLICE = 4 * 1024 * 1024;

export class TapeReader {
  constructor(exports) {
    this.exports = exports;
    this.windowSize = exports.read_window_size();
    this.maxBlock = exports.read_max_block();
  }

  bytes(at, length) {
    return new Uint8Array(this.exports.memory.buffer, at, length);
  }

  // A zero-ended text in the module's memory.
  text(at) {
    const memory = new Uint8Array(this.exports.memory.buffer);
    let end = at;
    while (memory[end]) {
      ++end;
    }
    return new TextDecoder().decode(memory.subarray(at, end));
  }

  // The words of a WAV reader's error code (negative), as bitpulse-decode
  // says them, and whether they name another container.
  words(code) {
    return this.text(this.exports.wav_error_words(code));
  }

  namesContainer(code) {
    return Boolean(this.exports.wav_error_names_container(code));
  }

  // Whether the browser may decode a file that the WAV reader refused so.
  browserMayDecode(code) {
    return Boolean(this.exports.wav_error_browser_may_decode(code));
  }

  // A copy of the tape image's bytes that the last call completed.
  taken() {
    return this.bytes(this.exports.tape_out(), this.exports.tape_out_size()).slice();
  }

  // Each window of a Blob's bytes, in order, to look(size); stops when it
  // returns other than 0, and gives that back.
  async windows(blob, look, onprogress) {
    const window = this.bytes(this.exports.read_window(), this.windowSize);
    for (let at = 0; at < blob.size; at += SLICE) {
      const slice = new Uint8Array(await blob.slice(at, at + SLICE).arrayBuffer());
      for (let i = 0; i < slice.length; i += this.windowSize) {
        const part = slice.subarray(i, i + this.windowSize);
        window.set(part);
        const answer = look(part.length);
        if (answer !== 0) {
          return answer;
        }
      }
      onprogress(Math.min(1, (at + slice.length) / blob.size));
    }
    return 0;
  }

  // Reads a WAV file as bitpulse-decode does. The result (see finish), or
  // { error } with the reader's error code when it cannot.
  async readWav(blob, invert, onprogress = () => {}) {
    const { exports } = this;
    exports.read_wav_start(invert);
    const parts = [];
    let status = await this.windows(blob, (size) => {
      const answer = exports.read_wav(size);
      parts.push(this.taken());
      return answer;
    }, onprogress);
    if (status === 0) {
      status = exports.read_wav_end();
    }
    if (status < 0) {
      return { error: status };
    }
    const result = this.finish(parts, exports.read_wav_frames());
    // No samples are an empty tape image only in bitpulse's own format.
    result.emptyImage = Boolean(exports.read_wav_empty_image());
    return result;
  }

  // Samples' reading begins: 0, or the error code of a rate or a channel
  // count that a WAV file could not have either.
  start(rate, channels, invert) {
    return this.exports.read_start(rate, channels, invert);
  }

  // Feeds interleaved frames of the channels given to start; returns the
  // decoder's state (read_state), the bytes completed, and the peak level
  // in dBFS with its words.
  feed(frames, channels) {
    const { exports } = this;
    const block = new Float32Array(exports.memory.buffer, exports.read_frames(),
                                   this.maxBlock * channels);
    const parts = [];
    let state = 0;
    let level = -Infinity;
    for (let at = 0; at < frames.length; at += block.length) {
      const part = frames.subarray(at, at + block.length);
      block.set(part);
      level = Math.max(level, exports.input_level(part.length / channels));
      state = exports.read_feed(part.length / channels);
      parts.push(this.taken());
    }
    return { state, parts, level, words: this.text(exports.level_words(level)) };
  }

  // Reads whole channels of samples at rate (one Float32Array each). The
  // result (see finish), or { error } as start gives it.
  readChannels(channels, rate, invert, onprogress = () => {}) {
    const error = this.start(rate, channels.length, invert);
    if (error < 0) {
      return { error };
    }
    const length = channels[0]?.length ?? 0;
    const fed = this.feedChannels(channels, (at) => onprogress(at / length));
    return this.finish(fed.parts, length);
  }

  // Feeds a slice of channels (one Float32Array each), after start; the
  // bytes completed, and whether the decoder needs no more. onprogress(at):
  // the frames of the slice fed so far, now and then.
  feedChannels(channels, onprogress = () => {}) {
    const count = channels.length;
    const length = channels[0]?.length ?? 0;
    const frames = new Float32Array(this.maxBlock * count);
    const parts = [];
    let told = 0;
    for (let at = 0; at < length; at += this.maxBlock) {
      const n = Math.min(this.maxBlock, length - at);
      let block = channels[0].subarray(at, at + n);
      if (count > 1) {
        for (let c = 0; c < count; ++c) {
          const channel = channels[c];
          for (let i = 0; i < n; ++i) {
            frames[i * count + c] = channel[at + i];
          }
        }
        block = frames.subarray(0, n * count);
      }
      const fed = this.feed(block, count);
      parts.push(...fed.parts);
      if (fed.state & 4) {
        return { parts, done: true };
      }
      if (at - told >= length / 100) {
        told = at;
        onprogress(at);
      }
    }
    return { parts, done: false };
  }

  // The end of the input: { found, tape (the bytes' parts), report (the
  // program's text), uncertain (places), frames (read) }.
  finish(parts, frames) {
    const { exports } = this;
    const state = exports.read_finish();
    parts.push(this.taken());
    return {
      found: Boolean(state & 1), tape: parts, frames,
      report: this.text(exports.read_report()), uncertain: exports.read_uncertain(),
    };
  }

  // The header of the WAV file of a recording: frames mono 32-bit float
  // samples at rate.
  recordingHeader(rate, frames) {
    return this.bytes(this.exports.recording_header(rate, frames),
                      this.exports.recording_header_size()).slice();
  }

  // The rate an audio file's samples are stored at, from its headers; 0
  // when it does not say.
  async fileRate(blob) {
    const { exports } = this;
    exports.rate_probe_start(blob.size);
    let rate = -1;
    while (rate < 0) {
      const from = exports.rate_probe_wanted();
      const window = this.bytes(exports.read_window(), this.windowSize);
      const part = new Uint8Array(await blob.slice(from, from + this.windowSize).arrayBuffer());
      window.set(part);
      rate = exports.rate_probe_look(part.length);
    }
    return rate;
  }
}

// ---- Compressed audio, for the browser's own decoder ---------------------
// A FLAC, MP3 or Ogg (FLAC, Vorbis, Opus) file is cut into the codec's own
// packets here, and an MP4 or Matroska file's audio track too (containers.js),
// to be decoded by the browser's AudioDecoder a packet at a time: nothing
// but bytes is looked at, and no more than a slice of the file is held at
// once. encodedAudio(blob) gives { config } (an AudioDecoder's
// configuration), chunks(), the packets in order, each { data, timestamp
// (µs), end (the file's bytes used so far) }, and from MP4 and Matroska,
// trim (see containers.js); or null for another kind of file.

// The bytes of a Blob, read a slice at a time.
class ByteSource {
  constructor(blob) {
    this.blob = blob;
    this.buffer = new Uint8Array(0);
    this.pos = 0; // in buffer
    this.base = 0; // the file's offset of buffer[0]
    this.loaded = 0;
  }

  get offset() {
    return this.base + this.pos;
  }

  // The bytes at hand from pos.
  get held() {
    return this.buffer.length - this.pos;
  }

  // Makes n bytes from pos at hand, or as many as the file has left; how many.
  async want(n) {
    while (this.buffer.length - this.pos < n && this.loaded < this.blob.size) {
      const more = new Uint8Array(await this.blob.slice(this.loaded, this.loaded + SLICE).arrayBuffer());
      this.loaded += more.length;
      const kept = this.buffer.subarray(this.pos);
      const joined = new Uint8Array(kept.length + more.length);
      joined.set(kept);
      joined.set(more, kept.length);
      this.base += this.pos;
      this.buffer = joined;
      this.pos = 0;
    }
    return Math.min(n, this.buffer.length - this.pos);
  }

  at(i) {
    return this.buffer[this.pos + i];
  }

  take(n) {
    const part = this.buffer.slice(this.pos, this.pos + n);
    this.pos += n;
    return part;
  }

  skip(n) {
    this.pos += n;
  }

  // Passes n bytes, held or not: those beyond the bytes at hand are never
  // read.
  pass(n) {
    if (n <= this.held) {
      this.pos += n;
      return;
    }
    this.loaded = Math.min(this.blob.size, this.offset + n);
    this.base = this.loaded;
    this.buffer = new Uint8Array(0);
    this.pos = 0;
  }
}

const ascii = (bytes, at, text) => [...text].every((c, i) => bytes[at + i] === c.charCodeAt(0));

function crcTable(bits, poly) {
  const top = 1 << (bits - 1);
  const mask = (1 << bits) - 1;
  return Uint16Array.from({ length: 256 }, (_, n) => {
    let crc = n << (bits - 8);
    for (let k = 0; k < 8; ++k) {
      crc = crc & top ? ((crc << 1) ^ poly) & mask : (crc << 1) & mask;
    }
    return crc;
  });
}
const CRC8 = crcTable(8, 0x07);
const CRC16 = crcTable(16, 0x8005);

// A FLAC frame's header at i of source's bytes at hand: its block size in
// frames, or 0 where it is not one (its CRC-8 included).
function flacFrameHeader(source, i, available) {
  const b = (k) => source.at(i + k);
  if (available - i < 6 || b(0) !== 0xff || (b(1) & 0xfe) !== 0xf8) {
    return 0;
  }
  const sizeCode = b(2) >> 4;
  const rateCode = b(2) & 15;
  if (sizeCode === 0 || rateCode === 15 || b(3) >> 4 > 10 || (b(3) & 14) === 6 || b(3) & 1) {
    return 0;
  }
  // The frame's or first sample's number, coded as UTF-8 is.
  let k = 4;
  const lead = b(k);
  let extra = 0;
  while (extra < 7 && lead & (0x80 >> extra)) {
    ++extra;
  }
  if (extra === 1 || extra === 7) {
    return 0;
  }
  k += extra === 0 ? 1 : extra;
  let size = sizeCode === 1 ? 192 : sizeCode <= 5 ? 576 << (sizeCode - 2)
    : sizeCode >= 8 ? 256 << (sizeCode - 8) : 0;
  if (sizeCode === 6) {
    size = b(k) + 1;
    k += 1;
  } else if (sizeCode === 7) {
    size = (b(k) << 8 | b(k + 1)) + 1;
    k += 2;
  }
  k += rateCode === 12 ? 1 : rateCode === 13 || rateCode === 14 ? 2 : 0;
  if (available - i < k + 1) {
    return 0;
  }
  let crc = 0;
  for (let j = 0; j < k; ++j) {
    crc = CRC8[crc ^ b(j)];
  }
  return crc === b(k) ? size : 0;
}

// STREAMINFO's rate and channels, from its 34 bytes.
function streamInfo(info) {
  return {
    sampleRate: (info[10] << 12) | (info[11] << 4) | (info[12] >> 4),
    numberOfChannels: ((info[12] >> 1) & 7) + 1,
  };
}

async function flacAudio(source) {
  source.skip(4);
  let info = null;
  for (let last = false; !last;) {
    if (await source.want(4) < 4) {
      return null;
    }
    last = Boolean(source.at(0) & 0x80);
    const type = source.at(0) & 0x7f;
    const length = (source.at(1) << 16) | (source.at(2) << 8) | source.at(3);
    if (await source.want(4 + length) < 4 + length) {
      return null;
    }
    const block = source.take(4 + length);
    if (type === 0 && length >= 34) {
      info = block.subarray(4, 38);
    }
  }
  if (!info) {
    return null;
  }
  const { sampleRate, numberOfChannels } = streamInfo(info);
  // The description: the stream's marker and its STREAMINFO, as the last
  // metadata block.
  const description = new Uint8Array(42);
  description.set([0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]);
  description.set(info, 8);
  return {
    config: { codec: "flac", sampleRate, numberOfChannels, description },
    async* chunks() {
      let frames = 0;
      // A frame ends where the next begins: a header whose CRC-8 holds, after
      // bytes whose CRC-16 (the frame's own at their end) comes to 0.
      for (;;) {
        await source.want(16);
        let available = source.held;
        if (available === 0) {
          return;
        }
        const size = flacFrameHeader(source, 0, available);
        if (!size) {
          source.skip(1); // not a frame: its next is looked for
          continue;
        }
        let crc = 0;
        let i = 1;
        let end = -1;
        while (end < 0) {
          if (i + 16 > available && source.loaded < source.blob.size) {
            await source.want(Math.max(2 * available, 65536));
            available = source.held;
          }
          if (i >= available) {
            end = available;
            break;
          }
          crc = ((crc << 8) & 0xffff) ^ CRC16[(crc >> 8) ^ source.at(i - 1)];
          if (crc === 0 && source.at(i) === 0xff && flacFrameHeader(source, i, available)) {
            end = i;
          }
          ++i;
        }
        const timestamp = Math.round(frames * 1e6 / sampleRate);
        frames += size;
        yield { data: source.take(end), timestamp, end: source.offset };
      }
    },
  };
}

// MPEG audio (layers I to III): each frame from its header.
const MPEG_RATES = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]];
const MPEG_KBPS = {
  "3,3": [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
  "3,2": [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
  "3,1": [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  low3: [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
  low: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
};

// The header at i: { length, sampleRate, numberOfChannels, frames }, or null.
function mpegHeader(source, i) {
  const b = (k) => source.at(i + k);
  if (b(0) !== 0xff || (b(1) & 0xe0) !== 0xe0) {
    return null;
  }
  const version = (b(1) >> 3) & 3;
  const layer = (b(1) >> 1) & 3;
  const kbpsIndex = b(2) >> 4;
  const rateIndex = (b(2) >> 2) & 3;
  if (version === 1 || layer === 0 || kbpsIndex === 0 || kbpsIndex === 15 || rateIndex === 3) {
    return null;
  }
  const table = version === 3 ? MPEG_KBPS[`3,${layer}`] : layer === 3 ? MPEG_KBPS.low3 : MPEG_KBPS.low;
  const bitrate = table[kbpsIndex] * 1000;
  const sampleRate = MPEG_RATES[version][rateIndex];
  const padding = (b(2) >> 1) & 1;
  const frames = layer === 3 ? 384 : layer === 1 && version !== 3 ? 576 : 1152;
  const length = layer === 3 ? (Math.floor(12 * bitrate / sampleRate) + padding) * 4
    : Math.floor(frames / 8 * bitrate / sampleRate) + padding;
  return { length, sampleRate, numberOfChannels: b(3) >> 6 === 3 ? 1 : 2, frames };
}

async function mpegAudio(source) {
  // The first frame whose next frame follows it.
  let first = null;
  for (let tries = 0; !first && tries < 65536; ++tries) {
    if (await source.want(4) < 4) {
      return null;
    }
    const header = mpegHeader(source, 0);
    if (header && await source.want(header.length + 4) === header.length + 4 &&
        mpegHeader(source, header.length)?.sampleRate === header.sampleRate) {
      first = header;
    } else {
      source.skip(1);
    }
  }
  if (!first) {
    return null;
  }
  const { sampleRate, numberOfChannels } = first;
  return {
    config: { codec: "mp3", sampleRate, numberOfChannels },
    async* chunks() {
      let frames = 0;
      let index = 0;
      for (;;) {
        if (await source.want(4) < 4) {
          return;
        }
        const header = mpegHeader(source, 0);
        if (!header || header.sampleRate !== sampleRate) {
          source.skip(1);
          continue;
        }
        const length = await source.want(header.length);
        const data = source.take(length);
        // The encoder's note of its length (Xing or Info), where the first
        // frame is one, is no sound.
        const note = index++ === 0 && [13, 15, 21, 23, 36, 38].some((at) => ascii(data, at, "Xing") ||
                                                               ascii(data, at, "Info"));
        if (!note) {
          yield { data, timestamp: Math.round(frames * 1e6 / sampleRate), end: source.offset };
          frames += header.frames;
        }
      }
    },
  };
}

// Ogg: the first logical stream's packets, page by page.
async function* oggPackets(source) {
  let serial = null;
  let pending = [];
  for (;;) {
    if (await source.want(27) < 27) {
      return;
    }
    if (!(source.at(0) === 0x4f && source.at(1) === 0x67 && source.at(2) === 0x67 &&
          source.at(3) === 0x53)) {
      source.skip(1);
      continue;
    }
    const segments = source.at(26);
    await source.want(27 + segments);
    const lacing = Array.from({ length: segments }, (_, k) => source.at(27 + k));
    const body = lacing.reduce((sum, n) => sum + n, 0);
    if (await source.want(27 + segments + body) < 27 + segments + body) {
      return;
    }
    const pageSerial = [17, 16, 15, 14].reduce((n, k) => n * 256 + source.at(k), 0);
    const continued = source.at(5) & 1;
    const page = source.take(27 + segments + body);
    serial ??= pageSerial;
    if (pageSerial !== serial) {
      continue;
    }
    if (!continued) {
      pending = [];
    }
    let at = 27 + segments;
    for (const n of lacing) {
      pending.push(page.subarray(at, at + n));
      at += n;
      if (n < 255) {
        const packet = new Uint8Array(pending.reduce((sum, p) => sum + p.length, 0));
        pending.reduce((offset, p) => (packet.set(p, offset), offset + p.length), 0);
        pending = [];
        yield { packet, end: source.offset };
      }
    }
  }
}

async function oggAudio(source) {
  const packets = oggPackets(source);
  const first = (await packets.next()).value?.packet;
  if (!first) {
    return null;
  }
  let config;
  let isAudio = () => true;
  let frameCount;
  if (first[0] === 0x7f && ascii(first, 1, "FLAC") && ascii(first, 9, "fLaC")) {
    const info = first.subarray(17, 51);
    const description = new Uint8Array(42);
    description.set([0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]);
    description.set(info, 8);
    config = { codec: "flac", ...streamInfo(info), description };
    isAudio = (packet) => packet[0] === 0xff;
  } else if (first[0] === 1 && ascii(first, 1, "vorbis")) {
    const comment = (await packets.next()).value?.packet;
    const setup = (await packets.next()).value?.packet;
    if (!setup) {
      return null;
    }
    const lace = (n) => [...Array(Math.floor(n / 255)).fill(255), n % 255];
    const head = [2, ...lace(first.length), ...lace(comment.length)];
    const description = new Uint8Array(head.length + first.length + comment.length + setup.length);
    description.set(head);
    description.set(first, head.length);
    description.set(comment, head.length + first.length);
    description.set(setup, head.length + first.length + comment.length);
    const view = new DataView(first.buffer, first.byteOffset);
    config = { codec: "vorbis", sampleRate: view.getUint32(12, true),
               numberOfChannels: first[11], description };
  } else if (ascii(first, 0, "OpusHead")) {
    config = { codec: "opus", sampleRate: 48000, numberOfChannels: first[9], description: first };
    isAudio = (packet) => !ascii(packet, 0, "OpusTags");
    frameCount = 960;
  } else {
    return null;
  }
  return {
    config,
    async* chunks() {
      let index = 0;
      for await (const { packet, end } of packets) {
        if (packet.length && isAudio(packet)) {
          // Timestamps only keep the packets in order.
          yield { data: packet, timestamp: Math.round(index++ * (frameCount ?? 1024) * 1e6 /
                                                      config.sampleRate), end };
        }
      }
    },
  };
}

export async function encodedAudio(blob) {
  const source = new ByteSource(blob);
  if (await source.want(4) < 4) {
    return null;
  }
  // An ID3v2 tag first (before MPEG audio, or FLAC), skipped.
  if (await source.want(10) === 10 && ascii(source.buffer, 0, "ID3")) {
    const size = [6, 7, 8, 9].reduce((n, k) => (n << 7) | (source.at(k) & 0x7f), 0);
    await source.want(10 + size + 10);
    source.skip(10 + size + (source.at(5) & 0x10 ? 10 : 0));
  }
  if (await source.want(4) < 4) {
    return null;
  }
  const head = source.buffer.subarray(source.pos);
  if (ascii(head, 0, "fLaC")) {
    return flacAudio(source);
  }
  if (ascii(head, 0, "OggS")) {
    return oggAudio(source);
  }
  if (mpegHeader(source, 0)) {
    return mpegAudio(source);
  }
  if (ascii(head, 0, "\x1a\x45\xdf\xa3")) {
    return matroskaAudio(source);
  }
  // An MP4 file's first box: its type, or where QuickTime's begin.
  if (source.offset === 0 && await source.want(8) === 8 &&
      ["ftyp", "moov", "mdat", "wide", "free"].some((type) => ascii(source.buffer, 4, type))) {
    return mp4Audio(blob);
  }
  return null;
}
