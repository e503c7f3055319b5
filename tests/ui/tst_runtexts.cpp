// The window's forms of what a run reports: the engine's English texts in Chinese, and the
// per-channel summary of a run's end.
#include "tests/ui/windowtesting.h"

#include "ui/language.h"
#include "ui/runsequence.h"
#include "ui/runtexts.h"

#include <QTest>

class TestRunTexts : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { useEnglish = true; }
    void chineseForms_data();
    void chineseForms();
    void englishIsAsItCame();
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
         "Quellix（/dev/ttyACM0）在 presenting P2 SHORT 时断开连接；运行到此结束"},
        {"Quellix disconnected", "Quellix 连接已断开"},
        {"cannot read THROUGH 1-2: P12_THROUGH: the stream stopped after 600 rows without END (nothing for 30 s)",
         "无法读取直通 1-2 的系数：P12_THROUGH: the stream stopped after 600 rows without END (nothing for 30 s)"},
        // A captured text is put in as it came, never read as a template itself.
        {"cannot open Quellix on COM\\2 %1", "无法在 COM\\2 %1 上打开 Quellix"},
        {"port 2: the channel measures neither S22 nor S12, so nothing can be calibrated here",
         "端口 2：该通道既不测量 S22 也不测量 S12，无法在此校准"},
        {"THRU 1-2: trace sizes 201/0/201/201, expected 201", "直通 1-2：测量点数为 201/0/201/201，应为 201"},
        {"calibration saved but did not verify", "校准已保存，但校验没有通过"},
        {"port(s) 9 not on this instrument (ports 1-2); nothing was changed", "端口 9 不在此仪器上（端口 1-2）；没有做任何改动"},
        {"the VNA link failed while measuring P2 OPEN (':CALC1:DATA:CORR? S22': no reply); the run ends here",
         "VNA 连接在 measuring P2 OPEN 时中断（':CALC1:DATA:CORR? S22'：no reply）；运行到此结束"},
        {"P1 OPEN: the measurement failed (*OPC? answered '0' after the sweep of S11)",
         "P1 OPEN：测量失败（*OPC? answered '0' after the sweep of S11）"},
        // The tail of a run that had saved its calibration, after the text it ends.
        {"the VNA link failed while verifying ('*OPC?': closed); the run ends here; the calibration was saved but did "
         "not verify",
         "VNA 连接在 verifying 时中断（'*OPC?'：closed）；运行到此结束；校准已保存，但校验没有通过"},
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
