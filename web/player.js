// SPDX-License-Identifier: MIT
// Plays a tape image through Web Audio. The sound is made on the audio
// thread (worklet.js), from the tape image it holds, so that it plays on
// when the page is hidden or the screen is off; this side only hands it the
// tape image, says Play, Pause and Stop, and hears back where it is.

// Each context's promise of the worklet's module.
const modules = new WeakMap();

export class Player {
  // context: an AudioContext (or OfflineAudioContext); workletUrl: where
  // worklet.js is; wasm: a promise of the module's bytes; file: a Blob of the
  // tape image; onchange(player): called at each change of state or position.
  // The player exists at once; it readies itself in the background.
  constructor(context, workletUrl, wasm, file, onchange = () => {}) {
    this.context = context;
    this.onchange = onchange;
    this.onerror = () => {};
    this.state = "stopped"; // "playing", "paused", "stopped" or "finished"
    this.position = 0; // the signal's frames played
    this.node = null;
    this.answers = [];
    if (!modules.has(context)) {
      modules.set(context, context.audioWorklet.addModule(workletUrl));
    }
    this.ready = this.connect(modules.get(context), wasm, file);
    this.ready.catch((error) => this.fail(error));
  }

  async connect(module, wasm, file) {
    const [bytes, tape] = await Promise.all([wasm, file.arrayBuffer(), module]);
    const node = new AudioWorkletNode(this.context, "bitpulse-tape", {
      numberOfInputs: 0, outputChannelCount: [1], processorOptions: { wasm: bytes },
    });
    const loaded = new Promise((resolve, reject) => {
      node.port.onmessage = ({ data }) => {
        if (data.loaded) {
          resolve();
        } else if (data.error) {
          reject(new RangeError("No room for the tape image"));
        } else {
          this.hear(data);
        }
      };
    });
    node.port.postMessage({ tape }, [tape]);
    node.connect(this.context.destination);
    this.node = node;
    await loaded;
  }

  fail(error) {
    this.state = "stopped";
    this.onerror(error);
    this.onchange(this);
  }

  hear(data) {
    if (data.pong) {
      this.answers.shift()();
      return;
    }
    if (data.ended) {
      this.state = "finished";
    } else if (this.state !== "stopped") {
      this.position = data.position;
    }
    this.onchange(this);
  }

  // Sends a command once the worklet holds the tape image (a failure to
  // get there is reported once, by the constructor).
  async send(command) {
    try {
      await this.ready;
    } catch {
      return;
    }
    this.node.port.postMessage(command);
  }

  // Plays on from the position (from the start once finished), once before
  // (a promise: the audio output started) is fulfilled; at: the context
  // frame to start at, as soon as possible when absent.
  async play(before, at) {
    if (this.state === "playing") {
      return;
    }
    if (this.state === "finished") {
      this.position = 0;
      this.send({ seek: 0 });
    }
    this.state = "playing";
    this.onchange(this);
    try {
      await before;
    } catch (error) {
      this.fail(error);
      return;
    }
    if (this.state === "playing") {
      await this.send({ play: true, at });
    }
  }

  // Holds the position (from context frame at, or at once).
  async pause(at) {
    if (this.state !== "playing") {
      return;
    }
    this.state = "paused";
    this.onchange(this);
    await this.send({ pause: true, at });
  }

  // Halts and returns to the start.
  async stop() {
    if (this.state === "stopped") {
      return;
    }
    this.state = "stopped";
    this.position = 0;
    this.onchange(this);
    this.send({ pause: true });
    await this.send({ seek: 0 });
  }

  // The levels from now on, as bitpulse-play's --volume and --invert.
  setVolume(volume, invert) {
    this.send({ volume, invert });
  }

  // Moves to frame of the signal; Play goes on from there.
  seek(frame) {
    this.position = frame;
    if (this.state === "finished" || (this.state === "stopped" && frame > 0)) {
      this.state = "paused";
    }
    this.send({ seek: frame });
    this.onchange(this);
  }

  // Resolves once the worklet has taken every command sent before.
  async settled() {
    await this.ready;
    const answered = new Promise((resolve) => this.answers.push(resolve));
    this.node.port.postMessage({ ping: true });
    await answered;
  }

  close() {
    this.state = "stopped";
    this.onchange = () => {};
    this.onerror = () => {};
    this.ready.then(() => {
      this.node.port.postMessage({ close: true });
      this.node.disconnect();
    }, () => {});
  }
}

// Plays the WAV file for any player (a promise of a Blob) through the
// browser's media player, where there is no audio thread for the page; as
// Player, but without its frame-exact timing.
export class MediaPlayer {
  constructor(signal, frameRate, onchange = () => {}) {
    this.onchange = onchange;
    this.onerror = () => {};
    this.state = "stopped";
    this.position = 0;
    this.rate = frameRate;
    this.audio = new Audio();
    this.audio.preload = "auto";
    this.ready = signal.then((blob) => {
      this.url = URL.createObjectURL(blob);
      this.audio.src = this.url;
    });
    this.ready.catch((error) => this.fail(error));
    this.audio.addEventListener("timeupdate", () => {
      if (this.state === "playing") {
        this.position = Math.round(this.audio.currentTime * this.rate);
        this.onchange(this);
      }
    });
    this.audio.addEventListener("ended", () => {
      this.state = "finished";
      this.position = Math.round(this.audio.duration * this.rate);
      this.onchange(this);
    });
  }

  fail(error) {
    this.state = "stopped";
    this.onerror(error);
    this.onchange(this);
  }

  async play(before) {
    if (this.state === "playing") {
      return;
    }
    if (this.state === "finished") {
      this.position = 0;
    }
    this.state = "playing";
    this.onchange(this);
    try {
      await before;
      await this.ready;
      if (this.state === "playing") {
        this.audio.currentTime = this.position / this.rate;
        await this.audio.play();
      }
    } catch (error) {
      this.fail(error);
    }
  }

  pause() {
    if (this.state !== "playing") {
      return;
    }
    this.state = "paused";
    this.audio.pause();
    this.position = Math.round(this.audio.currentTime * this.rate);
    this.onchange(this);
  }

  stop() {
    if (this.state === "stopped") {
      return;
    }
    this.state = "stopped";
    this.audio.pause();
    this.position = 0;
    this.onchange(this);
  }

  seek(frame) {
    this.position = frame;
    if (this.state === "finished" || (this.state === "stopped" && frame > 0)) {
      this.state = "paused";
    }
    this.ready.then(() => (this.audio.currentTime = frame / this.rate), () => {});
    this.onchange(this);
  }

  close() {
    this.state = "stopped";
    this.onchange = () => {};
    this.onerror = () => {};
    this.audio.pause();
    this.audio.removeAttribute("src");
    this.audio.load();
    this.ready.then(() => URL.revokeObjectURL(this.url), () => {});
  }
}
