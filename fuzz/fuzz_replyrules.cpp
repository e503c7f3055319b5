// The rules that decide whether a reply is taken, on any reply line: the module-state rule
// against a plain reading of its form (OPEN, SHORT, LOAD, NONE, or THROUGH, blanks, a port
// 1 to 4; any case, blanks around), the settings' forms (a reply taken for a setting is one
// token without a control character, ';' or blank, so writing it back is one command) and
// the sweep time the run will wait for.

#include "fuzz/fuzzcheck.h"
#include "engine/calrules.h"
#include "engine/instrumentsnapshot.h"
#include "link/scpi.h"
#include "module/coefficients.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// White space as the decoders trim it within Latin-1.
bool blank(uchar c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0;
}

std::string trimmedUpper(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    int begin = 0;
    int end = latin.size();
    while (begin < end && blank(uchar(latin[begin])))
        ++begin;
    while (end > begin && blank(uchar(latin[end - 1])))
        --end;
    std::string s(latin.constData() + begin, size_t(end - begin));
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

bool stateByHand(const QString &reply)
{
    const std::string s = trimmedUpper(reply);
    if (s == "OPEN" || s == "SHORT" || s == "LOAD" || s == "NONE")
        return true;
    if (s.size() < 9 || s.compare(0, 7, "THROUGH") != 0)
        return false;
    size_t i = 7;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i > 7 && i + 1 == s.size() && s[i] >= '1' && s[i] <= '4';
}

void checkSettingForms(const QString &reply)
{
    for (SettingForm form : {SettingForm::Number, SettingForm::Count, SettingForm::Boolean,
                             SettingForm::TriggerSource, SettingForm::TriggerScope, SettingForm::Trace}) {
        if (!replyFitsForm(form, reply))
            continue;
        const QString token = reply.trimmed();
        FUZZ_CHECK(!token.isEmpty());
        for (const QChar c : token) {
            const ushort u = c.unicode();
            FUZZ_CHECK(u >= 0x21 && u != 0x7f && !(u >= 0x80 && u <= 0xa0) && u != ';' && u != ',');
            FUZZ_CHECK(u != '"' || form == SettingForm::Trace);
        }
        if (form == SettingForm::Number)
            FUZZ_CHECK(std::isfinite(token.toDouble()));
        if (form == SettingForm::Count) {
            const double v = token.toDouble();
            FUZZ_CHECK(v >= 1 && v <= 1e6 && v == std::floor(v));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString moduleLine = decodeModuleLine(bytes);
    FUZZ_CHECK(moduleStateFits(moduleLine) == stateByHand(moduleLine));
    // A state taken from the module is also taken in other case and with blanks around.
    FUZZ_CHECK(moduleStateFits(moduleLine.toLower()) == moduleStateFits(moduleLine));
    FUZZ_CHECK(moduleStateFits(QStringLiteral(" ") + moduleLine + QStringLiteral("\t")) == moduleStateFits(moduleLine));

    const QString reply = decodeScpiReply(bytes);
    checkSettingForms(reply);
    double seconds = -1;
    if (plausibleSweepTime(reply, &seconds)) {
        FUZZ_CHECK(std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxSweepSeconds);
        const int ms = ioTimeoutForSweep(seconds);
        FUZZ_CHECK(ms >= 5000 && ms <= 3 * 1000 * kMaxSweepSeconds + 5000);
    }
    return 0;
}
