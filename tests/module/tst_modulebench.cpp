// SerialCal against the bench's module on its pseudo-terminal (in process, so the
// module model can be inspected and compared with what arrives).

#include "module/serialcal.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"

#include <QLoggingCategory>
#include <QtTest>

#include <memory>

namespace {

using sim::PortPresentation;

// Linear interpolation of value k of a downloaded table, the way the program's engine does it.
std::complex<double> interpolate(const CoefTable &t, int k, double hz)
{
    // Column 0 of a row is the frequency, so complex value k sits in columns 2k+1 and 2k+2: k = 3
    // reads columns 7 and 8. A row too short for that gives 0+0j instead of an out-of-range read.
    auto v = [&](int i) {
        const CoefRow &r = t.at(i);
        return r.size() > 2 * k + 2 ? std::complex<double>(r[2 * k + 1], r[2 * k + 2]) : std::complex<double>();
    };
    const int n = t.size();
    // Beyond either end the end row is held, nothing is extrapolated. A one-row table returns here
    // too, so the search below starts with at least two rows. The table must not be empty: first()
    // needs a row.
    if (n == 1 || hz <= t.first().at(0))
        return v(0);
    if (hz >= t.last().at(0))
        return v(n - 1);
    // Bisection keeping frequency(lo) <= hz < frequency(hi), which the two returns above
    // establish. Rows at 1 to 5 and hz = 2.5: mid 2 (3 > 2.5) becomes hi, mid 1 (2 <= 2.5) becomes
    // lo, and rows 1 and 2 remain with u = 0.5.
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (t.at(mid).at(0) <= hz ? lo : hi) = mid;
    }
    const double f0 = t.at(lo).at(0), f1 = t.at(hi).at(0);
    // u runs from 0 at the lower row to just under 1 at the upper one; the test for equal
    // frequencies keeps the division defined.
    const double u = f1 == f0 ? 0.0 : (hz - f0) / (f1 - f0);
    const std::complex<double> a = v(lo), b = v(hi);
    // Real and imaginary parts are interpolated separately, not magnitude and phase. Halfway
    // between 1 and j this gives 0.5+0.5j, whose magnitude is 0.707 and not 1, so the model's own
    // interpolation has to work the same way to compare equal.
    return {a.real() + (b.real() - a.real()) * u, a.imag() + (b.imag() - a.imag()) * u};
}

} // namespace

// init() builds a new model, server and SerialCal for every test and every data row, and cleanup()
// takes them down again, so a fault, port state or stop check set in one test does not reach the
// next.
class TestModuleBench : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::ModuleModel> model;
    // Acts on *model: what cal switches over the pseudo-terminal shows in model->presented(), and
    // a fault applied to the model shows in what cal reads. It has to go before the model does.
    std::unique_ptr<sim::ModuleServer> server;
    std::unique_ptr<SerialCal> cal;
    // Texts of cal's error signals in the order they came. Tests compare the whole list, so one
    // message too many fails as surely as a missing one.
    QStringList errors;

    // A refused, stopped or broken download comes back as an empty table; cal->downloadProblem()
    // then holds the reason.
    CoefTable download(const char *table)
    {
        return cal->readCoefficients(QStringLiteral("FACTORY"), QString::fromLatin1(table));
    }

private slots:
    // Filter rules hold for the whole process, so setting them once before the first test covers
    // each SerialCal made later.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("quellix.module.warning=false")); }

    void init()
    {
        // The test object lives through all tests, so the list would otherwise still hold the
        // messages of the test before.
        errors.clear();
        // The fixed seed gives the same tables in each run.
        model = std::make_unique<sim::ModuleModel>(7);
        server = std::make_unique<sim::ModuleServer>(*model);
        std::string err;
        // The slave path is needed by open() below, so the server has to be up first. A failure
        // here ends init(), and QtTest then does not run the test function.
        QVERIFY2(server->startPty(&err), err.c_str());
        cal = std::make_unique<SerialCal>();
        // A fiftieth of the module's waits and a tenth of its time-outs: the bench answers at once,
        // and a silence waited out proves nothing more at its real length.
        cal->setTimeouts(ModuleTimeouts().scaled(0.02, 0.1));
        // Connected before open(), so a message from a failing open is collected as well.
        connect(cal.get(), &SerialCal::error, this, [this](const QString &m) { errors << m; });
        QVERIFY(cal->open(QString::fromStdString(server->slavePath())));
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the client lets go of the port while the
        // server still stands, and the server goes before the model it works on.
        cal.reset();
        server.reset();
        model.reset();
    }

    void dialogue()
    {
        QCOMPARE(cal->identify(), QString::fromStdString(model->identity()));
        model->setTemperature(28.25);
        QCOMPARE(cal->temperature(), 28.25);
        QVERIFY(cal->isTemperatureStable());

        // Only port 2 is commanded, yet a THROUGH joins two ports: port 3 reads back as THROUGH 2
        // and the model presents port 2 as its partner. The list runs from port 1 to port 4, so
        // the untouched port 4 ends it with NONE.
        cal->setPort(2, QStringLiteral("THROUGH"), 3);
        cal->setPort(1, QStringLiteral("SHORT"));
        const QStringList states = cal->portStates();
        QCOMPARE(states, (QStringList{"SHORT", "THROUGH 3", "THROUGH 2", "NONE"}));
        QCOMPARE(model->presented(3).kind, PortPresentation::Through);
        QCOMPARE(model->presented(3).partner, 2);

        cal->releaseAll();
        QCOMPARE(cal->portStates(), (QStringList{"NONE", "NONE", "NONE", "NONE"}));
        // The list names the pair twice, port 2 with 3 and port 3 with 2. Reading the states back
        // shows that the second command leaves the pair made by the first as it was.
        cal->setPortStates(states); // what the run does at its end
        QCOMPARE(cal->portStates(), states);
        QCOMPARE(model->presented(1).kind, PortPresentation::Short);
        QVERIFY(errors.isEmpty());
    }

    // The bench's standards are exactly what its tables say, so the program can
    // recover the bench's error terms to rounding.
    void tablesMatchTheModel_data()
    {
        // Table, port and kind of a row must describe the same standard, since the test asks the
        // model for (port, kind) and the serial line for the table. The kind travels as int and is
        // cast back, so the enum needs no metatype.
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("kind");
        QTest::newRow("open-1") << "P1_OPEN" << 1 << int(PortPresentation::Open);
        QTest::newRow("short-4") << "P4_SHORT" << 4 << int(PortPresentation::Short);
        QTest::newRow("load-2") << "P2_LOAD" << 2 << int(PortPresentation::Load);
    }

    void tablesMatchTheModel()
    {
        QFETCH(QString, table);
        QFETCH(int, port);
        QFETCH(int, kind);

        const CoefTable t = cal->readCoefficients(QStringLiteral("FACTORY"), table);
        QCOMPARE(t.size(), sim::ModuleModel::kRows);
        QVERIFY(errors.isEmpty());
        // CoefTable holds Hz, so the first and last rows are 300 kHz and 9 GHz.
        QCOMPARE(t.first().at(0), 300e3);
        QCOMPARE(t.last().at(0), 9e9);
        const auto k = PortPresentation::Kind(kind);
        double minMag = 1e9, maxMag = 0;
        for (int i = 0; i < t.size(); ++i) {
            const CoefRow &r = t.at(i);
            // A one-port row is a frequency, a real and an imaginary part.
            QCOMPARE(r.size(), 3);
            if (i > 0)
                QVERIFY(r.at(0) > t.at(i - 1).at(0));
            QCOMPARE(model->gamma(port, k, r.at(0)), std::complex<double>(r.at(1), r.at(2)));
            if (i + 1 < t.size()) {
                // An off-centre point tells the two neighbours apart: at 0.5 exchanged weights
                // would give the same value, at 0.37 they do not. The last row has no upper
                // neighbour and is left out.
                const double mid = r.at(0) + (t.at(i + 1).at(0) - r.at(0)) * 0.37;
                QCOMPARE(model->gamma(port, k, mid), interpolate(t, 0, mid));
            }
            minMag = std::min(minMag, std::abs(std::complex<double>(r.at(1), r.at(2))));
            maxMag = std::max(maxMag, std::abs(std::complex<double>(r.at(1), r.at(2))));
        }
        // A load reflects little but not nothing over the whole table; an open or short reflects
        // nearly all and, being passive, never more than 1.
        if (k == PortPresentation::Load) {
            QVERIFY2(minMag >= 0.005 && maxMag <= 0.035, qPrintable(QString::number(maxMag)));
        } else {
            QVERIFY2(minMag > 0.9 && maxMag <= 1.0, qPrintable(QString::number(minMag)));
        }
    }

    void throughMatchesTheModel()
    {
        const CoefTable t = download("P34_THROUGH");
        QCOMPARE(t.size(), sim::ModuleModel::kRows);
        // Each seventh row is a sample over the whole span, taken halfway to its upper neighbour,
        // which the loop condition makes sure exists.
        for (int i = 0; i + 1 < t.size(); i += 7) {
            const double f = (t.at(i).at(0) + t.at(i + 1).at(0)) / 2;
            const std::array<std::complex<double>, 4> fwd = model->through(3, 4, f);
            const std::array<std::complex<double>, 4> rev = model->through(4, 3, f);
            for (int k = 0; k < 4; ++k) {
                QCOMPARE(fwd[k], interpolate(t, k, f));
                // Asking for the pair from its other end swaps the ports: the two reflections
                // trade places (0 and 3) and so do the two transmissions (1 and 2), which is the
                // same list read backwards.
                QCOMPARE(rev[3 - k], fwd[k]);
            }
            QVERIFY(std::abs(fwd[1]) < 1.0 && std::abs(fwd[1]) > 0.5); // lossy, not lossless
            QVERIFY(std::abs(fwd[0]) < 0.1);
        }
    }

    void faults_data()
    {
        // A fault is written "name=value" or just "name", and empty means none. The check picks a
        // branch in faults(), the result is that branch's answer as text, and messages is the
        // complete list of errors expected.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("messages");

        const QString timeout = QStringLiteral("Quellix serial read timeout");
        QTest::newRow("echo") << "echo" << "portState1" << "NONE" << QStringList();
        QTest::newRow("echo-through-stream") << "echo=on" << "rowsP1_OPEN" << "1202" << QStringList();
        // The fault's value matches the start of a command, so :TEMP hits :TEMPerature?. The
        // reading then fails with -1; the next row shows that the same fault leaves :PORT? alone.
        QTest::newRow("error-on-temperature") << "error=:TEMP" << "temperature" << "-1"
                                              << QStringList{"Quellix returned ERROR for :TEMPerature?"};
        QTest::newRow("error-spares-other-commands") << "error=:TEMP" << "portState1" << "NONE" << QStringList();
        QTest::newRow("error-on-table") << "module-error=:COEFF" << "rowsP1_OPEN" << "0"
                                        << QStringList{"Quellix ERROR reading P1_OPEN"};
        // No fault is needed here: the module itself refuses a table for port 9.
        QTest::newRow("unknown-table") << "" << "rowsP9_OPEN" << "0" << QStringList{"Quellix ERROR reading P9_OPEN"};
        QTest::newRow("silent-port-query") << "silent=:PORT?" << "portState1" << "" << QStringList{timeout};
        QTest::newRow("warming") << "warming=600" << "stable" << "false" << QStringList();
        // The module acknowledges the switch and reports OPEN while the model still presents
        // nothing, so the two halves of the result differ on purpose.
        QTest::newRow("stuck-port-reports-but-does-not-switch") << "stuck=1" << "stuck1" << "OPEN/NONE" << QStringList();
    }

    void faults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, check);
        QFETCH(QString, result);
        QFETCH(QStringList, messages);

        if (!fault.isEmpty()) {
            // "error=:TEMP" splits at index 5 into "error" and ":TEMP". Without an equals sign the
            // index is -1, for which left() returns the whole string, and the value is passed as
            // empty.
            const int eq = fault.indexOf(QLatin1Char('='));
            std::string err;
            QVERIFY2(model->applyFault(fault.left(eq).toStdString(), eq < 0 ? "" : fault.mid(eq + 1).toStdString(), &err),
                     err.c_str());
        }
        QString got;
        // "rowsP1_OPEN" loses its first four characters and downloads P1_OPEN. A name no branch
        // knows leaves got empty, so a new check needs a branch here.
        if (check == QLatin1String("portState1"))
            got = cal->portState(1);
        else if (check.startsWith(QLatin1String("rows")))
            got = QString::number(cal->readCoefficients(QStringLiteral("FACTORY"), check.mid(4)).size());
        else if (check == QLatin1String("temperature"))
            got = QString::number(cal->temperature());
        else if (check == QLatin1String("stable"))
            got = cal->isTemperatureStable() ? QStringLiteral("true") : QStringLiteral("false");
        else if (check == QLatin1String("stuck1")) {
            cal->setPort(1, QStringLiteral("OPEN"));
            got = cal->portState(1) + QLatin1Char('/')
                + QLatin1String(model->presented(1).kind == PortPresentation::None ? "NONE" : "moved");
        }
        QCOMPARE(got, result);
        QCOMPARE(errors, messages);
        // While the module warms up its reading is below the model's set temperature, or equal to
        // it within rounding. Asking for more than 0 also rules out the -1 of a failed reading.
        if (check == QLatin1String("stable"))
            QVERIFY(cal->temperature() < model->temperature() + 1e-9 && cal->temperature() > 0);
    }

    void silenceMidStream()
    {
        // A stream that stops is no table; the port is reopened and goes on. A second of silence
        // ends it here: waited out longer, it proves nothing more.
        ModuleTimeouts t = cal->timeouts();
        // The expected message divides this by 1000 as an integer, so it has to be whole seconds:
        // 1000 ms reads as "nothing for 1 s".
        t.streamLineTimeoutMs = 1000;
        cal->setTimeouts(t);
        QVERIFY(model->applyFault("silent-at", "1/100"));
        QVERIFY(download("P2_SHORT").isEmpty());
        QCOMPARE(cal->downloadProblem(), QStringLiteral("the stream stopped after 100 rows without END (nothing for %1 s)")
                                             .arg(cal->timeouts().streamLineTimeoutMs / 1000));
        // Two signals for one event: first the line read that timed out, then the download that
        // failed because of it, which names the table.
        QCOMPARE(errors, (QStringList{"Quellix serial read timeout", "P2_SHORT: stream timeout"}));
        errors.clear();
        // Nothing is reopened by the test; the second download has to recover the connection by
        // itself and deliver the whole table.
        QCOMPARE(download("P2_SHORT").size(), sim::ModuleModel::kRows);
        QVERIFY(errors.isEmpty());
    }

    // A damaged table is refused by name and the rest of its stream never reaches the next command.
    void mangledTableRefused_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("problem");
        QTest::newRow("unordered") << "P1_LOAD/unordered" << "P1_LOAD"
                                   << "table refused: frequency of row 603 is not above the one before";
        // A full THROUGH row has nine numbers, a frequency and four complex values. Here just one
        // complex value is left, so the very first row refuses the table.
        QTest::newRow("through-t11-only") << "P12_THROUGH/one-value" << "P12_THROUGH"
                                          << "table refused: row 1 carries 1 of the 4 complex values a row of this table needs";
    }

    void mangledTableRefused()
    {
        QFETCH(QString, fault);
        QFETCH(QString, table);
        QFETCH(QString, problem);
        QVERIFY(model->applyFault("mangle-table", fault.toStdString()));
        QVERIFY(model->applyFault("baud", "460800")); // the stream is still coming when the table is refused
        QVERIFY(cal->readCoefficients(QStringLiteral("FACTORY"), table).isEmpty());
        QVERIFY(model->applyFault("baud", "0")); // its rest comes at once, for the next command to pass over
        QCOMPARE(errors, QStringList{table + ": " + problem});
        // A leftover row taken as a reply would fail one of these three: the switch needs its own
        // answer, the query its state, and the download a full table. The single error is still
        // the refusal.
        QVERIFY(cal->setPort(1, QStringLiteral("LOAD")));
        QCOMPARE(cal->portState(1), QStringLiteral("LOAD"));
        QCOMPARE(download("P1_OPEN").size(), sim::ModuleModel::kRows);
        QCOMPARE(errors.size(), 1);
    }

    // The module unplugged in a table or at a switching command: said once, by name, and
    // nothing after it waits. A download a run can stop (a stop check set) sees the hang-up at
    // once too, not after the stream's time-out.
    void unplugged_data()
    {
        // With a slash the unplugging falls into a download, without one it hits the switch;
        // unplugged() uses the slash to choose what it expects.
        QTest::addColumn<QString>("at");
        QTest::addColumn<bool>("stoppable");
        QTest::newRow("in-a-table") << "2/300" << false;
        QTest::newRow("in-a-stoppable-table") << "2/300" << true;
        QTest::newRow("at-a-switch") << "1" << false;
    }

    void unplugged()
    {
        QFETCH(QString, at);
        QFETCH(bool, stoppable);
        // The check never asks for a stop. Its presence alone matters, because a stoppable
        // download waits in short polls and must still notice the hang-up.
        if (stoppable)
            cal->setStopCheck([] { return false; });
        QVERIFY(model->applyFault("unplug-at", at.toStdString()));
        // One line for both cases: the switch has to succeed when the unplugging comes later in
        // the table, and to fail when it comes at the switch.
        QVERIFY(cal->setPort(1, QStringLiteral("OPEN")) == at.contains('/'));
        if (at.contains('/')) {
            QElapsedTimer downloading;
            downloading.start();
            QVERIFY(download("P1_OPEN").isEmpty());
            const qint64 ms = downloading.elapsed();
            // Half the stream's time-out is the limit, so a hang-up noticed only when the time-out
            // runs out fails here.
            QVERIFY2(ms < cal->timeouts().streamLineTimeoutMs / 2, qPrintable(QString::number(ms)));
            QVERIFY2(cal->downloadProblem().startsWith(QLatin1String("the Quellix disconnected after ")),
                     qPrintable(cal->downloadProblem()));
        }
        QVERIFY(cal->isDisconnected());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith("Quellix on " + QString::fromStdString(server->slavePath()) + " disconnected"),
                 qPrintable(errors.first()));
        QElapsedTimer clock;
        clock.start();
        // With the port gone, four switches and a download together must fail within a second, and
        // without a second message.
        QVERIFY(!cal->setPortStates({"NONE", "NONE", "NONE", "NONE"}));
        QVERIFY(download("P1_OPEN").isEmpty());
        QCOMPARE(cal->downloadProblem(), QStringLiteral("the Quellix is disconnected"));
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(errors.size(), 1);
    }

    void pacedStreamTakesTheLineTime()
    {
        const int baud = 921600;
        QVERIFY(model->applyFault("baud", std::to_string(baud)));
        QElapsedTimer clock;
        clock.start();
        const CoefTable t = download("P1_LOAD");
        const double seconds = clock.elapsed() / 1000.0;
        QCOMPARE(t.size(), sim::ModuleModel::kRows);
        // Lower bound only: 1202 rows of ~60 bytes cannot arrive faster than the line rate.
        const double lineSeconds = t.size() * 50 * 10.0 / baud;
        QVERIFY2(seconds >= lineSeconds, qPrintable(QString::number(seconds)));
    }

    // A stop abandons a download at once, whether the module streams or has gone silent, and
    // what it still sends of the table is not taken as the reply to the next command.
    void stopAbandonsTheStream_data()
    {
        // With -1 the stream is not silenced. 50 lies above the 40 rows the stop check asks for,
        // so the check can still come true after the stream has gone quiet.
        QTest::addColumn<int>("silenceAfter");
        QTest::newRow("streaming") << -1;
        QTest::newRow("silent mid-stream") << 50;
    }

    void stopAbandonsTheStream()
    {
        QFETCH(int, silenceAfter);
        QVERIFY(model->applyFault("baud", "460800")); // a one-port table takes about 1.3 s
        QVERIFY(model->applyFault("silence-after", std::to_string(silenceAfter)));
        // Set on the model directly, with no serial command, so that LOAD from port 3 further down
        // can only be a fresh answer.
        QVERIFY(model->setState(3, PortPresentation{PortPresentation::Load, 0}));
        QElapsedTimer clock;
        clock.start();
        int rows = 0;
        // Both conditions must hold. At 460800 baud, 200 ms carry about 9200 bytes or some 150
        // rows: far from the table's end, yet well past row 50, so the silent case is stopped in
        // its silence.
        cal->setStopCheck([&] { return rows >= 40 && clock.elapsed() >= 200; });
        bool complete = true;
        const CoefTable t = cal->readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_LOAD"),
                                                  [&rows](int n) { rows = n; }, &complete);
        const qint64 stoppedMs = clock.elapsed();
        QVERIFY(!complete);
        QVERIFY2(rows >= 40 && rows < sim::ModuleModel::kRows, qPrintable(QString::number(rows)));
        QVERIFY(t.isEmpty()); // a stopped stream is no table
        QCOMPARE(cal->downloadProblem(), QStringLiteral("the download was stopped"));
        // 200 ms until the check turns true, two polls to notice it, and 300 ms of slack for a
        // busy machine.
        QVERIFY2(stoppedMs < 200 + 2 * SerialCal::kStopPollMs + 300, qPrintable(QString::number(stoppedMs)));
        QVERIFY(model->applyFault("baud", "0")); // what is left of the table comes at once
        // The old check would go on answering true, and it refers to local variables that end with
        // this function while cal lives on until cleanup().
        cal->setStopCheck(SerialCal::StopCheck());
        QCOMPARE(cal->portState(3), QStringLiteral("LOAD"));
        QCOMPARE(cal->identify(), QString::fromStdString(model->identity()));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }

    void controlChannelLines()
    {
        std::vector<std::string> reply;
        QVERIFY(model->control("FAULT module-echo=on", &reply));
        QVERIFY(model->faults().echo);
        QVERIFY(model->control("SET 1 THROUGH 4", &reply));
        QVERIFY(model->control("STATE?", &reply));
        // Replies are appended, not replaced: FAULT and SET add nothing when they succeed, and
        // STATE? adds its two lines, reported state first and presented state second.
        QCOMPARE(reply.size(), std::size_t(2));
        // rfind() with position 0 tests for a prefix, so the temperature that follows is left
        // open.
        QVERIFY2(reply[0].rfind("1:THROUGH 4 2:NONE 3:NONE 4:THROUGH 1 temp=", 0) == 0, reply[0].c_str());
        QCOMPARE(QString::fromStdString(reply[1]), QStringLiteral("presented 1:THROUGH 4 2:NONE 3:NONE 4:THROUGH 1"));
        cal->portState(4);
        reply.clear();
        QVERIFY(model->control("LOG?", &reply));
        // The log holds what came over the serial line; the control lines above are not in it, and
        // opening the port sent nothing.
        QCOMPARE(reply, std::vector<std::string>{":PORT? 4"});
        QVERIFY(model->control("RESET", &reply));
        QVERIFY(!model->faults().echo);
        QCOMPARE(model->presented(1).kind, PortPresentation::None);
        reply.clear();
        // Refused in turn: a port beyond 4, an unknown fault, a port beyond 4 again, and a THROUGH
        // from a port to itself. Each leaves one line of explanation, hence four.
        QVERIFY(!model->control("FAULT stuck=9", &reply));
        QVERIFY(!model->control("FAULT nosuch", &reply));
        QVERIFY(!model->control("SET 5 OPEN", &reply));
        QVERIFY(!model->control("SET 1 THROUGH 1", &reply));
        QCOMPARE(reply.size(), std::size_t(4));
    }
};

QTEST_GUILESS_MAIN(TestModuleBench)
#include "tst_modulebench.moc"
