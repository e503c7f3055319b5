/*
 * Checks the wording shown for a calibration plan, in English and Chinese: the cards, the kind
 * names and colours, the step rows, the cable instructions and the plain-text dump. The _data
 * slots build tables of inputs and expected texts, and Qt Test runs the slot of the matching name
 * once per row. The language is shared state: a test sets the global useEnglish before it calls a
 * text function, and cleanup() puts it back. Expected strings are spelled out in full, so a change
 * of wording, spacing or step order in the plan code has to be made here as well.
 */
#include "tests/ui/windowtesting.h"
#include "ui/language.h"
#include "ui/plantexts.h"

#include <QTest>

namespace {

// Reduces the steps to their item texts, in order, so that a whole plan can be compared as one
// QStringList and a failure names the first differing row.
QStringList itemColumn(const QVector<PlanStep> &steps)
{
    QStringList texts;
    for (const PlanStep &s : steps)
        texts << s.item;
    return texts;
}

} // namespace

// Lets a CalItem travel through a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(CalItem)

using ModulePortMap = QVector<QPair<int, int>>;
// The alias is needed because the macro would take the comma inside QPair<int, int> as a separator
// between two arguments. The local Map aliases further down name this same type.
Q_DECLARE_METATYPE(ModulePortMap)

class TestPlanTexts : public QObject
{
    Q_OBJECT

private slots:
    // Runs after every data row, also after a failed one, so a Chinese row can't leave its
    // language behind for the next test.
    void cleanup() { useEnglish = true; }
    void cards_data();
    void cards();
    void kindsAndColours_data();
    void kindsAndColours();
    void stepRows_data();
    void stepRows();
    void connectionTexts_data();
    void connectionTexts();
    void connectionsOnTheModule_data();
    void connectionsOnTheModule();
    void stepCountOfTwoItems();
    void dumpText();
};

void TestPlanTexts::cards_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<CalItem>("calItem");
    QTest::addColumn<QString>("text");

    QTest::newRow("english-full") << true << item(1, {1, 2}, 2)
        << QString::fromUtf8("CH1 · full calibration\n    ports 1,2 · 201 pts · IFBW 1000 Hz · 0.000-8.500 GHz");
    QTest::newRow("chinese-full") << false << item(1, {1, 2}, 2)
        << QString::fromUtf8("CH1 · 完整校准\n    端口 1,2 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz");
    // Replaces the values that item() fills in, to show that the card reads them from the item.
    // Frequencies are printed in GHz with three decimals: 1234567 Hz is 0.001234567 GHz and
    // appears as 0.001, while 26.5e9 Hz appears as 26.500.
    CalItem odd = item(3, {2}, 3);
    odd.pts = 1601;
    odd.ifbw = 70;
    odd.startHz = 1234567.0;
    odd.stopHz = 26.5e9;
    QTest::newRow("english-enhanced-rounding") << true << odd
        << QString::fromUtf8("CH3 · reflection + transmission (enhanced response)\n"
                             "    ports 2 · 1601 pts · IFBW 70 Hz · 0.001-26.500 GHz");
    QTest::newRow("chinese-thru") << false << item(2, {1, 2}, 0)
        << QString::fromUtf8("CH2 · 仅归一化直通\n    端口 1,2 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz");
}

void TestPlanTexts::cards()
{
    QFETCH(bool, english);
    QFETCH(CalItem, calItem);
    QFETCH(QString, text);
    useEnglish = english;
    QCOMPARE(cardText(calItem), text);
}

void TestPlanTexts::kindsAndColours_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::addColumn<QString>("colour");
    QTest::newRow("3") << 3 << "reflection + transmission (enhanced response)" << QString::fromUtf8("反射 + 传输（增强响应）") << "#4c9aff";
    QTest::newRow("2") << 2 << "full calibration" << QString::fromUtf8("完整校准") << "#3fb950";
    QTest::newRow("1") << 1 << "single-port calibration only" << QString::fromUtf8("仅单端口校准") << "#d29922";
    QTest::newRow("0") << 0 << "normalization (thru) only" << QString::fromUtf8("仅归一化直通") << "#f0883e";
    // A level outside 0 to 3 falls back to the text and colour of level 0.
    QTest::newRow("unknown-as-0") << 7 << "normalization (thru) only" << QString::fromUtf8("仅归一化直通") << "#f0883e";
}

void TestPlanTexts::kindsAndColours()
{
    QFETCH(int, level);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QFETCH(QString, colour);
    useEnglish = true;
    QCOMPARE(calKindText(level), english);
    // Same level, other language: the text has to follow the flag at the time of the call.
    useEnglish = false;
    QCOMPARE(calKindText(level), chinese);
    QCOMPARE(calKindColour(level), colour);
}

void TestPlanTexts::stepRows_data()
{
    QTest::addColumn<CalItem>("calItem");
    QTest::addColumn<QStringList>("english");
    QTest::addColumn<QStringList>("chinese");
    auto u = [](const char *s) { return QString::fromUtf8(s); };

    // The standards are named one way in each language, the through as well.
    QTest::newRow("two-ports-full") << item(1, {1, 2}, 2)
        << QStringList{u("CH1 · P1 OPEN"), u("CH1 · P1 SHORT"), u("CH1 · P1 LOAD"), u("CH1 · P2 OPEN"),
                       u("CH1 · P2 SHORT"), u("CH1 · P2 LOAD"), u("CH1 · THRU 1-2")}
        << QStringList{u("CH1 · P1 开路"), u("CH1 · P1 短路"), u("CH1 · P1 负载"), u("CH1 · P2 开路"),
                       u("CH1 · P2 短路"), u("CH1 · P2 负载"), u("CH1 · 直通 1-2")};
    // The level alters the kind text but not these rows: levels 0 and 2 both give three standards
    // for each port and then the through, 2 * 3 + 1 = 7 rows.
    QTest::newRow("level-0-same-rows") << item(1, {1, 2}, 0)
        << QStringList{u("CH1 · P1 OPEN"), u("CH1 · P1 SHORT"), u("CH1 · P1 LOAD"), u("CH1 · P2 OPEN"),
                       u("CH1 · P2 SHORT"), u("CH1 · P2 LOAD"), u("CH1 · THRU 1-2")}
        << QStringList{u("CH1 · P1 开路"), u("CH1 · P1 短路"), u("CH1 · P1 负载"), u("CH1 · P2 开路"),
                       u("CH1 · P2 短路"), u("CH1 · P2 负载"), u("CH1 · 直通 1-2")};
    // With level 3 and a single port, the through starts at the listed port and goes to the other
    // one: port 1 gives 1-2, port 2 gives 2-1. That makes 3 + 1 = 4 rows.
    QTest::newRow("enhanced-port-1") << item(1, {1}, 3)
        << QStringList{u("CH1 · P1 OPEN"), u("CH1 · P1 SHORT"), u("CH1 · P1 LOAD"), u("CH1 · THRU 1-2 (transmission)")}
        << QStringList{u("CH1 · P1 开路"), u("CH1 · P1 短路"), u("CH1 · P1 负载"), u("CH1 · 直通 1-2（传输）")};
    QTest::newRow("enhanced-port-2") << item(1, {2}, 3)
        << QStringList{u("CH1 · P2 OPEN"), u("CH1 · P2 SHORT"), u("CH1 · P2 LOAD"), u("CH1 · THRU 2-1 (transmission)")}
        << QStringList{u("CH1 · P2 开路"), u("CH1 · P2 短路"), u("CH1 · P2 负载"), u("CH1 · 直通 2-1（传输）")};
    QStringList four;
    QStringList fourChinese;
    // Four ports give 4 * 3 = 12 rows of standards, grouped by port, before any through.
    for (int p = 1; p <= 4; ++p) {
        for (const char *s : {"OPEN", "SHORT", "LOAD"})
            four << u("CH2 · P%1 %2").arg(p).arg(QLatin1String(s));
        // These names are UTF-8, so they go through u(); QLatin1String would turn each byte into a
        // character of its own.
        for (const char *s : {"开路", "短路", "负载"})
            fourChinese << u("CH2 · P%1 %2").arg(p).arg(u(s));
    }
    // Each pair appears once, lower port first and in ascending order: 4 * 3 / 2 = 6 throughs, 18
    // rows in total.
    for (const char *pair : {"1-2", "1-3", "1-4", "2-3", "2-4", "3-4"}) {
        four << u("CH2 · THRU ") + QLatin1String(pair);
        fourChinese << u("CH2 · 直通 ") + QLatin1String(pair);
    }
    QTest::newRow("four-ports-pair-order") << item(2, {1, 2, 3, 4}, 2) << four << fourChinese;
}

void TestPlanTexts::stepRows()
{
    QFETCH(CalItem, calItem);
    QFETCH(QStringList, english);
    QFETCH(QStringList, chinese);
    useEnglish = true;
    QCOMPARE(itemColumn(planSteps({calItem})), english);
    useEnglish = false;
    QCOMPARE(itemColumn(planSteps({calItem})), chinese);
    // The count must agree with the number of rows that planSteps really produces.
    QCOMPARE(planStepCount({calItem}), english.size());
}

void TestPlanTexts::connectionsOnTheModule_data()
{
    using Map = QVector<QPair<int, int>>;
    QTest::addColumn<bool>("english");
    QTest::addColumn<Map>("modulePorts");
    QTest::addColumn<QStringList>("connections"); // of P2 OPEN, P3 LOAD and the through
    auto u = [](const char *s) { return QString::fromUtf8(s); };
    // Each pair holds the channel's port first and the module port second. Where the two are
    // equal, the text leaves the module port out.
    QTest::newRow("port for port") << true << Map{{2, 2}, {3, 3}}
        << QStringList{u("CH2 port 2: OPEN"), u("CH2 port 3: LOAD"), u("CH2: port 2 to 3 (through)")};
    QTest::newRow("crossed") << true << Map{{2, 3}, {3, 2}}
        << QStringList{u("CH2 port 2 (module port 3): OPEN"), u("CH2 port 3 (module port 2): LOAD"),
                       u("CH2: port 2 (module port 3) to 3 (module port 2) (through)")};
    // Only the moved port gets the addition: port 3 sits on module port 4, port 2 stays bare.
    QTest::newRow("one moved, chinese") << false << Map{{2, 2}, {3, 4}}
        << QStringList{u("通道 2 端口 2 接 开路"), u("通道 2 端口 3（模块端口 4） 接 负载"),
                       u("通道 2 端口 2↔3（模块端口 4） 直通")};
}

// Once the run has found how the module is cabled, the rows say which module port is where.
void TestPlanTexts::connectionsOnTheModule()
{
    using Map = QVector<QPair<int, int>>;
    QFETCH(bool, english);
    QFETCH(Map, modulePorts);
    QFETCH(QStringList, connections);
    useEnglish = english;
    const QVector<PlanStep> steps = itemStepsOnModule(item(2, {2, 3}, 2), modulePorts);
    // A mismatch ends the test here, which keeps the fixed indexes below within range.
    QCOMPARE(steps.size(), 7);
    // Steps 0 to 2 belong to port 2, 3 to 5 to port 3, and 6 is the through. The extra parentheses
    // keep the commas of the braced list from splitting the macro's arguments.
    QCOMPARE((QStringList{steps.at(0).connection, steps.at(5).connection, steps.at(6).connection}), connections);
    // The cabling affects the connection text only; the item names stay those of the plain plan.
    QCOMPARE(itemColumn(steps), itemColumn(planSteps({item(2, {2, 3}, 2)})));
}

void TestPlanTexts::connectionTexts_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("connections");
    auto u = [](const char *s) { return QString::fromUtf8(s); };
    QTest::newRow("english") << true
        << QStringList{u("CH2 port 2: OPEN"), u("CH2 port 2: SHORT"), u("CH2 port 2: LOAD"),
                       u("CH2 port 3: OPEN"), u("CH2 port 3: SHORT"), u("CH2 port 3: LOAD"),
                       u("CH2: port 2 to 3 (through)")};
    QTest::newRow("chinese") << false
        << QStringList{u("通道 2 端口 2 接 开路"), u("通道 2 端口 2 接 短路"), u("通道 2 端口 2 接 负载"),
                       u("通道 2 端口 3 接 开路"), u("通道 2 端口 3 接 短路"), u("通道 2 端口 3 接 负载"),
                       u("通道 2 端口 2↔3 直通")};
}

void TestPlanTexts::connectionTexts()
{
    QFETCH(bool, english);
    QFETCH(QStringList, connections);
    useEnglish = english;
    QStringList seen;
    for (const PlanStep &s : planSteps({item(2, {2, 3}, 2)}))
        seen << s.connection;
    QCOMPARE(seen, connections);

    // The through of an enhanced one-port item has its own wording, so it is checked apart from
    // the table.
    const QVector<PlanStep> enhanced = planSteps({item(1, {1}, 3)});
    QCOMPARE(enhanced.last().connection,
             english ? QString::fromUtf8("CH1: port 1 to 2 through (transmission term)")
                     : QString::fromUtf8("通道 1 端口 1↔2 直通（校正传输）"));
}

void TestPlanTexts::stepCountOfTwoItems()
{
    useEnglish = true;
    // The first item takes 2 * 3 + 1 = 7 steps and the second 3 + 1 = 4, hence 11. The last
    // argument, 7, is the second item's step base: the number of steps before it.
    const QVector<CalItem> items{item(1, {1, 2}, 2, 0), item(2, {1}, 3, 7)};
    const QVector<PlanStep> steps = planSteps(items);
    QCOMPARE(steps.size(), 11);
    QCOMPARE(planStepCount(items), 11);
    QCOMPARE(steps.at(7).item, QString::fromUtf8("CH2 · P1 OPEN")); // row 8 starts the second item
}

void TestPlanTexts::dumpText()
{
    // An empty plan gives the hint and the totals line, with no line break at the end.
    QCOMPARE(planDumpText(QStringLiteral("hint"), 0, {}), QStringLiteral("hint\nitems=0 channels=0"));
    CalItem second = item(3, {1}, 3, 7);
    second.pts = 11;
    second.ifbw = 10000;
    // In the totals line, items= matches the step count passed in, 11, whereas channels= is 2 for
    // the two entries. Each entry then has an indented line with its own values, such as
    // stepBase=7 for the second.
    QCOMPARE(planDumpText(QStringLiteral("hint"), 11, {item(1, {1, 2}, 2), second}),
             QStringLiteral("hint\nitems=11 channels=2\n"
                            "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n"
                            "  CH3 ports=1 stepBase=7 level=3 pts=11 ifbw=10000"));
}

// No application object is created, as the tests only build and compare values. The moc include
// has to follow because the Q_OBJECT class is defined in this .cpp.
QTEST_APPLESS_MAIN(TestPlanTexts)
#include "tst_plantexts.moc"
