// The settings capture and its restore against a scripted instrument on loopback: the first
// byte picks the dialect (bit 0: Siglent), whether the run completed (bit 1), the channel
// (bits 2-3: 1 to 4), whether a calibration was replaced (bit 4), the run touched a setting
// (bit 5), its link failed (bit 6: the restore reopens it) and the run restores before the
// guard's release (bit 7); the rest are the instrument's replies in the order asked, across
// every connection, separated by 0xFF (a reply may hold line feeds of its own). Every line the
// instrument receives must be one command of ours: no control character, no ';', one of the
// capture's queries, or a setting put back as it was recorded (correction off after a replaced
// calibration, the active window by its recorded number); every recorded setting fits its form.

#include "engine/dialect.h"
#include "engine/instrumentsnapshot.h"
#include "fuzz/fuzzcheck.h"
#include "fuzz/loopbackpeer.h"
#include "link/scpi.h"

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
    const uint8_t choice = data[0];
    const bool siglent = choice & 1;
    const bool completed = choice & 2;
    const int channel = 1 + ((choice >> 2) & 3);
    const bool replaced = choice & 16;
    const bool touched = choice & 32;
    const bool inStep = !(choice & 64); // else the run's link failed: the restore reopens first
    const bool explicitRestore = choice & 128; // else the guard's release alone restores
    const Dialect &dialect = dialectFor(siglent);

    fuzzpeer::ScriptedInstrument instrument(kHost, fuzzpeer::splitAt(data + 1, size - 1, 0xff));
    if (!instrument.ok())
        return 0;
    const QString host = QString::fromLatin1(kHost);
    InstrumentSnapshot snapshot;
    {
        Scpi link;
        const auto reopen = [&] { return link.open(host, QString(), QString(), instrument.port(), kTimeoutMs); };
        if (!reopen())
            return 0;
        snapshot = InstrumentSnapshot::capture(link, channel, dialect);
        SettingsRestoreGuard guard(link, snapshot, channel);
        guard.setCompleted(completed);
        guard.setCalibrationReplaced(replaced);
        if (touched)
            guard.setTouched();
        if (explicitRestore)
            guard.restore(reopen, inStep);
    }
    const std::vector<std::string> lines = instrument.finish();

    // What the capture kept fits its form; a write puts back only what it kept.
    QSet<QString> queries{QStringLiteral("*OPC?")};
    QSet<QString> writes;
    const QString p = QStringLiteral(":SENS%1").arg(channel);
    if (replaced && !completed)
        writes.insert(p + QStringLiteral(":CORR:STAT 0"));
    for (const Setting &s : settings(snapshot, dialect, channel)) {
        FUZZ_CHECK(s.recorded.isEmpty() || replyFitsForm(s.form, s.recorded));
        queries.insert(s.query);
        QString command = s.query;
        command.chop(1);
        if (!s.recorded.isEmpty() && s.form != SettingForm::Any)
            writes.insert(command + QLatin1Char(' ') + s.recorded.trimmed());
    }
    // The active window goes back to the recorded channel, whatever form its count had.
    const double active = snapshot.activeChannel.toDouble();
    if (!dialect.activeChannelQuery.isEmpty() && active >= 1)
        writes.insert(QStringLiteral(":DISP:WIND%1:ACT").arg(int(active)));

    for (const std::string &line : lines) {
        for (const char c : line)
            FUZZ_CHECK(!isControl(uchar(c)) && c != ';');
        const QString text = QString::fromLatin1(line.data(), int(line.size()));
        FUZZ_CHECK(queries.contains(text) || writes.contains(text));
    }
    return 0;
}
