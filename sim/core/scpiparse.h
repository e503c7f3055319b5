#pragma once

#include <complex>
#include <string>
#include <string_view>
#include <vector>

// Parsing of SCPI command lines and the bench's number formats, as pure functions.
namespace sim {

struct HeaderNode
{
    std::string mnemonic; // short form, upper case ("FREQ" for "frequency")
    int suffix = 0;       // numeric suffix ("PAR2" gives 2)
    bool hasSuffix = false;
};

struct ScpiCommand
{
    bool common = false; // "*IDN?" and friends
    bool query = false;
    std::vector<HeaderNode> nodes;
    std::string args; // everything after the header, trimmed

    // "SENS:FREQ:STAR" or "*IDN": the nodes' short forms joined, suffixes left out.
    std::string path() const;
    // Suffix of node `index`, `fallback` when it has none.
    int suffix(std::size_t index, int fallback) const;
};

// SCPI short form of one mnemonic: its first four letters, or three when the
// fourth is a vowel. Applied to what the client sends and to the bench's own
// table alike, so long and short forms meet.
std::string shortForm(std::string_view mnemonic);

ScpiCommand parseScpi(std::string_view line);

std::string trimmed(std::string_view s);
std::string upper(std::string_view s);

// Decimal number, locale-independent; false when the text is not entirely a number.
bool parseNumber(std::string_view text, double *value);
bool parseInteger(std::string_view text, long *value);
// Settings: 15 significant digits, fixed notation wherever that is exact enough
// ("100000000", "0.02"), so what a client reads back and writes again reads the same.
std::string formatSetting(double v);
// Trace values: lossless scientific notation.
std::string formatValue(double v);
std::string formatTrace(const std::vector<std::complex<double>> &trace);
std::string formatList(const std::vector<double> &values);

// Values of a comma list in one pass without copying the text (coefficient arrays
// run to hundreds of kilobytes). False on a part that is not a number.
bool parseNumberList(std::string_view text, std::vector<double> *out);

} // namespace sim
