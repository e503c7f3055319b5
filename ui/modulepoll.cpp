#include "ui/modulepoll.h"

#include "module/serialcal.h"
#include "ui/jobthread.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

namespace {

// Blocking, with the module link's own time-outs per command; `abandoned` ends it early.
ModuleStatus readModuleStatus(const QString &portName, const ModuleTimeouts &timeouts,
                              const std::atomic_bool &abandoned)
{
    ModuleStatus status;
    SerialCal module;
    module.setTimeouts(timeouts);
    module.setAbortCheck([&abandoned] { return abandoned.load(); });
    if (!module.open(portName))
        return status;
    status.opened = true;
    status.celsius = module.temperature();
    status.stable = module.isTemperatureStable();
    module.releaseAll();
    module.close();
    return status;
}

} // namespace

ModuleStatusJob::ModuleStatusJob(const QString &portName, std::shared_ptr<QSemaphore> portFree,
                                 const ModuleTimeouts &timeouts)
    : portName(portName), portFree(std::move(portFree)), timeouts(timeouts)
{
}

void ModuleStatusJob::run()
{
    const ModuleStatus status = readModuleStatus(portName, timeouts, abandoned);
    portFree->release(); // the port is closed: a waiting item may open it
    emit measured(status);
}

ModulePoll::ModulePoll(QObject *parent) : QObject(parent), portFree(std::make_shared<QSemaphore>(1))
{
    qRegisterMetaType<ModuleStatus>("ModuleStatus");
}

ModulePoll::~ModulePoll()
{
    abandon();
}

bool ModulePoll::start(const QString &portName)
{
    if (thread || !portFree->tryAcquire())
        return false;
    job = new ModuleStatusJob(portName, portFree, timeouts);
    thread = jobThread(job, &ModuleStatusJob::run, nullptr);
    connect(job, &ModuleStatusJob::measured, this, &ModulePoll::onMeasured, Qt::QueuedConnection);
    startJobThread(thread);
    return true;
}

void ModulePoll::onMeasured(const ModuleStatus &status)
{
    if (!thread) // already waited for, and delivered
        return;
    finishThread();
    emit polled(status);
}

void ModulePoll::abandon()
{
    if (!thread)
        return;
    job->abandon();
    finishThread();
    // Its status may be queued by now: it must not pass for a later poll's.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

void ModulePoll::finishThread()
{
    if (!thread)
        return;
    QThread *ending = thread;
    ModuleStatusJob *ended = job;
    thread = nullptr;
    job = nullptr;
    endJobThread(ending); // bounded: the poll's commands each have their time-out, an abandoned one a stop slice
    delete ended;
    delete ending;
}

std::function<void()> ModulePoll::portGate() const
{
    const std::shared_ptr<QSemaphore> free = portFree;
    return [free] {
        free->acquire();
        free->release();
    };
}
