// The window's forms of what a run reports: the engine's English texts in Chinese, and the
// per-channel summary of a run's end.
#include "tests/ui/windowtesting.h"

#include "ui/enginetexts.h"
#include "ui/language.h"
#include "ui/runsequence.h"
#include "ui/runtexts.h"

#include <algorithm>
#include <iterator>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Where the texts a run reports come from: the run and its record, the module and its tables,
// the instrument link and the instrument read.
const char *const kTextSources[] = {"engine/*.cpp", "module/*.cpp", "link/*.cpp", "survey/instrumentreader.cpp"};
// The record's files and the console's record tool: what they say is file content or the
// console's, never a line of the window.
const char *const kNotWindowSources[] = {"touchstone.cpp", "recordtouchstone.cpp", "recordresolve.cpp"};

// Every string literal of the sources that reads as a sentence or a part of one: a blank and a
// letter besides the placeholders; SCPI commands (":SENS%1...", "%1:CORR...") and patterns are not.
QSet<QString> engineTemplates()
{
    static const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\))re"));
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression comment(QStringLiteral("//[^\n]*"));
    static const QRegularExpression command(QStringLiteral("^(%\\d)?:|^\\^"));
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    QSet<QString> out;
    const QDir root(QStringLiteral(QUELLIX_SOURCE_DIR));
    for (const char *source : kTextSources) {
        const QString pattern = QString::fromLatin1(source);
        const QDir folder(root.filePath(pattern.section(QLatin1Char('/'), 0, 0)));
        for (const QString &name : folder.entryList({pattern.section(QLatin1Char('/'), 1)}, QDir::Files)) {
            if (std::any_of(std::begin(kNotWindowSources), std::end(kNotWindowSources),
                            [&name](const char *n) { return name == QLatin1String(n); }))
                continue;
            QFile file(folder.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                qFatal("cannot read %s", qPrintable(file.fileName()));
            const QString text = QString::fromUtf8(file.readAll()).remove(comment);
            for (auto m = literal.globalMatch(text); m.hasNext();) {
                QString joined;
                for (auto p = piece.globalMatch(m.next().captured(1)); p.hasNext();)
                    joined += p.next().captured(1).replace(QStringLiteral("\\\""), QStringLiteral("\""));
                const QString letters = QString(joined).remove(placeholder);
                if (joined.contains(QLatin1Char(' ')) && !joined.contains(command)
                    && letters.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
                    out.insert(joined);
            }
        }
    }
    return out;
}

} // namespace

class TestRunTexts : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { useEnglish = true; }
    void chineseForms_data();
    void chineseForms();
    void englishIsAsItCame();
    void everyEngineTemplateHasAChineseForm();
    void details_data();
    void details();
    void resultWord_data();
    void resultWord();
};

void TestRunTexts::chineseForms_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("chinese");
    const struct { const char *engine, *chinese; } rows[] = {
        {"2-port calibration over 201 points, worst error 0.00012", "2 端口校准，201 点，最大误差 0.00012"},
        {"1-port calibration over 51 points (verification skipped)", "1 端口校准，51 点（未校验）"},
        {"reflection + transmission calibration over 101 points, worst error 0.01000",
         "反射 + 传输校准，101 点，最大误差 0.01000"},
        {"response (thru) calibration 1->2 over 201 points, worst error 0.00300",
         "响应（直通）校准 1→2，201 点，最大误差 0.00300"},
        {"channel 3 skipped: data not updating", "通道 3 已跳过：数据没有更新"},
        {"stopped", "已停止"},
        {"sweep outside the Quellix coefficient range", "扫描范围超出 Quellix 系数范围"},
        {"through solve failed", "直通求解失败"},
        {"the sweep 0.010-12.000 GHz is outside the Quellix coefficient range 0.000-9.000 GHz; narrow the sweep or "
         "choose a channel that stays inside it",
         "扫描范围 0.010-12.000 GHz 超出 Quellix 系数范围 0.000-9.000 GHz；请缩小扫描范围，或选择在此范围内的通道"},
        {"cannot open Quellix on /dev/ttyACM0", "无法在 /dev/ttyACM0 上打开 Quellix"},
        {"cannot open Quellix on /dev/ttyACM0: Permission denied; add the user to the group 'dialout' that owns "
         "/dev/ttyACM0 (sudo usermod -aG dialout $USER), then log in again",
         "无法在 /dev/ttyACM0 上打开 Quellix：Permission denied; add the user to the group 'dialout' that owns "
         "/dev/ttyACM0 (sudo usermod -aG dialout $USER), then log in again"},
        {"the Quellix on /dev/ttyACM0 was disconnected while presenting P2 SHORT; the run ends here",
         "Quellix（/dev/ttyACM0）在 切换到 P2 短路 时断开连接；运行到此结束"},
        {"Quellix disconnected", "Quellix 连接已断开"},
        {"cannot read THROUGH 1-2: P12_THROUGH: the stream stopped after 600 rows without END (nothing for 30 s)",
         "无法读取直通 1-2 的系数：P12_THROUGH：数据流在 600 行后停止，没有 END（30 秒无数据）"},
        // A captured text is put in as it came, never read as a template itself.
        {"cannot open Quellix on COM\\2 %1", "无法在 COM\\2 %1 上打开 Quellix"},
        {"port 2: the channel measures neither S22 nor S12, so nothing can be calibrated here",
         "端口 2：该通道既不测量 S22 也不测量 S12，无法在此校准"},
        {"THRU 1-2: trace sizes 201/0/201/201, expected 201", "直通 1-2：测量点数为 201/0/201/201，应为 201"},
        {"calibration saved but did not verify", "校准已保存，但校验没有通过"},
        {"port(s) 9 not on this instrument (ports 1-2); nothing was changed", "端口 9 不在此仪器上（端口 1-2）；没有做任何改动"},
        // The parts of a sentence that are engine texts themselves are in Chinese too; a reply is not.
        {"the VNA link failed while P2 OPEN (':CALC1:DATA:CORR? S22': no reply); the run ends here",
         "VNA 连接在 P2 开路 时中断（':CALC1:DATA:CORR? S22'：没有回复）；运行到此结束"},
        {"P1 OPEN: the measurement failed (*OPC? answered '0' after the sweep of S11)",
         "P1 开路：测量失败（S11 扫描后 *OPC? 回复 '0'）"},
        {"Quellix did not take ':PORT 2 OPEN' (asked twice); P2 OPEN was not presented, so port 2 is skipped",
         "Quellix 没有执行 ':PORT 2 OPEN'（已发送两次）；P2 没有切换到 开路，因此跳过端口 2"},
        {"cannot record :SENS1:CORR:STAT? (reply 'OPEN'), which the run would change; nothing was changed",
         "无法记录 :SENS1:CORR:STAT?（回复 'OPEN'），而运行会改动它；没有做任何改动"},
        // A placeholder that comes back is the same text both times.
        {"P2 OPEN: got 0 points instead of 201; this channel does not measure S22 -- skipping port 2",
         "P2 开路：得到 0 点而不是 201 点；该通道不测量 S22，跳过端口 2"},
        {"  P1 LOAD worst |dS11| = 0.00001", "  P1 负载 最大 |dS11| = 0.00001"},
        {"Starting electronic calibration ...", "开始电子校准…"},
        {"    P1_OPEN: 1001 rows downloaded in 0.52 s", "    P1_OPEN：下载 1001 行，用时 0.52 秒"},
        // The tail of a run that had saved its calibration, after the text it ends.
        {"the VNA link failed while verifying THRU 1-2 ('*OPC?': closed); the run ends here; the calibration was "
         "saved but did not verify",
         "VNA 连接在 校验 直通 1-2 时中断（'*OPC?'：closed）；运行到此结束；校准已保存，但校验没有通过"},
        // Whole texts only: a known reason inside a longer text is not taken for it.
        {"solve failed twice", "solve failed twice"},
        {"a text the window does not know", "a text the window does not know"},
    };
    for (const auto &r : rows)
        QTest::newRow(r.engine) << u(r.engine) << u(r.chinese);
}

void TestRunTexts::chineseForms()
{
    QFETCH(QString, engine);
    QFETCH(QString, chinese);
    useEnglish = false;
    QCOMPARE(runText(engine), chinese);
}

void TestRunTexts::englishIsAsItCame()
{
    useEnglish = true;
    QCOMPARE(runText(u("stopped")), u("stopped"));
    QCOMPARE(runText(u("2-port calibration over 201 points, worst error 0.00012")),
             u("2-port calibration over 201 points, worst error 0.00012"));
}

// A text added to the run without its Chinese form shows in English in the Chinese window; this
// names every such text.
void TestRunTexts::everyEngineTemplateHasAChineseForm()
{
    const QSet<QString> templates = engineTemplates();
    QVERIFY2(templates.size() > 100, "the engine's sources were not found");
    QStringList missing;
    for (const QString &t : templates) {
        // Each placeholder as a sample argument; a text that ends in a blank is a prefix.
        QString sample = QString(t).replace(QRegularExpression(QStringLiteral("%\\d")), QStringLiteral("7"));
        if (sample.endsWith(QLatin1Char(' ')))
            sample += QStringLiteral("7");
        bool whole = false;
        if (!engineTextInChinese(sample, &whole) || !whole)
            missing << t;
    }
    missing.sort();
    for (const QString &t : missing)
        qWarning("engine text without a Chinese form: \"%s\"", qPrintable(t));
    QVERIFY2(missing.isEmpty(), "engine texts without a Chinese form (listed above)");
}

void TestRunTexts::details_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("expected");
    QTest::newRow("english") << true
                             << u("CH1 (ports 1,2): 2-port calibration over 201 points, worst error 0.00012\n"
                                  "CH2 (ports 2) failed: coefficient read failed\n"
                                  "    ERROR: cannot read FACTORY coefficients for port 2\n"
                                  "CH3 (ports 1): not run");
    QTest::newRow("chinese") << false
                             << u("CH1（端口 1,2）：2 端口校准，201 点，最大误差 0.00012\n"
                                  "CH2（端口 2）校准失败：读取 Quellix 系数失败\n"
                                  "    ERROR: 无法读取端口 2 的 FACTORY 系数\n"
                                  "CH3（端口 1）：未运行");
}

void TestRunTexts::details()
{
    QFETCH(bool, english);
    QFETCH(QString, expected);
    useEnglish = english;
    RunOutcome outcome;
    ItemOutcome first;
    first.index = 0;
    first.ok = true;
    first.outcome = CalOutcome::Done;
    first.message = u("2-port calibration over 201 points, worst error 0.00012");
    ItemOutcome second;
    second.index = 1;
    second.message = u("coefficient read failed");
    second.errors = QStringList{u("cannot read FACTORY coefficients for port 2")};
    outcome.items = {first, second};
    const QVector<CalItem> items{item(1, {1, 2}, 2), item(2, {2}, 1, 7), item(3, {1}, 1, 10)};
    QCOMPARE(runDetails(outcome, items), expected);

    // A stopped item says so, without a failure.
    outcome.items = {first};
    outcome.items[0].ok = false;
    outcome.items[0].message = u("stopped");
    QCOMPARE(runDetails(outcome, {items.first()}), english ? u("CH1 (ports 1,2): stopped") : u("CH1（端口 1,2）：已停止"));

    // A stop that could not put everything back names what it left, in the run's words.
    outcome.items[0].errors = QStringList{
        u("P2 OPEN: got 0 points instead of 201; this channel does not measure S22 -- skipping port 2"),
        u("Quellix did not take back its port states (asked twice): port 4 now NONE, found SHORT; check the module")};
    QCOMPARE(notPutBack(outcome.items.first()), outcome.items.first().errors.mid(1));
    QCOMPARE(runDetails(outcome, {items.first()}),
             english ? u("CH1 (ports 1,2): stopped\n    ERROR: Quellix did not take back its port states (asked twice): "
                         "port 4 now NONE, found SHORT; check the module")
                     : u("CH1（端口 1,2）：已停止\n    ERROR: Quellix 没有恢复其端口状态（已发送两次）：端口 4 现在为 无，"
                         "运行前为 短路；请检查模块"));
}

void TestRunTexts::resultWord_data()
{
    QTest::addColumn<QString>("items"); // per item: d done, p partial, f frozen (ended well, nothing written), x failed
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("colour");
    QTest::newRow("all done") << u("dd") << false << int(CalOutcome::Done) << u("Calibration complete") << u("#3fb950");
    QTest::newRow("a port skipped") << u("dp") << false << int(CalOutcome::Partial) << u("Calibration partly done")
                                    << u("#d29922");
    QTest::newRow("one channel frozen") << u("fd") << false << int(CalOutcome::Partial)
                                        << u("Calibration partly done") << u("#d29922");
    QTest::newRow("every channel frozen") << u("ff") << false << int(CalOutcome::Partial) << u("Nothing calibrated")
                                          << u("#d29922");
    QTest::newRow("second failed") << u("dx") << false << int(CalOutcome::Failed) << u("Calibration failed")
                                   << u("#f85149");
    QTest::newRow("none ran") << QString() << false << int(CalOutcome::Failed) << u("Calibration failed") << u("#f85149");
    QTest::newRow("stopped") << u("dx") << true << int(CalOutcome::Stopped) << u("Calibration stopped") << QString();
}

void TestRunTexts::resultWord()
{
    QFETCH(QString, items);
    QFETCH(bool, stopped);
    QFETCH(int, verdict);
    QFETCH(QString, word);
    QFETCH(QString, colour);
    useEnglish = true;
    RunOutcome outcome;
    outcome.ok = !items.isEmpty() && !items.endsWith(QLatin1Char('x'));
    outcome.stopped = stopped;
    for (const QChar kind : items) {
        ItemOutcome o;
        o.index = outcome.items.size();
        o.ok = kind != QLatin1Char('x');
        o.outcome = kind == QLatin1Char('d') ? CalOutcome::Done : kind == QLatin1Char('x') ? CalOutcome::Failed
                                                                                           : CalOutcome::Partial;
        o.recorded = true;
        o.record.ok = kind == QLatin1Char('d') || kind == QLatin1Char('p');
        outcome.items.append(o);
    }
    QCOMPARE(int(runVerdict(outcome)), verdict);
    QCOMPARE(runResultWord(outcome).title, word);
    QCOMPARE(runResultWord(outcome).colour, colour);
}

QTEST_GUILESS_MAIN(TestRunTexts)
#include "tst_runtexts.moc"
