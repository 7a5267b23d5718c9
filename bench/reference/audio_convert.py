#!/usr/bin/python3
"""The block conversion written the way a Python program does it, as the yardstick for
bench_audio_convert_bench.

bytes_to_float_array: int16 frames -> channel mean -> int16 -> linspace/interp to 16 kHz ->
int16 bytes; then the audio-only frame: 4-byte header, big-endian sequence number and size,
gzip.compress of the samples at level 0 (stored blocks, as ours sends them). Where each output
sample falls (linspace's positions split into the neighbours and the fraction between them, as
interp works them out) depends only on the block's shape, so it is kept per shape, as ours keeps
it; the interpolation itself is interp's formula on those arrays.

Driven over stdin, one command a line; answers on stdout:
  bench CHANNELS RATE FRAMES SECONDS   converts and frames one block of FRAMES frames of the
                                       benchmark's pseudo-random audio for about SECONDS, then
                                       prints "ns_per_block N blocks B"
  dump CHANNELS RATE FRAMES            prints the converted samples of that block in hex
  quit
"""

import gzip
import struct
import sys
import time

import numpy as np

DEFAULT_SAMPLE_RATE = 16000


_positions = {}


def positions(frames, target):
    """interp(linspace(0, frames - 1, target), arange(frames), ...)'s neighbours and fractions."""
    cached = _positions.get((frames, target))
    if cached is None:
        last = frames - 1
        x = np.linspace(0, last, target)
        left = np.minimum(x.astype(np.intp), last)
        right = np.minimum(left + 1, last)
        fraction = x - left
        # At and past the last sample interp gives that sample itself.
        at_end = left >= last
        left[at_end] = last
        right[at_end] = last
        fraction[at_end] = 0.0
        cached = (left, right, fraction)
        _positions[(frames, target)] = cached
    return cached


def bytes_to_float_array(audio_bytes, channels, rate):
    samples = np.frombuffer(audio_bytes, dtype=np.int16)
    if channels > 1:
        samples = samples.reshape(-1, channels).mean(axis=1).astype(np.int16)
    if rate != DEFAULT_SAMPLE_RATE:
        target = int(len(samples) * DEFAULT_SAMPLE_RATE / rate)
        left, right, fraction = positions(len(samples), target)
        values = samples.astype(np.float64)
        low = values[left]
        samples = ((values[right] - low) * fraction + low).astype(np.int16)
    return samples.tobytes()


def new_audio_only_request(seq, segment, is_last=False):
    flags = 0x03 if is_last else 0x01
    header = bytes([0x11, (0x02 << 4) | flags, 0x11, 0x00])
    payload = gzip.compress(segment, compresslevel=0)
    number = -seq if is_last else seq
    return header + struct.pack(">i", number) + struct.pack(">I", len(payload)) + payload


def block(channels, frames):
    """The benchmark's audio: the same 32-bit LCG as the C++ side, one sample per step."""
    x = 12345
    out = np.empty(channels * frames, dtype=np.int16)
    for i in range(channels * frames):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = ((x >> 8) & 0xFFFF) - 32768
    return out.tobytes()


def bench(channels, rate, frames, seconds):
    data = block(channels, frames)
    seq = 2
    blocks = 0
    start = time.perf_counter_ns()
    deadline = start + int(seconds * 1e9)
    while True:
        for _ in range(100):
            frame = new_audio_only_request(seq, bytes_to_float_array(data, channels, rate))
            seq += 1
        blocks += 100
        now = time.perf_counter_ns()
        if now >= deadline:
            break
    assert len(frame) > 12
    return (now - start) / blocks, blocks


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "bench":
            ns, blocks = bench(int(words[1]), int(words[2]), int(words[3]), float(words[4]))
            print(f"ns_per_block {ns:.1f} blocks {blocks}", flush=True)
        elif words[0] == "dump":
            data = block(int(words[1]), int(words[3]))
            print(bytes_to_float_array(data, int(words[1]), int(words[2])).hex(), flush=True)


if __name__ == "__main__":
    main()
