/*
 * Flattens the plan from itemSteps into a compact string for a table of port lists and calibration
 * kinds, and compares it with the expected order. The same list is then measured against
 * itemStepCount and looked into through standardStep and firstThroughStep. A change in order,
 * length or index arithmetic on one side alone therefore fails here.
 */
#include "plan/stepplan.h"

#include <QTest>

// Lets the data table store a CalKind in a QVariant, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(CalKind)

// The step list is what the window names and the run reports against; the count is what the
// instrument read hands out as each item's first step. They must never disagree.
class TestStepPlan : public QObject
{
    Q_OBJECT

private slots:
    void listAndCountAgree_data();
    void listAndCountAgree();
};

void TestStepPlan::listAndCountAgree_data()
{
    QTest::addColumn<QVector<int>>("ports");
    QTest::addColumn<CalKind>("kind");
    QTest::addColumn<QString>("shape"); // S port/standard, T a-b, X a-b for the transmission through

    QTest::newRow("thru only 1-2") << QVector<int>{1, 2} << CalKind::ThruOnly
                                   << "S1/0 S1/1 S1/2 S2/0 S2/1 S2/2 T1-2";
    QTest::newRow("single port 3") << QVector<int>{3} << CalKind::SinglePort << "S3/0 S3/1 S3/2";
    // Ports keep the given order: 3 x 3 standards, then a through from each port to those listed
    // after it, 2-4, 2-1 and 4-1, 12 steps in all.
    QTest::newRow("full 2,4,1 in given order")
        << QVector<int>{2, 4, 1} << CalKind::Full
        << "S2/0 S2/1 S2/2 S4/0 S4/1 S4/2 S1/0 S1/1 S1/2 T2-4 T2-1 T4-1";
    QTest::newRow("enhanced from port 1") << QVector<int>{1} << CalKind::EnhancedResponse
                                          << "S1/0 S1/1 S1/2 X1-2";
    QTest::newRow("enhanced from port 3") << QVector<int>{3} << CalKind::EnhancedResponse
                                          << "S3/0 S3/1 S3/2 X3-1";
    // This kind still expects its transmission through without ports, while Full expects an empty
    // list.
    QTest::newRow("enhanced without ports") << QVector<int>{} << CalKind::EnhancedResponse << "X1-2";
    QTest::newRow("no ports") << QVector<int>{} << CalKind::Full << "";
}

void TestStepPlan::listAndCountAgree()
{
    QFETCH(QVector<int>, ports);
    QFETCH(CalKind, kind);
    QFETCH(QString, shape);

    const QVector<ItemStep> steps = itemSteps(ports, kind);
    QStringList seen;
    for (const ItemStep &s : steps) {
        switch (s.kind) {
        case ItemStep::Standard: seen << QStringLiteral("S%1/%2").arg(s.port).arg(s.standard); break;
        case ItemStep::Through: seen << QStringLiteral("T%1-%2").arg(s.port).arg(s.partner); break;
        case ItemStep::TransmissionThrough: seen << QStringLiteral("X%1-%2").arg(s.port).arg(s.partner); break;
        }
    }
    QCOMPARE(seen.join(QLatin1Char(' ')), shape);
    QCOMPARE(itemStepCount(ports.size(), int(kind)), steps.size());
    // For ports 2, 4, 1, k = 1 and s = 2 must find S4/2, which is entry 5 of the list.
    for (int k = 0; k < ports.size(); ++k)
        for (int s = 0; s < kPortStandards; ++s) {
            const ItemStep &at = steps.at(standardStep(k, s));
            QCOMPARE(at.port, ports.at(k));
            QCOMPARE(at.standard, s);
        }
    // Throughs need two ports; with fewer there is no such step to look up.
    if (ports.size() > 1)
        QCOMPARE(steps.at(firstThroughStep(ports.size())).kind, ItemStep::Through);
}

QTEST_APPLESS_MAIN(TestStepPlan)
#include "tst_stepplan.moc"
