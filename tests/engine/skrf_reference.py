#!/usr/bin/python3
"""Synthetic SOL + through calibration data and scikit-rf's solution of it.

usage: skrf_reference.py OUT_FILE SEED POINTS

Draws smooth random error terms for two ports, lossy non-ideal OPEN/SHORT/LOAD standards per
port and a lossy, reflective through, makes the raw measurements through the 12-term model,
and lets scikit-rf solve them (OnePort per port, TwelveTerm for the pair). OUT_FILE gets one
line per trace: a name, then the values (complex ones as real and imaginary parts), written
with round-trip precision. Exit status 3 when numpy or scikit-rf cannot be imported.
"""
import sys


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    out_path, seed, points = argv[1], int(argv[2]), int(argv[3])
    try:
        import numpy as np
        import skrf as rf
    except ImportError as exc:
        sys.stderr.write("scikit-rf unavailable: %s\n" % exc)
        return 3

    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, points)
    freq = rf.Frequency(1, 9, points, 'GHz')

    def smooth(lo, hi, spin=8.0):
        mag = rng.uniform(lo, hi) + (rng.uniform(lo, hi) - rng.uniform(lo, hi)) * x / 2
        phase = rng.uniform(-np.pi, np.pi) + rng.uniform(-spin, spin) * x
        return np.abs(mag) * np.exp(1j * phase)

    true = {}
    for p in (1, 2):
        true['ED_%d' % p] = smooth(0.02, 0.15)
        true['ES_%d' % p] = smooth(0.05, 0.3)
        true['ER_%d' % p] = smooth(0.6, 1.1)
    true['EL_21'] = smooth(0.05, 0.3)   # port 2 terminating, port 1 driving
    true['ET_21'] = smooth(0.5, 1.0)
    true['EL_12'] = smooth(0.05, 0.3)
    true['ET_12'] = smooth(0.5, 1.0)

    ref = {}
    for p in (1, 2):
        ref['open_%d' % p] = (1 - 0.02 * x) * np.exp(-1j * rng.uniform(0.2, 1.5) * x)
        ref['short_%d' % p] = -(1 - 0.03 * x) * np.exp(-1j * rng.uniform(0.2, 1.5) * x)
        ref['load_%d' % p] = 0.03 * (0.5 + x) * np.exp(1j * rng.uniform(-np.pi, np.pi, points))
    t21 = 0.85 * (1 - 0.2 * x) * np.exp(-1j * 10 * x)
    thru = {'t11': 0.1 * np.exp(1j * (0.3 + 4 * x)), 't21': t21, 't12': t21.copy(),
            't22': 0.08 * np.exp(1j * (-1.0 + 3 * x))}

    def reflect(p, g):
        return true['ED_%d' % p] + true['ER_%d' % p] * g / (1 - true['ES_%d' % p] * g)

    meas = {}
    for std in ('open', 'short', 'load'):
        for p in (1, 2):
            meas['%s_%d' % (std, p)] = reflect(p, ref['%s_%d' % (std, p)])

    s11, s21, s12, s22 = thru['t11'], thru['t21'], thru['t12'], thru['t22']
    det = s11 * s22 - s21 * s12
    d1 = 1 - true['ES_1'] * s11 - true['EL_21'] * s22 + true['ES_1'] * true['EL_21'] * det
    d2 = 1 - true['EL_12'] * s11 - true['ES_2'] * s22 + true['ES_2'] * true['EL_12'] * det
    thru_meas = {
        'm11': true['ED_1'] + true['ER_1'] * (s11 - true['EL_21'] * det) / d1,
        'm21': true['ET_21'] * s21 / d1,
        'm12': true['ET_12'] * s12 / d2,
        'm22': true['ED_2'] + true['ER_2'] * (s22 - true['EL_12'] * det) / d2,
    }

    def one(values, name):
        return rf.Network(frequency=freq, s=values.reshape(-1, 1, 1), name=name)

    def two(a11, a21, a12, a22, name):
        s = np.zeros((points, 2, 2), dtype=complex)
        s[:, 0, 0], s[:, 1, 0], s[:, 0, 1], s[:, 1, 1] = a11, a21, a12, a22
        return rf.Network(frequency=freq, s=s, name=name)

    skrf = {}
    for p in (1, 2):
        cal = rf.OnePort(measured=[one(meas['%s_%d' % (s, p)], s) for s in ('open', 'short', 'load')],
                         ideals=[one(ref['%s_%d' % (s, p)], s) for s in ('open', 'short', 'load')])
        cal.run()
        skrf['oneport_ED_%d' % p] = cal.coefs['directivity']
        skrf['oneport_ES_%d' % p] = cal.coefs['source match']
        skrf['oneport_ER_%d' % p] = cal.coefs['reflection tracking']

    zero = np.zeros(points, dtype=complex)
    measured = [two(meas['%s_1' % s], zero, zero, meas['%s_2' % s], s) for s in ('open', 'short', 'load')]
    ideals = [two(ref['%s_1' % s], zero, zero, ref['%s_2' % s], s) for s in ('open', 'short', 'load')]
    measured.append(two(thru_meas['m11'], thru_meas['m21'], thru_meas['m12'], thru_meas['m22'], 'thru'))
    ideals.append(two(s11, s21, s12, s22, 'thru'))
    cal = rf.TwelveTerm(measured=measured, ideals=ideals, n_thrus=1)
    cal.run()
    c = cal.coefs
    for direction, drive, recv in (('forward', 1, 2), ('reverse', 2, 1)):
        skrf['ED_%d' % drive] = c['%s directivity' % direction]
        skrf['ES_%d' % drive] = c['%s source match' % direction]
        skrf['ER_%d' % drive] = c['%s reflection tracking' % direction]
        skrf['EL_%d%d' % (recv, drive)] = c['%s load match' % direction]
        skrf['ET_%d%d' % (recv, drive)] = c['%s transmission tracking' % direction]

    def line(name, values):
        values = np.asarray(values).ravel()
        if np.iscomplexobj(values):
            nums = [v for z in values for v in (z.real, z.imag)]
        else:
            nums = list(values)
        return name + ' ' + ' '.join(repr(float(v)) for v in nums) + '\n'

    with open(out_path, 'w') as out:
        out.write(line('freq', freq.f))
        for group, prefix in ((meas, 'meas_'), (ref, 'ref_'), (thru_meas, 'thru_'), (thru, 'thru_'),
                              (true, 'true_'), (skrf, 'skrf_')):
            for name, values in group.items():
                out.write(line(prefix + name, values))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
