"""Loopback addresses of tests and scripts: 127.0.BLOCK.HOST unless QUELLIX_TEST_NET moves the
base (127.1, 127.2, ...), so two runs on one machine never meet. The same rule as
tests/support/testnet.h and test_address in scripts/benchlib.sh."""

import os
import re


def test_net_byte():
    base = os.environ.get("QUELLIX_TEST_NET") or "127.0"
    m = re.fullmatch(r"127\.(\d{1,3})", base)
    if not m or int(m.group(1)) > 255:
        raise SystemExit("QUELLIX_TEST_NET must be 127.N with N from 0 to 255, not '%s'" % base)
    return int(m.group(1))


def test_block(block):
    """The first three bytes of the addresses of BLOCK, e.g. 127.0.120."""
    return "127.%d.%d" % (test_net_byte(), block)


def test_address(block, host):
    return "%s.%d" % (test_block(block), host)
