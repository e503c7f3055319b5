// Any bytes as one module stream line: decoding and parsing must not crash, and a
// row always has the frequency plus at least one complex value.

#include "module/coefficients.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), int(size));
    CoefRow row;
    if (parseCoefficientLine(decodeModuleLine(line), &row) == CoefLineKind::Row && row.size() < 3)
        std::abort();
    return 0;
}
