// Stream-line parsing, table names and the discovery rule: pure functions.

#include "module/coefficients.h"
#include "module/serialcal.h"
#include "tests/support/childrun.h"

#include <QLocale>
#include <QtTest>

#include <cstdio>

// Test data columns store their values in QVariant, so a custom type has to be registered before
// addColumn() and QFETCH can use it.
Q_DECLARE_METATYPE(CoefLineKind)
Q_DECLARE_METATYPE(SerialPortRecord)

class TestCoefficients : public QObject
{
    Q_OBJECT

private slots:
    void parseLine_data();
    void parseLine();
    void parseIgnoresLocale();
    void table_data();
    void table();
    void hostileTableBoundedMemory_data();
    void hostileTableBoundedMemory();
    void decodeStopsAtNul();
    void tableNames_data();
    void tableNames();
    void discovery_data();
    void discovery();
    void extraPortsFromEnvironment_data();
    void extraPortsFromEnvironment();
};

void TestCoefficients::parseLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<CoefLineKind>("kind");
    QTest::addColumn<CoefRow>("row");

    // Filler for lines that yield no row; parseLine() does not compare it.
    const CoefRow none;
    // The line gives the frequency in GHz and the row holds Hz, so 0.001 becomes 1e6. The
    // remaining numbers pass through unscaled.
    QTest::newRow("blanks") << "0.001 0.5 -0.25" << CoefLineKind::Row << CoefRow{1e6, 0.5, -0.25};
    QTest::newRow("comma-blank") << "0.001, 0.5, -0.25" << CoefLineKind::Row << CoefRow{1e6, 0.5, -0.25};
    // A run of tabs, commas and blanks counts as one separator, so ",," does not produce an empty
    // field.
    QTest::newRow("tabs-and-commas-mixed") << "2\t,0.5,,\t 0.25" << CoefLineKind::Row << CoefRow{2e9, 0.5, 0.25};
    QTest::newRow("exponents") << "3e-3 1E-2 +2.5e+0" << CoefLineKind::Row << CoefRow{3e6, 0.01, 2.5};
    QTest::newRow("four-values") << "1 1 2 3 4 5 6 7 8" << CoefLineKind::Row << CoefRow{1e9, 1, 2, 3, 4, 5, 6, 7, 8};
    // Three values after the frequency make one complex pair and a half. The parser still accepts
    // the row; whether a row is complete is decided in CoefTableBuilder.
    QTest::newRow("uneven-length-kept") << "1 1 2 3" << CoefLineKind::Row << CoefRow{1e9, 1, 2, 3};
    QTest::newRow("two-numbers") << "0.001 0.5" << CoefLineKind::Dropped << none;
    QTest::newRow("word-among-numbers") << "0.001 0.5 x -0.25" << CoefLineKind::Dropped << none;
    QTest::newRow("nan-or-infinity-not-a-number") << "0.001 nan -inf" << CoefLineKind::Dropped << none;
    // A comma is a separator and not a decimal sign, so this line reads as the four numbers 0, 5,
    // 0 and 25.
    QTest::newRow("decimal-comma-splits") << "0,5 0,25" << CoefLineKind::Row << CoefRow{0, 5, 0, 25};
    QTest::newRow("request-echo") << ":COEFF:GET? FACTORY P1_OPEN" << CoefLineKind::Dropped << none;
    // Keywords are matched by case: "end" is treated as data that fails to parse, while "END"
    // finishes the table.
    QTest::newRow("lower-case-end") << "end" << CoefLineKind::Dropped << none;
    QTest::newRow("END") << "END" << CoefLineKind::End << none;
    QTest::newRow("ERROR") << "ERROR" << CoefLineKind::Error << none;
    QTest::newRow("ERROR-with-text") << "ERROR 5" << CoefLineKind::Dropped << none;
    QTest::newRow("empty") << "" << CoefLineKind::Header << none;
    // The first character decides here, so the numbers after it do not turn the line into a row.
    QTest::newRow("bang-comment") << "! 1 2 3" << CoefLineKind::Header << none;
    QTest::newRow("hash-option") << "# GHz S RI R 50" << CoefLineKind::Header << none;
    QTest::newRow("START") << "START FACTORY P1_OPEN" << CoefLineKind::Header << none;
    QTest::newRow("OPTION") << "OPTION 1 2 3" << CoefLineKind::Header << none;
    QTest::newRow("lower-case-start-is-data") << "start" << CoefLineKind::Dropped << none;
    // 1e300 fits in a double, but scaling to Hz gives 1e309, above the limit of about 1.8e308. The
    // next case, 1e299, scales to 1e308 and still fits.
    QTest::newRow("GHz-finite-Hz-infinite") << "1e300 0.5 0.25" << CoefLineKind::Dropped << none;
    QTest::newRow("largest-scalable-GHz") << "1e299 0 0" << CoefLineKind::Row << CoefRow{1e308, 0, 0};
    QTest::newRow("beyond-double-range") << "1 1e400 0" << CoefLineKind::Dropped << none;
}

void TestCoefficients::parseLine()
{
    QFETCH(QString, line);
    QFETCH(CoefLineKind, kind);
    QFETCH(CoefRow, row);

    // The frequency of -1 is a marker: if it survives, the parser did not write to the output for
    // a line that is not a row.
    CoefRow got{-1};
    QCOMPARE(parseCoefficientLine(line, &got), kind);
    if (kind == CoefLineKind::Row)
        QCOMPARE(got, row);
    else
        QCOMPARE(got, CoefRow{-1}); // untouched
}

void TestCoefficients::parseIgnoresLocale()
{
    // The default locale is global to the process. It is put back before the comparisons, because
    // a failing QCOMPARE returns at once and would leave German number rules, with their decimal
    // comma, to later tests.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    CoefRow row;
    const CoefLineKind kind = parseCoefficientLine(QStringLiteral("1.5 0.25 -0.125"), &row);
    QLocale::setDefault(saved);
    QCOMPARE(kind, CoefLineKind::Row);
    QCOMPARE(row, (CoefRow{1.5e9, 0.25, -0.125}));
}

Q_DECLARE_METATYPE(CoefTableBuilder::Step)

void TestCoefficients::table_data()
{
    // The "last" column is the step returned for the final line, and "rows" is how many rows
    // take() hands out afterwards.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<CoefTableBuilder::Step>("last");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("valuesNeeded");
    using Step = CoefTableBuilder::Step;

    QTest::newRow("ascending-rows-end") << QStringList{"START", "0.001 0 0", "0.002 0 0", "END"} << Step::End << 2 << "" << 1;
    QTest::newRow("error-keeps-rows") << QStringList{"1 0 0", "ERROR"} << Step::Error << 1 << "" << 1;
    // Dropped lines leave no trace in the order check: had 1e300 counted as a frequency, the
    // following 1 would be refused as descending.
    QTest::newRow("dropped-lines-not-counted")
        << QStringList{"1e300 0 0", "x", "1 0 0", "END"} << Step::End << 1 << "" << 1;
    QTest::newRow("zero-frequency-first") << QStringList{"0 0 0", "END"} << Step::End << 1 << "" << 1;
    // Frequencies must rise strictly, so a repeat is refused. The message counts rows and not
    // lines: the comment is skipped, which makes the fourth line row 3. A refusal also discards
    // the two good rows before it.
    QTest::newRow("equal-frequencies")
        << QStringList{"1 0 0", "2 0 0", "# comment", "2 0 0"} << Step::Refused << 0
        << "table refused: frequency of row 3 is not above the one before" << 1;
    QTest::newRow("descending") << QStringList{"2 0 0", "1 0 0"} << Step::Refused << 0
                                << "table refused: frequency of row 2 is not above the one before" << 1;
    // Zero is the lowest frequency accepted, as the case above shows; anything below it is refused
    // even in the first row.
    QTest::newRow("negative") << QStringList{"-0.5 0 0"} << Step::Refused << 0
                              << "table refused: frequency of row 1 is negative" << 1;
    // A through row carries T11, T21, T12 and T22; one that lacks any is no through row.
    QTest::newRow("through-rows-whole") << QStringList{"1 1 2 3 4 5 6 7 8", "2 1 2 3 4 5 6 7 8 9", "END"}
                                        << Step::End << 2 << "" << 4;
    QTest::newRow("through-row-with-t11-only")
        << QStringList{"1 1 2 3 4 5 6 7 8", "2 0.1 0.2"} << Step::Refused << 0
        << "table refused: row 2 carries 1 of the 4 complex values a row of this table needs" << 4;
    // Seven numbers after the frequency form three whole pairs and one left over, so the row
    // counts as 3 of 4.
    QTest::newRow("through-row-three-values") << QStringList{"1 1 2 3 4 5 6 7"} << Step::Refused << 0
        << "table refused: row 1 carries 3 of the 4 complex values a row of this table needs" << 4;
}

void TestCoefficients::table()
{
    QFETCH(QStringList, lines);
    QFETCH(CoefTableBuilder::Step, last);
    QFETCH(int, rows);
    QFETCH(QString, problem);
    QFETCH(int, valuesNeeded);
    CoefTableBuilder builder(valuesNeeded);
    // Starting at More lets the check inside the loop pass for the first line.
    CoefTableBuilder::Step step = CoefTableBuilder::Step::More;
    for (const QString &line : lines) {
        QCOMPARE(step, CoefTableBuilder::Step::More); // nothing follows an end
        step = builder.addLine(line);
    }
    QCOMPARE(step, last);
    QCOMPARE(builder.problem(), problem);
    QCOMPARE(builder.take().size(), rows);
}

void TestCoefficients::hostileTableBoundedMemory_data()
{
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<QByteArray>("outcome");
    // Both lines start with frequency 0, so the order rule stops the table at the second line,
    // before size matters.
    QTest::newRow("zero-lines") << false
        << QByteArray("refused at line 2: table refused: frequency of row 2 is not above the one before");
    QTest::newRow("ascending-long-rows") << true
        << QByteArray("refused at line 4195: table too large: more than 4194304 values");
}

void TestCoefficients::hostileTableBoundedMemory()
{
    // 200000 lines of a thousand numbers would hold 1.6 GB of rows without the bounds.
    QFETCH(bool, ascending);
    QFETCH(QByteArray, outcome);
    // Running the parse in a child process gives a peak memory figure that earlier tests in this
    // process have not raised.
    const ChildRun run = runInChild([ascending] {
        const QString zeros = QStringLiteral(" 0").repeated(999);
        CoefTableBuilder builder;
        for (int n = 1; n <= 200000; ++n) {
            const QString line = (ascending ? QString::number(n) : QStringLiteral("0")) + zeros;
            if (builder.addLine(line) != CoefTableBuilder::Step::More) {
                std::printf("refused at line %d: %s", n, qPrintable(builder.problem()));
                // The result tells the outcomes apart: 0 for a refusal that leaves no rows, 1 for
                // a refusal that still hands out rows, 2 further down when all lines were
                // accepted.
                return builder.take().isEmpty() ? 0 : 1;
            }
        }
        return 2;
    }, 120000);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, outcome);
    // The test process itself plus at most one table at its bound (32 MiB of values).
    QVERIFY2(run.peakRssKiB < 256 * 1024, qPrintable(QString::number(run.peakRssKiB)));
}

void TestCoefficients::decodeStopsAtNul()
{
    // The explicit length of 11 keeps the bytes after the NUL in the array; without it the
    // constructor would stop at the NUL and the test would prove nothing. The leading blank is
    // expected to go as well.
    QCOMPARE(decodeModuleLine(QByteArray(" 1 2 3\0 9 9", 11)), QStringLiteral("1 2 3"));
    // The input is a single byte 0xB5, while the expected text spells the same character as two
    // UTF-8 bytes. Trailing blank and CR are removed.
    QCOMPARE(decodeModuleLine(QByteArray("\xb5V \r")), QString::fromUtf8("\xc2\xb5V")); // Latin-1 micro sign
}

void TestCoefficients::tableNames_data()
{
    QTest::addColumn<QString>("standard");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("name");

    QTest::newRow("short") << "SHORT" << 2 << 0 << "P2_SHORT";
    QTest::newRow("load") << "LOAD" << 3 << 0 << "P3_LOAD";
    // Only a through name carries the second port, written directly after the first: 3 and 4 give
    // P34.
    QTest::newRow("through") << "THROUGH" << 3 << 4 << "P34_THROUGH";
    // The match on THROUGH depends on case: in lower case the second port is left out and the word
    // is kept as given.
    QTest::newRow("through-lower-case") << "through" << 1 << 2 << "P1_through";
}

void TestCoefficients::tableNames()
{
    QFETCH(QString, standard);
    QFETCH(int, port);
    QFETCH(int, second);
    QFETCH(QString, name);
    QCOMPARE(SerialCal::coefficientName(standard, port, second), name);
}

void TestCoefficients::discovery_data()
{
    QTest::addColumn<QVector<SerialPortRecord>>("ports");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("found");

    // The flags are set apart from the numbers, so a record can hold the right id and still be
    // marked as not having one.
    auto rec = [](const char *name, bool hasVid, quint16 vid, bool hasPid, quint16 pid) {
        SerialPortRecord r;
        r.portName = QString::fromLatin1(name);
        r.systemLocation = QStringLiteral("/dev/") + r.portName;
        r.hasVid = hasVid;
        r.vid = vid;
        r.hasPid = hasPid;
        r.pid = pid;
        return r;
    };
    // Only ttyACM1 and ttyACM0 qualify. ttyACM2 differs in product id, ttyUSB0 in vendor id, and
    // ttyACM3 and ttyACM4 hold matching numbers with one flag off. ttyACM1 comes first in the
    // input so that the result shows the sorting.
    const QVector<SerialPortRecord> mixed{
        rec("ttyACM1", true, 0x1209, true, 0x4122), rec("ttyS0", false, 0, false, 0),
        rec("ttyACM0", true, 0x1209, true, 0x4122), rec("ttyACM2", true, 0x1209, true, 0x4123),
        rec("ttyUSB0", true, 0x0403, true, 0x4122), rec("ttyACM3", false, 0x1209, true, 0x4122),
        rec("ttyACM4", true, 0x1209, false, 0x4122),
    };
    QTest::newRow("both-ids-must-match-sorted") << mixed << QStringList() << QStringList{"ttyACM0", "ttyACM1"};
    // Upper-case letters have lower character codes, so COM4 comes before com3 despite the digits.
    QTest::newRow("case-sensitive-order")
        << QVector<SerialPortRecord>{rec("com3", true, 0x1209, true, 0x4122), rec("COM4", true, 0x1209, true, 0x4122)}
        << QStringList() << QStringList{"COM4", "com3"};
    // Extra ports need no ids to be listed. ttyACM1 is both discovered and given as extra, yet
    // appears once, and the merged list is sorted as a whole.
    QTest::newRow("extra-ports-merged") << mixed << QStringList{"/dev/pts/7", "ttyACM1"}
                                        << QStringList{"/dev/pts/7", "ttyACM0", "ttyACM1"};
    QTest::newRow("nothing") << QVector<SerialPortRecord>{rec("ttyS0", false, 0, false, 0)} << QStringList()
                             << QStringList();
}

void TestCoefficients::discovery()
{
    QFETCH(QVector<SerialPortRecord>, ports);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, found);
    QCOMPARE(SerialCal::modulePorts(ports, extra), found);
}

void TestCoefficients::extraPortsFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("ports");

    // A null array stands for an unset variable and an empty one for a variable set to nothing;
    // the test function tells them apart with isNull().
    QTest::newRow("unset") << QByteArray() << QStringList();
    QTest::newRow("empty") << QByteArray("") << QStringList();
    QTest::newRow("one") << QByteArray("/dev/pts/3") << QStringList{"/dev/pts/3"};
    // Commas and semicolons both separate, blanks around a name are trimmed and the empty entry
    // between two commas is dropped. The order stays as written.
    QTest::newRow("comma-semicolon-blanks") << QByteArray(" COM7 ; /dev/ttyUSB1,,COM2 ")
                                            << QStringList{"COM7", "/dev/ttyUSB1", "COM2"};
}

void TestCoefficients::extraPortsFromEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, ports);

    // An empty value alone would not show whether the variable existed, so that is remembered
    // separately for the restore.
    const QByteArray saved = qgetenv(SerialCal::kExtraPortsVariable);
    const bool wasSet = qEnvironmentVariableIsSet(SerialCal::kExtraPortsVariable);
    if (value.isNull())
        qunsetenv(SerialCal::kExtraPortsVariable);
    else
        qputenv(SerialCal::kExtraPortsVariable, value);
    // Both calls run while the test value is in place, and the checks wait until the old one is
    // back, since a failing check leaves the function early.
    const QStringList got = SerialCal::extraPorts();
    const QStringList listed = SerialCal::findPorts();
    if (wasSet)
        qputenv(SerialCal::kExtraPortsVariable, saved);
    else
        qunsetenv(SerialCal::kExtraPortsVariable);

    // The parsed list must match exactly, but findPorts() is only checked for containing these
    // names, as it may also list ports of the machine running the test.
    QCOMPARE(got, ports);
    for (const QString &p : ports)
        QVERIFY2(listed.contains(p), qPrintable(p));
}

// Builds a main() around QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestCoefficients)
#include "tst_coefficients.moc"
