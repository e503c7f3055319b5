#!/usr/bin/python3
"""Solves a calibration record again with scikit-rf from its Touchstone files alone.

usage: skrf_resolve.py RECORD_FOLDER A B

Builds scikit-rf's TwelveTerm from raw/ (the standards as measured) and reference/ (the
module's values) of ports A and B, loads the record's own twelve terms from terms/A-B/ with
TwelveTerm.from_coefs_ntwks, and prints the largest |difference| over every term and point,
relative to the term where it exceeds 1. Exit status 3 when numpy or scikit-rf cannot be
imported.
"""
import os
import sys
import warnings


def main():
    folder, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        warnings.filterwarnings('ignore')
        import numpy as np
        import skrf
        from skrf.calibration import TwelveTerm
    except ImportError as e:
        print(e, file=sys.stderr)
        return 3
    os.chdir(folder)

    def reflect_pair(standard, where):
        one = skrf.Network(f'{where}/P{a}_{standard}.s1p')
        two = skrf.Network(f'{where}/P{b}_{standard}.s1p')
        return skrf.two_port_reflect(one, two)

    standards = ('OPEN', 'SHORT', 'LOAD')
    measured = [reflect_pair(s, 'raw') for s in standards] + [skrf.Network(f'raw/P{a}{b}_THROUGH.s2p')]
    ideals = [reflect_pair(s, 'reference') for s in standards] + [skrf.Network(f'reference/P{a}{b}_THROUGH.s2p')]
    solved = TwelveTerm(measured, ideals, n_thrus=1)
    solved.run()
    recorded = TwelveTerm.from_coefs_ntwks(skrf.read_all(f'terms/{a}-{b}'))
    names = [k for k in recorded.coefs if not k.startswith(('forward switch', 'reverse switch', 'k'))]
    if len(names) != 12:
        print(f'terms/{a}-{b} holds {len(names)} of the twelve terms: {sorted(names)}', file=sys.stderr)
        return 1
    worst = 0.0
    for name in names:
        want = np.asarray(recorded.coefs[name]).flatten()
        got = np.asarray(solved.coefs[name]).flatten()
        worst = max(worst, float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))))
    print(repr(worst))
    return 0


if __name__ == '__main__':
    sys.exit(main())
