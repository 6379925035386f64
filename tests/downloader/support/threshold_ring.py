#!/usr/bin/python3
"""A model of the direct-download threshold's adaptation, written from its description alone.

argv[1]: the millisecond tick of the first pass's clock, less that pass's gap. Each input line
is one status period: "GAP PEAK HTTP CONNECTED" (milliseconds the clock moves before the pass,
the peak download rate, 1 when direct data flows, 1 when a peer is connected). The threshold
starts at argv[2] and becomes the peak whenever the pass hands it over (a direct download with
no base threshold of its own keeps what it is given). Each pass prints
"APPLY DEFER RUNNING INDEX MEAN DEVIATION THRESHOLD".
"""
import math
import struct
import sys

MASK32 = (1 << 32) - 1
MASK64 = (1 << 64) - 1


def single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def main():
    now = int(sys.argv[1]) & MASK32
    threshold = int(sys.argv[2])
    running = False
    ring = [0] * 10
    index = 0
    total = 0
    round_done = False
    sample_time = 0
    mean = 0
    deviation = 0
    for line in sys.stdin:
        if not line.strip():
            continue
        gap, peak, http, connected = (int(word) for word in line.split())
        now = (now + gap) & MASK32
        apply = defer = False
        if peak > threshold:
            apply = True
        elif not http:
            running = False
        elif not running:
            running = True
            ring = [0] * 10
            total = 0
            index = 0
            round_done = False
            sample_time = now
        else:
            elapsed = (now - sample_time) & MASK32
            if elapsed >= 2000:
                running = False
            elif elapsed >= 500:
                sample_time = now
                total = total - ring[index] + peak
                ring[index] = peak
                if index == 9:
                    round_done = True
                if round_done:
                    mean = total // 10
                    squares = 0
                    for sample in ring:
                        difference = (mean - sample) & MASK64
                        squares = (squares + ((difference * difference) & MASK64) // 10) & MASK64
                    root = single(math.sqrt(single(float(squares))))
                    deviation = MASK32 if root >= 4294967295.0 else int(root)
                    defer = bool(connected)
                    apply = deviation <= 9 and peak < threshold
                index = (index + 1) % 10
        if apply:
            threshold = peak
        print(int(apply), int(defer), int(running), index, mean, deviation, threshold)


if __name__ == "__main__":
    main()
