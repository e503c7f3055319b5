#pragma once

#include <QObject>
#include <QThread>

#include <functional>

// How a job goes on a thread of its own here: the job, a QObject without a parent, moves to a
// new thread whose start runs `run` there, and its signals reach the owner queued. The thread
// comes back unstarted, so the caller connects the job's signals before startJobThread.
// `threadParent` owns the thread; without one the caller deletes it once endJobThread returned.
// `beforeRun`, when given, runs on the new thread first (it may block there).
template <typename Job>
QThread *jobThread(Job *job, void (Job::*run)(), QObject *threadParent, const std::function<void()> &beforeRun = {})
{
    auto *thread = new QThread(threadParent);
    job->moveToThread(thread);
    if (beforeRun) // connected first, so it returns before the run begins
        QObject::connect(thread, &QThread::started, thread, beforeRun, Qt::DirectConnection);
    QObject::connect(thread, &QThread::started, job, run);
    return thread;
}

void startJobThread(QThread *thread);
// Ends the thread's event loop once the job's run has returned, and waits for that: only as
// long as the rest of the run, which has its own bounded waits.
void endJobThread(QThread *thread);
