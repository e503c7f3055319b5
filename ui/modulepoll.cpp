#include "ui/modulepoll.h"

#include "module/serialcal.h"
#include "ui/jobthread.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

namespace {

// Blocking, with the module link's own time-outs per command.
ModuleStatus readModuleStatus(const QString &portName)
{
    ModuleStatus status;
    SerialCal module;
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

ModuleStatusJob::ModuleStatusJob(const QString &portName, std::shared_ptr<QSemaphore> portFree)
    : portName(portName), portFree(std::move(portFree))
{
}

void ModuleStatusJob::run()
{
    const ModuleStatus status = readModuleStatus(portName);
    portFree->release(); // the port is closed: a waiting item may open it
    emit measured(status);
}

ModulePoll::ModulePoll(QObject *parent) : QObject(parent), portFree(std::make_shared<QSemaphore>(1))
{
    qRegisterMetaType<ModuleStatus>("ModuleStatus");
}

ModulePoll::~ModulePoll()
{
    finishThread();
}

bool ModulePoll::start(const QString &portName)
{
    if (thread || !portFree->tryAcquire())
        return false;
    job = new ModuleStatusJob(portName, portFree);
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

void ModulePoll::wait()
{
    if (!thread)
        return;
    endJobThread(thread);
    // The status is queued for us by now.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void ModulePoll::finishThread()
{
    if (!thread)
        return;
    QThread *ending = thread;
    ModuleStatusJob *ended = job;
    thread = nullptr;
    job = nullptr;
    endJobThread(ending); // bounded: the poll's commands each have their time-out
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
