#!/usr/bin/python3
"""Times scikit-rf's OnePort on synthetic SOL data and writes that data for the C++ side.

usage: skrf_oneport_timing.py OUT_FILE POINTS

OUT_FILE gets lines "name re im re im ..." (meas_open, meas_short, meas_load, ref_open,
ref_short, ref_load). Prints "SKRF_ONEPORT_POINTS_PER_S <value>" (best of several runs of
OnePort.run, network construction excluded). Exit status 3 when scikit-rf is missing.
"""
import sys
import time


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    out_path, points = argv[1], int(argv[2])
    try:
        import numpy as np
        import skrf as rf
    except ImportError as exc:
        sys.stderr.write("scikit-rf unavailable: %s\n" % exc)
        return 3

    rng = np.random.default_rng(5)
    x = np.linspace(0.0, 1.0, points)
    freq = rf.Frequency(1, 9, points, 'GHz')
    ed = 0.1 * np.exp(1j * (0.5 + 6 * x))
    es = 0.2 * np.exp(1j * (-1.0 + 4 * x))
    er = 0.9 * np.exp(-1j * 9 * x)
    ref = {'open': (1 - 0.02 * x) * np.exp(-1j * 0.8 * x),
           'short': -(1 - 0.03 * x) * np.exp(-1j * 0.9 * x),
           'load': 0.03 * np.exp(1j * rng.uniform(-np.pi, np.pi, points))}
    meas = {k: ed + er * g / (1 - es * g) for k, g in ref.items()}

    def net(values, name):
        return rf.Network(frequency=freq, s=values.reshape(-1, 1, 1), name=name)

    names = ('open', 'short', 'load')
    cal = rf.OnePort(measured=[net(meas[k], k) for k in names], ideals=[net(ref[k], k) for k in names])
    best = float('inf')
    deadline = time.perf_counter() + 3.0
    runs = 0
    while runs < 3 or (time.perf_counter() < deadline and runs < 50):
        t0 = time.perf_counter()
        cal.run()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    if not np.allclose(cal.coefs['directivity'], ed):
        sys.stderr.write("scikit-rf did not recover the directivity\n")
        return 1

    with open(out_path, 'w') as out:
        for prefix, group in (('meas_', meas), ('ref_', ref)):
            for k in names:
                nums = [v for z in group[k] for v in (z.real, z.imag)]
                out.write(prefix + k + ' ' + ' '.join(repr(float(v)) for v in nums) + '\n')
    print("SKRF_ONEPORT_POINTS_PER_S %.6g" % (points / best))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
