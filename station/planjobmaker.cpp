/*
 * Makes key jobs on one worker thread, started by the first request. make queues a ticketed
 * request and wakes run. run makes each job outside the lock, queues the result and posts a queued
 * call to the receiver's slot. take hands over every result waiting, in request order.
 */
#include "planjobmaker.h"

#include <QMetaObject>
#include <QObject>

PlanJobMaker::PlanJobMaker(QObject *receiver, const char *slot, const CommissioningPlan &plan,
                           const QString &dataFolder)
    : receiver(receiver), slot(slot), plan(plan), dataFolder(dataFolder)
{
}

// Setting stopping under the lock lets run leave either from its wait or right after the job it is
// making, dropping that result.
PlanJobMaker::~PlanJobMaker()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

quint64 PlanJobMaker::make(const KeyInfo &key)
{
    quint64 ticket = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Tickets start at 1, so a caller can keep 0 for none.
        ticket = ++lastTicket;
        requests.emplace_back(ticket, key);
        if (!thread.joinable())
            thread = std::thread(&PlanJobMaker::run, this);
    }
    wake.notify_all();
    return ticket;
}

std::deque<PlanJobMaker::Result> PlanJobMaker::take()
{
    std::lock_guard<std::mutex> guard(lock);
    std::deque<Result> out;
    out.swap(results);
    return out;
}

void PlanJobMaker::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !requests.empty(); });
        if (stopping)
            return;
        const auto request = requests.front();
        requests.pop_front();
        // Unlocked while the plan works, so make and take are not held up by the hashing.
        guard.unlock();
        Result result;
        result.ticket = request.first;
        result.ok = plan.makeJob(request.second, dataFolder, &result.job, &result.why);
        guard.lock();
        if (stopping)
            return;
        results.push_back(result);
        // The receiver is there: it ends this thread before it goes.
        QMetaObject::invokeMethod(receiver, slot, Qt::QueuedConnection);
    }
}
