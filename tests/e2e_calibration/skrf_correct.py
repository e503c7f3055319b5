#!/usr/bin/python3
"""Corrects raw readings with a calibration that scikit-rf builds from a record's terms.csv.

usage: skrf_correct.py TERMS_CSV RAW_FILE OUT_FILE

TERMS_CSV is a calibration record's terms.csv. With only port 1's ED, ES, ER in it the
calibration is scikit-rf's OnePort; with both ports' one-port terms and EL, ET, EX in both
directions it is its TwelveTerm. RAW_FILE has one line per raw trace: a device name, an
S-parameter (S11, S21, S12, S22), then real and imaginary part of every point. OUT_FILE gets
the corrected traces in the same form, written with round-trip precision. Exit status 3 when
numpy or scikit-rf cannot be imported.
"""
import csv
import sys


def read_terms(path, np):
    with open(path, newline='') as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]
    columns = {name: np.array([float(r[k]) for r in body]) for k, name in enumerate(header)}
    terms = {}
    for name in header[1:]:
        if name.endswith('_re'):
            key = name[:-3]
            terms[key] = columns[key + '_re'] + 1j * columns[key + '_im']
    return columns['frequency_hz'], terms


def read_raw(path, np):
    devices = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            values = np.array([float(v) for v in parts[2:]])
            devices.setdefault(parts[0], {})[parts[1]] = values[0::2] + 1j * values[1::2]
    return devices


def calibration(rf, freq, terms):
    if 'EL_2_1' not in terms:
        return rf.OnePort.from_coefs(freq, {'directivity': terms['ED_1_1'],
                                            'source match': terms['ES_1_1'],
                                            'reflection tracking': terms['ER_1_1']}), 1
    coefs = {}
    for direction, drive, recv in (('forward', 1, 2), ('reverse', 2, 1)):
        coefs[direction + ' directivity'] = terms['ED_%d_%d' % (drive, drive)]
        coefs[direction + ' source match'] = terms['ES_%d_%d' % (drive, drive)]
        coefs[direction + ' reflection tracking'] = terms['ER_%d_%d' % (drive, drive)]
        coefs[direction + ' load match'] = terms['EL_%d_%d' % (recv, drive)]
        coefs[direction + ' transmission tracking'] = terms['ET_%d_%d' % (recv, drive)]
        coefs[direction + ' isolation'] = terms['EX_%d_%d' % (recv, drive)]
    return rf.TwelveTerm.from_coefs(freq, coefs), 2


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        import numpy as np
        import skrf as rf
    except ImportError as exc:
        sys.stderr.write("scikit-rf unavailable: %s\n" % exc)
        return 3
    hz, terms = read_terms(argv[1], np)
    freq = rf.Frequency.from_f(hz, unit='Hz')
    cal, ports = calibration(rf, freq, terms)
    with open(argv[3], 'w') as out:
        for device, traces in read_raw(argv[2], np).items():
            s = np.zeros((len(hz), ports, ports), dtype=complex)
            for i in range(ports):
                for j in range(ports):
                    s[:, i, j] = traces['S%d%d' % (i + 1, j + 1)]
            corrected = cal.apply_cal(rf.Network(frequency=freq, s=s))
            for i in range(ports):
                for j in range(ports):
                    z = corrected.s[:, i, j]
                    nums = ' '.join(repr(float(v)) for p in zip(z.real, z.imag) for v in p)
                    out.write('%s S%d%d %s\n' % (device, i + 1, j + 1, nums))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
