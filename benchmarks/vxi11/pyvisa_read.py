"""pyvisa_read.py RESOURCE COMMAND REPEATS: prints "<bytes per reply> <seconds for all>"."""
import sys
import time

import pyvisa

resource, command, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
rm = pyvisa.ResourceManager("@py")
kwargs = {"timeout": 30000}
if resource.endswith("::SOCKET"):
    kwargs.update(read_termination="\n", write_termination="\n")
inst = rm.open_resource(resource, **kwargs)
inst.chunk_size = 65536
size = len(inst.query(command))  # warm-up, as the C++ side does
start = time.perf_counter()
for _ in range(repeats):
    size = len(inst.query(command))
elapsed = time.perf_counter() - start
inst.close()
rm.close()
print(size, elapsed)
