#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <utility>

// Runs a scenario step by step from the event loop: each step's action runs
// once its condition holds, in order. Steps also run inside nested event
// loops, an open modal box's included, which is where a technician acts while
// a box waits for an answer; an action may itself open such a loop.
class Stepper : public QObject
{
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    Stepper()
    {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, &Stepper::poll);
        timer.start();
    }

    void when(Condition condition, Action action) { steps.append({condition, action}); }
    void then(Action action)
    {
        when([] { return true; }, std::move(action));
    }

    bool done() const { return steps.isEmpty() && !starting; }
    // Waits (bounded) until every step ran.
    bool waitDone(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return done(); }, timeoutMs);
    }

private:
    void poll()
    {
        if (starting || steps.isEmpty() || !steps.first().first())
            return;
        // The action runs from a timer event of its own: a timer does not
        // fire again while its own handler is still running, so an action
        // that opens a nested loop would otherwise stop every later step.
        const Action action = steps.takeFirst().second;
        starting = true;
        QTimer::singleShot(0, this, [this, action] {
            starting = false;
            action();
        });
    }

    QTimer timer;
    bool starting = false;
    QList<std::pair<Condition, Action>> steps;
};
