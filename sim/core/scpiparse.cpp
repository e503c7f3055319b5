/*
 * Turns a command line into header nodes, flags and arguments, and converts numbers to and from
 * text. parseScpi() trims the line, cuts it at the first blank and passes each colon-separated
 * part to makeNode(), which splits off the numeric suffix and shortens the mnemonic. Nothing here
 * keeps state, and results own their text, so they outlive the line they came from.
 */
#include "sim/core/scpiparse.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace sim {

namespace {

bool isVowel(char c)
{
    return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trailing digits become the suffix: "PAR2" gives mnemonic "PAR" and suffix 2. A part made of
// digits alone stays whole as the mnemonic, because nothing would be left to name it.
HeaderNode makeNode(std::string_view raw)
{
    HeaderNode node;
    std::size_t end = raw.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(raw[end - 1])))
        --end;
    if (end < raw.size() && end > 0) {
        long n = 0;
        if (parseInteger(raw.substr(end), &n) && n < 1000000) {
            node.suffix = static_cast<int>(n);
            node.hasSuffix = true;
        }
        raw = raw.substr(0, end);
    }
    node.mnemonic = shortForm(upper(raw));
    return node;
}

} // namespace

std::string ScpiCommand::path() const
{
    std::string p;
    for (const HeaderNode &n : nodes) {
        if (!p.empty() && !common)
            p += ':';
        p += n.mnemonic;
    }
    return p;
}

int ScpiCommand::suffix(std::size_t index, int fallback) const
{
    if (index < nodes.size() && nodes[index].hasSuffix)
        return nodes[index].suffix;
    return fallback;
}

std::string shortForm(std::string_view mnemonic)
{
    std::string m = upper(mnemonic);
    if (m.size() < 4)
        return m;
    // "FREQUENCY" gives "FREQ", but "POWER" gives "POW" as its fourth letter is E. Shortening a
    // short form again changes nothing, so either form may be passed in.
    return isVowel(m[3]) ? m.substr(0, 3) : m.substr(0, 4);
}

ScpiCommand parseScpi(std::string_view line)
{
    ScpiCommand cmd;
    std::string text = trimmed(line);
    std::size_t headerEnd = 0;
    while (headerEnd < text.size() && !isBlank(text[headerEnd]))
        ++headerEnd;
    std::string_view header(text.data(), headerEnd);
    cmd.args = trimmed(std::string_view(text).substr(headerEnd));
    if (!header.empty() && header.back() == '?') {
        cmd.query = true;
        header.remove_suffix(1);
    }
    // Common commands keep the asterisk and are neither shortened nor split, so "*idn?" becomes
    // the single node "*IDN" with query set.
    if (!header.empty() && header.front() == '*') {
        cmd.common = true;
        cmd.nodes.push_back(HeaderNode{upper(header), 0, false});
        return cmd;
    }
    while (!header.empty() && header.front() == ':')
        header.remove_prefix(1);
    while (!header.empty()) {
        std::size_t colon = header.find(':');
        std::string_view part = header.substr(0, colon);
        // Empty parts are skipped, so a doubled colon adds no node.
        if (!part.empty())
            cmd.nodes.push_back(makeNode(part));
        if (colon == std::string_view::npos)
            break;
        header.remove_prefix(colon + 1);
    }
    return cmd;
}

std::string trimmed(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool parseNumber(std::string_view text, double *value)
{
    std::string t = trimmed(text);
    const char *b = t.data();
    const char *e = b + t.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (b < e && *b == '+')
        ++b;
    if (b == e)
        return false;
    auto r = std::from_chars(b, e, *value);
    return r.ec == std::errc() && r.ptr == e;
}

bool parseInteger(std::string_view text, long *value)
{
    double d = 0;
    // Goes through double, so "1e3" is accepted as 1000. NaN fails the floor comparison and
    // infinity the size limit, which also keeps the value where doubles hold integers exactly.
    if (!parseNumber(text, &d) || std::floor(d) != d || std::fabs(d) > 1e15)
        return false;
    *value = static_cast<long>(d);
    return true;
}

std::string formatSetting(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

std::string formatValue(double v)
{
    // Sixteen digits after the point make 17 significant ones, enough for a double to read back
    // unchanged.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
    return std::string(buf, r.ptr);
}

std::string formatTrace(const std::vector<std::complex<double>> &trace)
{
    std::string out;
    out.reserve(trace.size() * 48);
    char buf[64];
    for (const auto &c : trace) {
        // Each point gives two numbers, real then imaginary, so n points make 2n list entries.
        for (double part : {c.real(), c.imag()}) {
            if (!out.empty())
                out += ',';
            auto r = std::to_chars(buf, buf + sizeof buf, part, std::chars_format::scientific, 16);
            out.append(buf, r.ptr);
        }
    }
    return out;
}

std::string formatList(const std::vector<double> &values)
{
    std::string out;
    out.reserve(values.size() * 16);
    for (double v : values) {
        if (!out.empty())
            out += ',';
        out += formatSetting(v);
    }
    return out;
}

// Blanks around a number are allowed. Empty text is a valid empty list, while "1,,2" and "1,2,"
// are refused. On false, *out keeps the values read before the bad part.
bool parseNumberList(std::string_view text, std::vector<double> *out)
{
    out->clear();
    out->reserve(text.size() / 16 + 1);
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        while (p < end && isBlank(*p))
            ++p;
        if (p < end && *p == '+')
            ++p;
        double v = 0;
        auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc())
            return false;
        out->push_back(v);
        p = r.ptr;
        while (p < end && isBlank(*p))
            ++p;
        if (p == end)
            break;
        if (*p != ',')
            return false;
        ++p;
        if (p == end)
            return false;
    }
    return true;
}

} // namespace sim
