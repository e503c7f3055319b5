/*
 * Starts a job's thread at its creator's priority and blocks until it ends.
 */
#include "ui/jobthread.h"

void startJobThread(QThread *thread)
{
    thread->start(QThread::InheritPriority);
}

void endJobThread(QThread *thread)
{
    thread->quit();
    thread->wait();
}
