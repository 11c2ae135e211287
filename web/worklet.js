// SPDX-License-Identifier: MIT
// Plays a tape image's 48 kHz signal on the audio thread, where no timer or
// frozen page can stop it: the frames come from bitpulse.wasm's signal code
// (the same as in the WAV file for any player), a render quantum at a time.
// It stands alone: it imports nothing, so that it also loads from a data URL.
//
//   options: processorOptions.wasm, the module's bytes
//   in:  { tape }          the tape image's bytes, an ArrayBuffer
//        { play, at }      play on from the position, from context frame at
//        { pause, at }     hold the position, from context frame at
//        { seek }          the position: the signal's next frame to play
//        { volume, invert }  the levels from the next frame rendered, as
//                          bitpulse-play's --volume percent and --invert
//        { ping }          answered with { pong } once all before it is done
//        { close }         stop for good
//   out: { loaded }        the tape image is held
//        { position, playing }  at each change, and every 1/20 s while playing
//        { ended }         every frame has been played
//        { error }         "memory": no room for the tape image
// A command without at takes effect at the next frame to be rendered.

class TapeProcessor extends AudioWorkletProcessor {
  constructor({ processorOptions }) {
    super();
    const module = new WebAssembly.Module(processorOptions.wasm);
    this.wasm = new WebAssembly.Instance(module, {}).exports;
    this.levels = null;
    this.position = 0;
    this.playing = false;
    this.commands = [];
    this.open = true;
    this.reported = 0;
    this.port.onmessage = ({ data }) => this.receive(data);
  }

  receive(data) {
    if (data.tape) {
      const tape = new Uint8Array(data.tape);
      const at = this.wasm.signal_tape(tape.length);
      if (!at) {
        this.port.postMessage({ error: "memory" });
        return;
      }
      new Uint8Array(this.wasm.memory.buffer, at, tape.length).set(tape);
      this.levels = new Float32Array(this.wasm.memory.buffer, this.wasm.level_buffer(), 128);
      this.port.postMessage({ loaded: true });
    } else if (data.ping) {
      this.port.postMessage({ pong: true });
    } else if (data.volume !== undefined) {
      this.wasm.signal_volume(data.volume, data.invert);
    } else if (data.close) {
      this.open = false;
    } else {
      this.commands.push(data);
    }
  }

  apply(command) {
    if (command.seek !== undefined) {
      this.position = command.seek;
    } else {
      this.playing = Boolean(command.play) && this.levels !== null;
    }
    this.report();
  }

  report() {
    this.reported = currentFrame;
    this.port.postMessage({ position: this.position, playing: this.playing });
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    let done = 0;
    while (done < out.length) {
      const now = currentFrame + done;
      while (this.commands.length && (this.commands[0].at ?? now) <= now) {
        this.apply(this.commands.shift());
      }
      const next = this.commands.length ? this.commands[0].at - now : Infinity;
      const span = Math.min(out.length - done, next);
      let made = 0;
      if (this.playing) {
        made = this.wasm.signal_levels(this.position, span);
        for (let i = 0; i < made; ++i) {
          out[done + i] = this.levels[i];
        }
        this.position += made;
        if (made < span) {
          this.playing = false;
          this.report();
          this.port.postMessage({ ended: true });
        }
      }
      out.fill(0, done + made, done + span);
      done += span;
    }
    if (this.playing && currentFrame - this.reported >= sampleRate / 20) {
      this.report();
    }
    return this.open;
  }
}

registerProcessor("bitpulse-tape", TapeProcessor);
