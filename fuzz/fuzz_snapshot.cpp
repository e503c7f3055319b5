// The settings capture and its restore against a scripted instrument on loopback: the first
// byte picks the dialect (bit 0: Siglent), whether the run completed (bit 1) and the channel
// (bits 2-3: 1 to 4); the rest are the instrument's replies in the order asked, separated by
// 0xFF (a reply may hold line feeds of its own). Every line the instrument receives must be
// one command of ours: no control character, no ';', a known header, and as argument only a
// setting as it was recorded; every recorded setting fits its form.

#include "fuzz/fuzzcheck.h"
#include "engine/dialect.h"
#include "engine/instrumentsnapshot.h"
#include "fuzz/loopbackpeer.h"
#include "link/scpi.h"

#include <QMap>
#include <QSet>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kHost[] = "127.0.140.53";
// Short: every wait for a missing reply costs this much.
constexpr int kTimeoutMs = 30;

void startPortmapper()
{
    static std::unique_ptr<fuzzpeer::Portmapper> pmap = std::make_unique<fuzzpeer::Portmapper>(
        kHost, [](const std::string &request) { return fuzzpeer::Portmapper::getPortReply(request, 0); });
}

struct Setting
{
    QString query;
    QString recorded;
    SettingForm form;
};

// Every setting the capture asks for, with what it recorded (an empty query: not in the dialect).
QVector<Setting> settings(const InstrumentSnapshot &s, const Dialect &d, int channel)
{
    const QString p = QStringLiteral(":SENS%1").arg(channel);
    QVector<Setting> all = {
        {p + ":FREQ:STAR?", s.freqStart, SettingForm::Number},
        {p + ":FREQ:STOP?", s.freqStop, SettingForm::Number},
        {p + ":SWE:POIN?", s.points, SettingForm::Count},
        {p + ":BAND:RES?", s.ifbw, SettingForm::Number},
        {p + ":CORR:STAT?", s.corrStat, SettingForm::Boolean},
        {":TRIG:SOUR?", s.trigSource, SettingForm::TriggerSource},
        {forChannel(d.initContQuery, channel), s.initCont, SettingForm::Boolean},
        {forChannel(d.trigScopeQuery, channel), s.trigScope, SettingForm::TriggerScope},
        {forChannel(d.activeChannelQuery, channel), s.activeChannel, SettingForm::Count},
        {forChannel(d.traceCountQuery, channel), s.traceCount, SettingForm::Count},
        {forChannel(d.traceDefQuery, channel), s.trace1Def, SettingForm::Trace},
        {forChannel(d.corrTypeQuery, channel), s.corrType, SettingForm::Any},
    };
    all.erase(std::remove_if(all.begin(), all.end(), [](const Setting &x) { return x.query.isEmpty(); }),
              all.end());
    return all;
}

bool isControl(uchar c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    startPortmapper();
    const bool siglent = data[0] & 1;
    const bool completed = data[0] & 2;
    const int channel = 1 + ((data[0] >> 2) & 3);
    const Dialect &dialect = dialectFor(siglent);

    fuzzpeer::ScriptedInstrument instrument(kHost, fuzzpeer::splitAt(data + 1, size - 1, 0xff));
    if (!instrument.ok())
        return 0;
    InstrumentSnapshot snapshot;
    {
        Scpi link;
        if (!link.open(QString::fromLatin1(kHost), QString(), QString(), instrument.port(), kTimeoutMs))
            return 0;
        snapshot = InstrumentSnapshot::capture(link, channel, dialect);
        SettingsRestoreGuard guard(link, snapshot, channel);
        guard.setCompleted(completed);
    }
    const std::vector<std::string> lines = instrument.finish();

    // What the capture kept fits its form; what it left out is not restored.
    QMap<QString, QString> commandArgument; // a setting command -> the only argument it may carry
    QSet<QString> queries;
    for (const Setting &s : settings(snapshot, dialect, channel)) {
        FUZZ_CHECK(s.recorded.isEmpty() || replyFitsForm(s.form, s.recorded));
        queries.insert(s.query);
        QString command = s.query;
        command.chop(1);
        if (!s.recorded.isEmpty() && s.form != SettingForm::Any)
            commandArgument.insert(command, s.recorded.trimmed());
    }

    for (const std::string &line : lines) {
        for (const char c : line)
            FUZZ_CHECK(!isControl(uchar(c)) && c != ';');
        const QString text = QString::fromLatin1(line.data(), int(line.size()));
        const int blank = text.indexOf(QLatin1Char(' '));
        if (blank < 0) {
            if (queries.contains(text))
                continue;
            // The active window goes back to the recorded channel, whatever form its count had.
            FUZZ_CHECK(!dialect.activeChannelQuery.isEmpty() && text.startsWith(QLatin1String(":DISP:WIND"))
                  && text.endsWith(QLatin1String(":ACT")));
            bool number = false;
            const int window = text.mid(10, text.size() - 14).toInt(&number);
            FUZZ_CHECK(number && window >= 1 && window == snapshot.activeChannel.toDouble());
            continue;
        }
        const QString header = text.left(blank);
        FUZZ_CHECK(commandArgument.contains(header));
        FUZZ_CHECK(text.mid(blank + 1) == commandArgument.value(header));
    }
    return 0;
}
