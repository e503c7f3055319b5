#pragma once

#include "module/serialcal.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QSemaphore;
class QThread;

// What one poll of the module found.
struct ModuleStatus
{
    bool opened = false;   // the port opened; nothing else is known when it did not
    double celsius = -1;   // -1 when the module gave no number
    bool stable = false;
};
Q_DECLARE_METATYPE(ModuleStatus)

// One poll on the poll's thread: open, temperature, stability, every port released, closed;
// the port is given back before `measured` is emitted.
class ModuleStatusJob : public QObject
{
    Q_OBJECT
public:
    ModuleStatusJob(const QString &portName, std::shared_ptr<QSemaphore> portFree,
                    const ModuleTimeouts &timeouts = ModuleTimeouts());
    // From any thread: the poll ends at its next check (before each module command, and every
    // SerialCal::kStopPollMs of a wait for an answer), then closes the port.
    void abandon() { abandoned = true; }

signals:
    void measured(ModuleStatus status);

public slots:
    void run();

private:
    QString portName;
    std::shared_ptr<QSemaphore> portFree;
    ModuleTimeouts timeouts;
    std::atomic_bool abandoned{false};
};

// The window's module poll on a thread of its own, so a silent module never holds up the
// window: open, temperature, stability, every port released, closed. One poll at a time; its
// status comes back queued through `polled` on the owner's thread.
class ModulePoll : public QObject
{
    Q_OBJECT
public:
    explicit ModulePoll(QObject *parent = nullptr);
    ~ModulePoll() override; // abandons a poll in flight, as abandon() does

    // False, and nothing done, while a poll is in flight.
    bool start(const QString &portName);
    // Tests in this process only: the polls' module waits and time-outs. The program keeps
    // the module's own.
    void setTimeouts(const ModuleTimeouts &shortened) { timeouts = shortened; }
    bool inFlight() const { return thread != nullptr; }
    // Abandons a poll in flight and waits for its thread, which closes the port: a silent
    // module does not hold this up for its commands' time-outs. The poll's status is dropped.
    void abandon();
    // For another user of the port, on its own thread: returns once no poll has the port
    // (at once when none is in flight). It stays callable after this object is gone.
    std::function<void()> portGate() const;

signals:
    void polled(ModuleStatus status);

private:
    void onMeasured(const ModuleStatus &status);
    void finishThread();

    QThread *thread = nullptr; // owned, no parent: the window's thread lookups see only its own
    ModuleStatusJob *job = nullptr; // lives on `thread`, deleted once it has ended
    std::shared_ptr<QSemaphore> portFree; // one unit, taken from a poll's start until its port is closed
    ModuleTimeouts timeouts;
};
