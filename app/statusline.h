#pragma once

#include "keyinfo.h"
#include "keyjob.h"

#include <QLabel>
#include <QString>

// The line at the foot of the window about the key in hand: whether there is
// one, what the tool is doing with it, and what came of the last thing it
// did. It always says one thing, and says it until something else is true.
class StatusLine : public QLabel
{
    Q_OBJECT
    Q_PROPERTY(State state READ state)

public:
    enum class State
    {
        NoKey,        // nothing plugged in
        NoPermission, // a key is there, but this user may not open it
        InUse,        // a key is there, but another program holds it
        Reading,      // a key was opened and is being read
        NotAnswering, // the key did not answer its read
        Ready,        // the key was read: its serial and type
        Working,      // a job runs on the key
        Done,         // the last job (or registration) went well
        Failed,       // it did not, and why
        Pulled,       // the key went during a job, and how far the job got
    };
    Q_ENUM(State)

    explicit StatusLine(QWidget *parent = nullptr);

    State state() const { return current; }
    void set(State state, const QString &text);

    // The words for each state that needs no more than the key.
    static QString noKey();
    static QString reading();
    static QString notAnswering();
    static QString ready(const KeyInfo &key);
    static QString working(const QString &serial, const QString &stepTitle);
    // What came of a job on the key with this serial; softwareBefore is what
    // the key ran when the job started, so new software can be named.
    static State stateOf(const JobReport &report);
    static QString outcome(const JobReport &report, const QString &serial,
                           const QString &softwareBefore);
    // What came of "Add key to System".
    static QString registration(const QString &serial, bool added, bool ok, const QString &reason);

    // The line never widens the window: what does not fit ends in "…", and
    // the whole of it is one hover away.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    State current = State::NoKey;
};
