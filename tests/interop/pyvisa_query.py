"""pyvisa_query.py RESOURCE COMMAND...: one stripped reply per line; exit 3 without pyvisa-py."""
import sys

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  (the pure-Python backend must be there)
except ImportError as exc:
    print("pyvisa-py missing: %s" % exc, file=sys.stderr)
    sys.exit(3)

rm = pyvisa.ResourceManager("@py")
kwargs = {"timeout": 5000}
if sys.argv[1].endswith("::SOCKET"):
    kwargs.update(read_termination="\n", write_termination="\n")
inst = rm.open_resource(sys.argv[1], **kwargs)
for command in sys.argv[2:]:
    print(inst.query(command).strip())
inst.close()
rm.close()
