#pragma once

#include "commissioningplan.h"
#include "keyinfo.h"
#include "keyjob.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class QObject;

// Turns a plan into a key's job on a thread of its own: a plan that
// synchronises reads and hashes the asset set for every key, which the GUI
// thread must not wait for. Each request gets a ticket; its result comes back
// with it, and the receiver is told by a queued call of the slot it named.
// Everything handed over passes the lock, for the thread sanitizer to see.
class PlanJobMaker
{
public:
    struct Result
    {
        quint64 ticket = 0;
        bool ok = false;
        KeyJob job;
        QString why;
    };

    PlanJobMaker(QObject *receiver, const char *slot, const CommissioningPlan &plan,
                 const QString &dataFolder);
    // Waits for the job being made (a plan's job takes no longer than the
    // asset set's hashing).
    ~PlanJobMaker();
    PlanJobMaker(const PlanJobMaker &) = delete;
    PlanJobMaker &operator=(const PlanJobMaker &) = delete;

    // Asks for the job of key; the ticket its result will carry.
    quint64 make(const KeyInfo &key);
    std::deque<Result> take();

private:
    void run();

    QObject *const receiver;
    const char *const slot;
    const CommissioningPlan plan;
    const QString dataFolder;

    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool stopping = false;
    quint64 lastTicket = 0;
    std::deque<std::pair<quint64, KeyInfo>> requests;
    std::deque<Result> results;
};
