#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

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
    ModuleStatusJob(const QString &portName, std::shared_ptr<QSemaphore> portFree);

signals:
    void measured(ModuleStatus status);

public slots:
    void run();

private:
    QString portName;
    std::shared_ptr<QSemaphore> portFree;
};

// The window's module poll on a thread of its own, so a silent module never holds up the
// window: open, temperature, stability, every port released, closed. One poll at a time; its
// status comes back queued through `polled` on the owner's thread.
class ModulePoll : public QObject
{
    Q_OBJECT
public:
    explicit ModulePoll(QObject *parent = nullptr);
    ~ModulePoll() override; // waits for a poll in flight, whose status is then dropped

    // False, and nothing done, while a poll is in flight.
    bool start(const QString &portName);
    bool inFlight() const { return thread != nullptr; }
    // Waits for a poll in flight; its status is delivered before this returns.
    void wait();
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
};
