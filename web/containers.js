// SPDX-License-Identifier: MIT
// MP4 (M4A, QuickTime) and Matroska (WebM) files: the packets of their first
// audio track, for the browser's AudioDecoder, as encodedAudio (reading.js)
// hands them on: { config, trim, chunks() }, where trim is { start, end },
// the decoded frames that the file says are not its sound: an encoder's
// priming before it, and padding at its end (which Matroska tells with its
// last packet, so known once chunks() has ended). No more is held than the
// sample tables and a slice of the file (MP4), or a slice and a packet
// (Matroska).

// An MP4 file's samples are read from slices of this size.
const MP4_SLICE = 4 * 1024 * 1024;
// A movie box larger than this (its tables, for days of sound) is not read.
const MOVIE_MAX = 64 * 1024 * 1024;
// Nor are Matroska's track and header elements beyond this.
const HEAD_MAX = 1024 * 1024;

const fourCC = (bytes, at) => String.fromCharCode(...bytes.subarray(at, at + 4));
const viewOf = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

async function bytesOf(blob, from, to) {
  return new Uint8Array(await blob.slice(from, to).arrayBuffer());
}

// ---- AAC and MP3, in either container ------------------------------------

const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
                   8000, 7350];

// An AudioSpecificConfig's object type, the rate its decoder gives (that of
// SBR where it says so) and its channels (0: as the program's own
// configuration says).
function audioSpecificConfig(config) {
  let bit = 0;
  const read = (n) => {
    let value = 0;
    for (let k = 0; k < n; ++k, ++bit) {
      value = value * 2 + ((config[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    return value;
  };
  const objectType = () => {
    const type = read(5);
    return type === 31 ? 32 + read(6) : type;
  };
  const rate = () => {
    const index = read(4);
    return index === 15 ? read(24) : AAC_RATES[index];
  };
  const type = objectType();
  let sampleRate = rate();
  const channels = read(4);
  if (type === 5 || type === 29) {
    sampleRate = rate();
  }
  return { type, sampleRate, numberOfChannels: channels === 7 ? 8 : channels < 7 ? channels : 0 };
}

// The configuration for an MPEG-4 object type indication (that of MP4's
// decoder configuration, or Matroska's A_AAC and A_MPEG/L3) and its
// decoder's specific information: AAC or MP3; null for others.
function mpegConfig(indication, specific, sampleRate, numberOfChannels) {
  if (indication === 0x69 || indication === 0x6b) {
    return { codec: "mp3", sampleRate, numberOfChannels };
  }
  if (![0x40, 0x66, 0x67, 0x68].includes(indication) || !specific || specific.length < 2) {
    return null;
  }
  const aac = audioSpecificConfig(specific);
  return {
    codec: indication === 0x40 ? `mp4a.40.${aac.type}` : `mp4a.${indication.toString(16)}`,
    sampleRate: aac.sampleRate || sampleRate,
    numberOfChannels: aac.numberOfChannels || numberOfChannels,
    description: specific.slice(),
  };
}

// The priming to cut from the decoded frames, of start that the file says:
// the browser's Opus decoder drops by itself what the identification header
// (its description) gives as pre-skip.
function primingToCut(config, start) {
  const head = config.description;
  return config.codec === "opus" ? Math.max(0, start - (head[10] | (head[11] << 8))) : start;
}

// ---- MP4 -----------------------------------------------------------------

// The boxes from start to end of bytes: { type, at (its contents), end }.
function* boxes(bytes, start = 0, end = bytes.length) {
  const view = viewOf(bytes);
  for (let at = start; at + 8 <= end;) {
    let size = view.getUint32(at);
    let head = 8;
    if (size === 1) {
      if (at + 16 > end) {
        return;
      }
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12);
      head = 16;
    } else if (size === 0) {
      size = end - at;
    }
    if (size < head || at + size > end) {
      return;
    }
    yield { type: fourCC(bytes, at + 4), at: at + head, end: at + size };
    at += size;
  }
}

// The box at the end of a path of types from box, or null; a box's
// contents may begin past its header (skip bytes).
function boxAt(bytes, box, path, skip = 0) {
  let found = box;
  for (const type of path) {
    let next = null;
    for (const inner of boxes(bytes, found.at + (found === box ? skip : 0), found.end)) {
      if (inner.type === type) {
        next = inner;
        break;
      }
    }
    if (!next) {
      return null;
    }
    found = next;
  }
  return found;
}

// The movie box, read from wherever it is in the file; null if none.
async function movieBox(blob) {
  for (let at = 0; at + 8 <= blob.size;) {
    const head = await bytesOf(blob, at, at + 16);
    const view = viewOf(head);
    let size = view.getUint32(0);
    if (size === 1) {
      size = head.length < 16 ? 0 : view.getUint32(8) * 2 ** 32 + view.getUint32(12);
    } else if (size === 0) {
      size = blob.size - at;
    }
    if (size < 8 || at + size > blob.size) {
      return null;
    }
    if (fourCC(head, 4) === "moov") {
      return size <= MOVIE_MAX ? bytesOf(blob, at, at + size) : null;
    }
    at += size;
  }
  return null;
}

// A full box's version; and a movie or media header's timescale, after
// times that version 1 writes in 64 bits.
const version = (bytes, box) => bytes[box.at];

function timescale(bytes, box) {
  return viewOf(bytes).getUint32(box.at + (version(bytes, box) === 1 ? 20 : 12));
}

// Elementary stream descriptors from at to end: { tag, at, end }.
function* descriptors(bytes, at, end) {
  while (at + 2 <= end) {
    const tag = bytes[at++];
    let length = 0;
    for (let k = 0; k < 4 && at < end; ++k) {
      const b = bytes[at++];
      length = length * 128 + (b & 0x7f);
      if (!(b & 0x80)) {
        break;
      }
    }
    if (at + length > end) {
      return;
    }
    yield { tag, at, end: at + length };
    at += length;
  }
}

const descriptor = (bytes, at, end, tag) => [...descriptors(bytes, at, end)].find((d) => d.tag === tag);

// An esds box: the decoder's configuration, through its stream descriptor.
function esdsConfig(bytes, esds, sampleRate, numberOfChannels) {
  const stream = descriptor(bytes, esds.at + 4, esds.end, 3);
  if (!stream) {
    return null;
  }
  // After its number and flags: the stream it depends on, a URL, and the
  // stream of its clock, where the flags say so.
  const flags = bytes[stream.at + 2];
  let at = stream.at + 3 + (flags & 0x80 ? 2 : 0);
  if (flags & 0x40) {
    at += 1 + bytes[at];
  }
  at += flags & 0x20 ? 2 : 0;
  const decoder = descriptor(bytes, at, stream.end, 4);
  if (!decoder || decoder.end - decoder.at < 13) {
    return null;
  }
  const specific = descriptor(bytes, decoder.at + 13, decoder.end, 5);
  return mpegConfig(bytes[decoder.at], specific && bytes.subarray(specific.at, specific.end),
                    sampleRate, numberOfChannels);
}

// A dOps box as the identification header that Ogg carries.
function opusHead(bytes, dOps) {
  const view = viewOf(bytes);
  const mapping = bytes.subarray(dOps.at + 11, dOps.end);
  const head = new Uint8Array(19 + mapping.length);
  const out = viewOf(head);
  head.set([..."OpusHead"].map((c) => c.charCodeAt(0)));
  head[8] = 1;
  head[9] = bytes[dOps.at + 1];
  out.setUint16(10, view.getUint16(dOps.at + 2), true);
  out.setUint32(12, view.getUint32(dOps.at + 4), true);
  out.setInt16(16, view.getInt16(dOps.at + 8), true);
  head[18] = bytes[dOps.at + 10];
  head.set(mapping, 19);
  return head;
}

// A sound sample description: the decoder's configuration, or null.
function sampleEntryConfig(bytes, entry) {
  const view = viewOf(bytes);
  const soundVersion = view.getUint16(entry.at + 8);
  let numberOfChannels = view.getUint16(entry.at + 16);
  let sampleRate = view.getUint32(entry.at + 24) / 65536;
  if (soundVersion === 2) {
    sampleRate = view.getFloat64(entry.at + 32);
    numberOfChannels = view.getUint32(entry.at + 40);
  }
  const skip = 28 + (soundVersion === 1 ? 16 : soundVersion === 2 ? 36 : 0);
  if (entry.type === "mp4a") {
    const esds = boxAt(bytes, entry, ["esds"], skip) ?? boxAt(bytes, entry, ["wave", "esds"], skip);
    return esds && esdsConfig(bytes, esds, sampleRate, numberOfChannels);
  }
  if (entry.type === "Opus") {
    const dOps = boxAt(bytes, entry, ["dOps"], skip);
    return dOps && dOps.end - dOps.at >= 11 && {
      codec: "opus", sampleRate: 48000, numberOfChannels: bytes[dOps.at + 1],
      description: opusHead(bytes, dOps),
    };
  }
  if (entry.type === ".mp3") {
    return { codec: "mp3", sampleRate, numberOfChannels };
  }
  return null;
}

// The track's samples, from its tables: { offset, size, time } in order,
// time in the track's own units.
function* samples(bytes, stbl) {
  const view = viewOf(bytes);
  const table = (type) => boxAt(bytes, stbl, [type]);
  const stsz = table("stsz");
  const stsc = table("stsc");
  const stts = table("stts");
  const co64 = table("co64");
  const stco = table("stco") ?? co64;
  if (!stsz || !stsc || !stts || !stco) {
    return;
  }
  const fixed = view.getUint32(stsz.at + 4);
  const count = view.getUint32(stsz.at + 8);
  const sizeOf = (i) => fixed || view.getUint32(stsz.at + 12 + 4 * i);
  const chunks = view.getUint32(stco.at + 4);
  const chunkOffset = (c) => (co64 ? view.getUint32(co64.at + 8 + 8 * c) * 2 ** 32 +
    view.getUint32(co64.at + 12 + 8 * c) : view.getUint32(stco.at + 8 + 4 * c));
  const runs = view.getUint32(stsc.at + 4);
  const run = (j) => ({ first: view.getUint32(stsc.at + 8 + 12 * j) - 1,
                        each: view.getUint32(stsc.at + 12 + 12 * j) });
  const times = view.getUint32(stts.at + 4);
  if (stsz.at + 12 + (fixed ? 0 : 4 * count) > stsz.end || stco.at + 8 + chunks * (co64 ? 8 : 4) >
      stco.end || stsc.at + 8 + 12 * runs > stsc.end || stts.at + 8 + 8 * times > stts.end) {
    return;
  }
  let sample = 0;
  let time = 0;
  let timeRun = 0;
  let timeLeft = times ? view.getUint32(stts.at + 8) : 0;
  let j = 0;
  for (let c = 0; c < chunks && sample < count; ++c) {
    while (j + 1 < runs && run(j + 1).first <= c) {
      ++j;
    }
    let offset = chunkOffset(c);
    for (let k = runs ? run(j).each : 0; k > 0 && sample < count; --k, ++sample) {
      const size = sizeOf(sample);
      yield { offset, size, time };
      offset += size;
      while (timeLeft === 0 && timeRun + 1 < times) {
        timeLeft = view.getUint32(stts.at + 8 + 8 * ++timeRun);
      }
      time += timeLeft > 0 ? view.getUint32(stts.at + 12 + 8 * timeRun) : 0;
      --timeLeft;
    }
  }
}

// The track's length in its own units: the sum of its samples' durations.
function mediaLength(bytes, stbl) {
  const stts = boxAt(bytes, stbl, ["stts"]);
  const view = viewOf(bytes);
  let length = 0;
  if (!stts) {
    return 0;
  }
  for (let at = stts.at + 8; at + 8 <= stts.end; at += 8) {
    length += view.getUint32(at) * view.getUint32(at + 4);
  }
  return length;
}

// The frames of the track's first edit that are not its sound: those of
// the media before the edit starts, and those after it ends.
function mp4Trim(bytes, moov, trak, mediaScale, length, sampleRate) {
  const elst = boxAt(bytes, trak, ["edts", "elst"]);
  const mvhd = boxAt(bytes, moov, ["mvhd"]);
  if (!elst || !mvhd) {
    return { start: 0, end: 0 };
  }
  const view = viewOf(bytes);
  const wide = version(bytes, elst) === 1;
  const entry = wide ? 20 : 12;
  const field = (at) => (wide ? view.getUint32(at) * 2 ** 32 + view.getUint32(at + 4)
    : view.getUint32(at));
  for (let at = elst.at + 8; at + entry <= elst.end; at += entry) {
    const duration = field(at);
    const time = field(at + (wide ? 8 : 4));
    if (view.getInt32(at + (wide ? 8 : 4)) >= 0) { // not an empty edit (-1)
      const frames = (units, scale) => Math.round(units * sampleRate / scale);
      const start = frames(time, mediaScale);
      const kept = duration ? frames(duration, timescale(bytes, mvhd)) : Infinity;
      return { start, end: Math.max(0, frames(length, mediaScale) - start - kept) };
    }
  }
  return { start: 0, end: 0 };
}

export async function mp4Audio(blob) {
  const bytes = await movieBox(blob);
  if (!bytes) {
    return null;
  }
  const [moov] = boxes(bytes);
  for (const trak of boxes(bytes, moov.at, moov.end)) {
    const hdlr = trak.type === "trak" && boxAt(bytes, trak, ["mdia", "hdlr"]);
    if (!hdlr || fourCC(bytes, hdlr.at + 8) !== "soun") {
      continue;
    }
    const mdhd = boxAt(bytes, trak, ["mdia", "mdhd"]);
    const stbl = boxAt(bytes, trak, ["mdia", "minf", "stbl"]);
    const stsd = stbl && boxAt(bytes, stbl, ["stsd"]);
    if (!mdhd || !stsd) {
      return null;
    }
    const [entry] = boxes(bytes, stsd.at + 8, stsd.end);
    const config = entry && sampleEntryConfig(bytes, entry);
    // A fragmented file's samples are described in its fragments, which are
    // left to the page.
    if (!config || samples(bytes, stbl).next().done) {
      return null;
    }
    const scale = timescale(bytes, mdhd);
    const trim = mp4Trim(bytes, moov, trak, scale, mediaLength(bytes, stbl), config.sampleRate);
    return {
      config,
      trim: { ...trim, start: primingToCut(config, trim.start) },
      async* chunks() {
        let from = 0;
        let slice = new Uint8Array(0);
        for (const { offset, size, time } of samples(bytes, stbl)) {
          if (offset < from || offset + size > from + slice.length) {
            from = offset;
            slice = await bytesOf(blob, offset, offset + Math.max(MP4_SLICE, size));
            if (slice.length < size) {
              return; // the file ends early
            }
          }
          yield { data: slice.subarray(offset - from, offset - from + size),
                  timestamp: Math.round(time * 1e6 / scale), end: offset + size };
        }
      },
    };
  }
  return null;
}

// ---- Matroska ------------------------------------------------------------

const EBML = 0x1a45dfa3;
const SEGMENT = 0x18538067;
const INFO = 0x1549a966;
const TRACKS = 0x1654ae6b;
const CLUSTER = 0x1f43b675;
const TIMESTAMP = 0xe7;
const SIMPLE_BLOCK = 0xa3;
const BLOCK_GROUP = 0xa0;
const BLOCK = 0xa1;
const DISCARD_PADDING = 0x75a2;

// The length of a variable-length integer from its first byte (0: none).
const vintLength = (first) => (first ? Math.clz32(first) - 23 : 0);

// The element header at of bytes, before end: { id (its marker kept), size
// (-1: unknown), head (the header's length) }, or null.
function elementAt(bytes, at, end = bytes.length) {
  const idLength = vintLength(bytes[at]);
  if (!idLength || idLength > 4 || at + idLength >= end) {
    return null;
  }
  const sizeLength = vintLength(bytes[at + idLength]);
  if (!sizeLength || at + idLength + sizeLength > end) {
    return null;
  }
  let id = 0;
  for (let k = 0; k < idLength; ++k) {
    id = id * 256 + bytes[at + k];
  }
  let size = bytes[at + idLength] & (0xff >> sizeLength);
  let unknown = size === 0xff >> sizeLength;
  for (let k = 1; k < sizeLength; ++k) {
    const b = bytes[at + idLength + k];
    size = size * 256 + b;
    unknown &&= b === 0xff;
  }
  return { id, size: unknown ? -1 : size, head: idLength + sizeLength };
}

// The elements from at to end of bytes: { id, at (its contents), end }.
function* elements(bytes, at = 0, end = bytes.length) {
  while (at < end) {
    const element = elementAt(bytes, at, end);
    if (!element || element.size < 0 || at + element.head + element.size > end) {
      return;
    }
    yield { id: element.id, at: at + element.head, end: at + element.head + element.size };
    at += element.head + element.size;
  }
}

const children = (bytes, parent) => new Map([...elements(bytes, parent.at, parent.end)]
  .reverse().map((e) => [e.id, e])); // the first of each kind
const unsigned = (bytes, e) => (e ? bytes.subarray(e.at, e.end).reduce((n, b) => n * 256 + b, 0)
  : undefined);
const text = (bytes, e) => (e ? String.fromCharCode(...bytes.subarray(e.at, e.end))
  .replace(/\0+$/, "") : undefined);
function float(bytes, e) {
  if (!e || (e.end - e.at !== 4 && e.end - e.at !== 8)) {
    return undefined;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset + e.at, e.end - e.at);
  return e.end - e.at === 4 ? view.getFloat32(0) : view.getFloat64(0);
}

// The first audio track: { number, config, delay (ns) }, or null if it is
// not one of the codecs below, or its blocks are compressed.
function audioTrack(bytes) {
  for (const entry of elements(bytes)) {
    const fields = entry.id === 0xae ? children(bytes, entry) : new Map();
    if (unsigned(bytes, fields.get(0x83)) !== 2) {
      continue;
    }
    if (fields.has(0x6d80)) {
      return null;
    }
    const audio = fields.has(0xe1) ? children(bytes, fields.get(0xe1)) : new Map();
    const sampleRate = float(bytes, audio.get(0xb5)) ?? 8000;
    const numberOfChannels = unsigned(bytes, audio.get(0x9f)) ?? 1;
    const privateData = fields.get(0x63a2);
    const description = privateData && bytes.slice(privateData.at, privateData.end);
    const codec = text(bytes, fields.get(0x86));
    const config = codec === "A_OPUS" && description
      ? { codec: "opus", sampleRate: 48000, numberOfChannels, description }
      : codec === "A_VORBIS" && description
        ? { codec: "vorbis", sampleRate, numberOfChannels, description }
        : codec === "A_AAC" ? mpegConfig(0x40, description, sampleRate, numberOfChannels)
          : codec === "A_MPEG/L3" ? mpegConfig(0x6b, null, sampleRate, numberOfChannels) : null;
    return config && { number: unsigned(bytes, fields.get(0xd7)), config,
                       delay: unsigned(bytes, fields.get(0x56aa)) ?? 0 };
  }
  return null;
}

// The frames of a block's contents from at, as its lacing (flags' bits 1
// and 2) packs them: none, Xiph's, fixed sizes or EBML's.
function unlaced(block, at, lacing) {
  if (lacing === 0) {
    return [block.subarray(at)];
  }
  const count = block[at++] + 1;
  const sizes = [];
  if (lacing === 1) {
    while (sizes.length < count - 1 && at < block.length) {
      let size = 0;
      let b;
      do {
        b = block[at++];
        size += b;
      } while (b === 255 && at < block.length);
      sizes.push(size);
    }
  } else if (lacing === 3) {
    for (let k = 0; k < count - 1 && at < block.length; ++k) {
      const length = vintLength(block[at]);
      if (!length) {
        return [];
      }
      let value = block[at] & (0xff >> length);
      for (let i = 1; i < length; ++i) {
        value = value * 256 + block[at + i];
      }
      at += length;
      // After the first, each size is told as its difference from the one
      // before, its range's middle at 0.
      sizes.push(k === 0 ? value : sizes[k - 1] + value - (2 ** (7 * length - 1) - 1));
    }
  } else {
    sizes.push(...Array(count - 1).fill(Math.floor((block.length - at) / count)));
  }
  const last = block.length - at - sizes.reduce((sum, n) => sum + n, 0);
  if (sizes.length !== count - 1 || last < 0 || sizes.some((n) => n < 0)) {
    return [];
  }
  sizes.push(last);
  return sizes.map((n) => {
    const frame = block.subarray(at, at + n);
    at += n;
    return frame;
  });
}

// The next element's header from source, passed; null at the file's end.
async function nextElement(source) {
  await source.want(12);
  const header = elementAt(source.buffer, source.pos, source.pos + source.held);
  if (header) {
    source.skip(header.head);
  }
  return header;
}

// An element's contents, whole; null if the file ends first.
async function contents(source, size) {
  return size >= 0 && await source.want(size) === size ? source.take(size) : null;
}

export async function matroskaAudio(source) {
  const ebml = await nextElement(source);
  const head = ebml?.id === EBML && ebml.size <= HEAD_MAX && await contents(source, ebml.size);
  const docType = head && text(head, children(head, { at: 0, end: head.length }).get(0x4282));
  if (docType !== "matroska" && docType !== "webm") {
    return null;
  }
  // The segment's elements up to its first cluster: its scale of time, and
  // its tracks.
  let scale = 1e6;
  let track = null;
  let element;
  for (;;) {
    element = await nextElement(source);
    if (!element || element.id === CLUSTER) {
      break;
    }
    if (element.id === SEGMENT) {
      continue; // entered
    }
    if ((element.id === INFO || element.id === TRACKS) && element.size <= HEAD_MAX) {
      const bytes = await contents(source, element.size);
      if (!bytes) {
        return null;
      }
      if (element.id === INFO) {
        scale = unsigned(bytes, children(bytes, { at: 0, end: bytes.length }).get(0x2ad7b1)) ?? scale;
      } else {
        track ??= audioTrack(bytes);
      }
    } else if (element.size >= 0) {
      source.pass(element.size);
    } else {
      return null;
    }
  }
  if (!track || !element) {
    return null;
  }
  const { config } = track;
  const framesOf = (ns) => Math.round(ns * config.sampleRate / 1e9);
  const trim = { start: primingToCut(config, framesOf(track.delay)), end: 0 };
  return {
    config,
    trim,
    // Clusters and block groups are entered (their size may be unknown,
    // as a recorder streams them); blocks are read, those of other tracks
    // only as far as their track's number; all else is passed.
    async* chunks() {
      let cluster = 0;
      let last = -Infinity;
      // A block group's padding (ns), and whether its block is the track's.
      let group = null;
      for (; element; element = await nextElement(source)) {
        const { id, size } = element;
        if (id === CLUSTER || id === SEGMENT || id === BLOCK_GROUP) {
          group = id === BLOCK_GROUP ? { padding: 0, ours: false } : null;
          continue;
        }
        if (size < 0) {
          return;
        }
        if (id === TIMESTAMP || id === DISCARD_PADDING) {
          const bytes = await contents(source, size);
          const value = bytes ? unsigned(bytes, { at: 0, end: size }) : 0;
          if (id === TIMESTAMP) {
            cluster = value;
            group = null;
          } else if (group) {
            group.padding = value;
            trim.end = group.ours ? framesOf(value) : trim.end;
          }
          continue;
        }
        if (id === SIMPLE_BLOCK) {
          group = null;
        }
        if (id !== SIMPLE_BLOCK && id !== BLOCK) {
          source.pass(size);
          continue;
        }
        await source.want(Math.min(size, 8));
        const numberLength = vintLength(source.at(0));
        let number = source.at(0) & (0xff >> numberLength);
        for (let k = 1; k < numberLength; ++k) {
          number = number * 256 + source.at(k);
        }
        if (!numberLength || number !== track.number) {
          source.pass(size);
          continue;
        }
        const block = await contents(source, size);
        if (!block || block.length < numberLength + 3) {
          return;
        }
        trim.end = group ? framesOf(group.padding) : 0;
        if (group) {
          group.ours = true;
        }
        const relative = viewOf(block).getInt16(numberLength);
        const timestamp = Math.round((cluster + relative) * scale / 1000);
        for (const data of unlaced(block, numberLength + 3, (block[numberLength + 2] >> 1) & 3)) {
          // Laced frames share their block's time: each a microsecond on.
          last = Math.max(timestamp, last + 1);
          yield { data, timestamp: last, end: source.offset };
        }
      }
    },
  };
}
