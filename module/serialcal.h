#pragma once

#include "module/coefficienttable.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QSerialPort;

// Port state names the module understands.
namespace ModuleStandard {
constexpr const char kOpen[] = "OPEN";
constexpr const char kShort[] = "SHORT";
constexpr const char kLoad[] = "LOAD";
constexpr const char kThrough[] = "THROUGH";
constexpr const char kNone[] = "NONE";
} // namespace ModuleStandard

// One serial port as the system enumerates it. A plain record, so the discovery
// filter can be fed made-up ports (QSerialPortInfo cannot carry invented ids).
struct SerialPortRecord
{
    QString portName;       // what open() takes
    QString systemLocation; // e.g. /dev/ttyACM0
    bool hasVid = false;
    quint16 vid = 0;
    bool hasPid = false;
    quint16 pid = 0;
    QString description;
    QString serial;
};

// `ms` times `factor`, rounded; never 0 where `ms` was not.
int scaledMs(int ms, double factor);

// The waits and time-outs of the module dialogue, in ms. The defaults are the module's own: its
// settling after the port opens, a command's answer, a switch, one line of a table stream.
// Tests in this process may shorten them; the program runs them as they are.
struct ModuleTimeouts
{
    int openSettleMs = 200;          // after the port opens, before the first command
    int commandTimeoutMs = 4000;     // identify, port states, temperature
    int switchTimeoutMs = 8000;      // a switch and its confirmation together
    int identifyRetryPauseMs = 500;  // before *IDN? is asked a second time
    int requestWriteTimeoutMs = 5000; // a table request handed to the port
    int streamLineTimeoutMs = 30000; // silence within a table stream that ends it
    // The two waits times `waits`, the time-outs times `timeouts`; at least 1 ms where not 0.
    ModuleTimeouts scaled(double waits, double timeouts) const;
};

// The calibration module on its serial port: line dialogue, module commands and
// factory table download. Blocking, used on the thread that made it; failures are
// reported through error() and a neutral result.
class SerialCal : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 kVendorId = 0x1209;
    static constexpr quint16 kProductId = 0x4122;
    static constexpr int kPortCount = 4;

    // Environment variable naming extra module ports for setups whose USB ids
    // are hidden (adapters, serial servers, the bench's pseudo-terminal):
    // names separated by ',' or ';'. Unset or empty: discovery by USB ids only.
    static constexpr const char kExtraPortsVariable[] = "QUELLIX_EXTRA_PORTS";

    explicit SerialCal(QObject *parent = nullptr);
    ~SerialCal() override;

    // Module ports of this system, sorted (case-sensitive).
    static QStringList findPorts();
    // The discovery rule on given records: USB 1209:4122 only, plus `extra`,
    // duplicates removed, sorted.
    static QStringList modulePorts(const QVector<SerialPortRecord> &ports,
                                   const QStringList &extra = QStringList());
    static QVector<SerialPortRecord> systemPorts();
    // The ports named by QUELLIX_EXTRA_PORTS (empty when unset).
    static QStringList extraPorts();

    bool open(const QString &portName);
    // What an operator can do about a port that did not open for want of permission: on Linux,
    // join the group that owns the device. Empty when permission is not what stands in the way.
    static QString openRemedy(const QString &portName);
    static QString groupRemedy(const QString &device, const QString &group);
    void close();
    bool isOpen() const;
    // The module went away while the port was open (unplugged, or its device node removed):
    // said once through error(), and every later exchange gives its neutral result at once.
    bool isDisconnected() const { return lost; }

    // A module line is a few hundred bytes at most; a module that never sends a line feed
    // must not grow the buffer without bound. A longer line is dropped whole: nothing of
    // it is parsed, and one message says so.
    static constexpr int kMaxLineBytes = 1 << 20;

    // One line, white space trimmed; null on time-out. The time-out bounds each
    // wait for more bytes, not the whole line. A line over kMaxLineBytes reads as an
    // empty line for every kMaxLineBytes of it, so a caller's line count still ends
    // an endless one.
    QByteArray readLine(int timeoutMs);
    // One command/reply exchange; empty on any failure. Lines of a table stream are never an
    // answer: they are passed over within the time-out.
    QString command(const QString &text, int timeoutMs);

    // The module's own by default.
    void setTimeouts(const ModuleTimeouts &timeouts) { limits = timeouts; }
    const ModuleTimeouts &timeouts() const { return limits; }

    QString identify();
    // True when the module confirmed the switch: it answered OK, or, to an answer of another
    // form, it reports the port in the new state within the switching time-out.
    bool setPort(int port, const QString &standard, int partner = 0);
    void releaseAll();
    QString portState(int port);
    QStringList portStates();
    // Writes back states as read by portStates() (index 0 = port 1); empty
    // entries leave their port untouched.
    // True when the module confirmed every switch (as setPort).
    bool setPortStates(const QStringList &states);
    // Degrees Celsius, -1 when the module gives no number.
    double temperature();
    bool isTemperatureStable();

    // "P1_OPEN", "P12_THROUGH".
    static QString coefficientName(const QString &standard, int port, int secondPort = 0);
    // A table is whole or empty: only a stream the module ends with END gives rows. A stream
    // that stops, ends with ERROR, runs past the line limit, breaks a rule of the table or
    // loses the port gives an empty table; downloadProblem() says why, and the module is
    // brought back in step (the rest of the stream read to its END, or the port reopened).
    CoefTable readCoefficients(const QString &setName, const QString &tableName);
    // Called with the number of rows so far after every row of a download.
    using RowProgress = std::function<void(int rows)>;
    // The same download; `complete` tells whether the module ended the stream with END.
    CoefTable readCoefficients(const QString &setName, const QString &tableName,
                               const RowProgress &progress, bool *complete);
    // Why the last download gave no table, without the table's name; empty after a whole one.
    QString downloadProblem() const { return problem; }

    // Asked between the lines of a download (and while the module is silent, every
    // kStopPollMs): true abandons the stream. The download gives no table (downloadProblem():
    // stopped), and the rest of the stream is discarded before the next exchange (resync).
    using StopCheck = std::function<bool()>;
    void setStopCheck(StopCheck check);
    // How long a silent stream goes without a stop check.
    static constexpr int kStopPollMs = 100;
    // Asked before every command and, every kStopPollMs, while one waits for its answer: true
    // ends the exchange at once with its empty result, and no time-out is reported. For a user
    // that gives up on the module as a whole (the window's poll as the window closes); a run
    // never does, since it must write the module's states back after a stop.
    void setAbortCheck(StopCheck check);

signals:
    void error(const QString &message);

private:
    bool beginExchange(); // false when the line could not be brought back in step
    QByteArray nextLine(int timeoutMs, bool reportTimeout);
    bool aborted() const { return abortCheck && abortCheck(); }
    // Bytes arrived within the time-out; false also when the abort check ended the wait.
    bool waitForBytes(int timeoutMs);
    QString readReply(int timeoutMs);
    // A stream line, null on time-out or when the stop check asked to abandon the stream.
    QByteArray readStreamLine(bool *stopped);
    // Discards what is left of an abandoned stream; when it does not end in time, the port is
    // reopened. False when the module is gone.
    bool resync();
    bool reopen();
    // After a failed wait: whether the module is gone; says so once.
    bool noteIfLost();
    bool confirmSwitch(const QString &text, int portNumber, const QString &state);
    // An empty table for a download given up mid-stream: its rest is discarded before the next exchange.
    CoefTable abandonedDownload(const QString &why);
    CoefTable failedDownload(const QString &why);

    QSerialPort *port = nullptr; // owned; null while closed
    QString portName;            // of the open port, for a reopen and for messages
    QByteArray rxBuffer;         // received bytes not yet consumed as lines
    bool droppingLine = false;   // inside an over-long line: discard up to its line feed
    StopCheck stopCheck;
    StopCheck abortCheck;
    bool streamAbandoned = false; // the module is still sending a stream nobody reads
    bool lost = false;           // the module disappeared while open
    QString problem;             // why the last download failed
    ModuleTimeouts limits;
};
