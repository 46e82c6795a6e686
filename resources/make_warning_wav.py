#!/usr/bin/env python3
"""Writes warning.wav: three short two-tone beeps, 16-bit mono at 22050 Hz.

Run once after changing the tone; the output is committed next to this script.
"""
import math
import struct
import sys
import wave

RATE = 22050


def beep(freq_a, freq_b, seconds, volume=0.45):
    frames = int(RATE * seconds)
    fade = int(RATE * 0.01)
    out = []
    for i in range(frames):
        t = i / RATE
        envelope = min(1.0, i / fade, (frames - i) / fade)
        value = 0.5 * math.sin(2 * math.pi * freq_a * t) + 0.5 * math.sin(2 * math.pi * freq_b * t)
        out.append(int(32767 * volume * envelope * value))
    return out


def silence(seconds):
    return [0] * int(RATE * seconds)


def main(path):
    samples = []
    for _ in range(3):
        samples += beep(880, 1320, 0.18) + silence(0.07)
    samples += silence(0.2)
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(struct.pack("<%dh" % len(samples), *samples))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "warning.wav")
