/*
 * Turns each USBthread signal into one text event, kept in arrival order, and keeps the KeyInfo
 * and NetProfile payloads beside them. Signals emitted before record are not seen, which is why
 * FileSessionRig calls it before starting the worker. The lambdas hold this, so the object must
 * outlive the worker. only, count, fileResults and waitFor all read the one events list.
 */
#pragma once

#include "usbthread.h"

#include <QStringList>
#include <QtTest>

// Writes down every signal a worker emits, in order, as it reaches the GUI
// thread: "updateKeyInfo", "usbConnectionChanged(true)", "addProfile(3)", …
struct WorkerEvents
{
    QStringList events;
    QList<KeyInfo> infos;
    QList<NetProfile> profiles;

    void record(USBthread *w)
    {
        // Passing w as the context runs each lambda in the thread w belongs to, queued when the
        // worker emits from another thread.
        QObject::connect(w, &USBthread::usbConnectionChanged, w, [this](bool s) {
            events << QStringLiteral("usbConnectionChanged(%1)").arg(s ? "true" : "false");
        });
        QObject::connect(w, &USBthread::updateKeyInfo, w, [this](KeyInfo i) {
            infos << i;
            events << QStringLiteral("updateKeyInfo");
        });
        QObject::connect(w, &USBthread::writeInfoResult, w, [this](bool s) {
            events << QStringLiteral("writeInfoResult(%1)").arg(s ? "true" : "false");
        });
        QObject::connect(w, &USBthread::addProfile, w, [this](NetProfile p) {
            profiles << p;
            events << QStringLiteral("addProfile(%1)").arg(p.index);
        });
        QObject::connect(w, &USBthread::deleteProfilesBox, w,
                         [this] { events << QStringLiteral("deleteProfilesBox"); });
        QObject::connect(w, &USBthread::setActiveProfile, w, [this](uint8_t i) {
            events << QStringLiteral("setActiveProfile(%1)").arg(i);
        });
        QObject::connect(w, &USBthread::enableProfiles, w, [this](bool s) {
            events << QStringLiteral("enableProfiles(%1)").arg(s ? "true" : "false");
        });
        QObject::connect(w, &USBthread::profileError, w,
                         [this] { events << QStringLiteral("profileError"); });
        QObject::connect(w, &USBthread::syncIconsResult, w, [this](bool s) {
            events << QStringLiteral("syncIconsResult(%1)").arg(s ? "true" : "false");
        });
        QObject::connect(w, &USBthread::progress, w, [this](int value) {
            events << QStringLiteral("progress(%1)").arg(value);
        });
        QObject::connect(w, &USBthread::currentFile, w, [this](const QString &file) {
            events << QStringLiteral("currentFile(%1)").arg(file);
        });
    }

    // The events whose text starts with one of the prefixes, in order.
    QStringList only(const QStringList &prefixes) const
    {
        QStringList picked;
        for (const QString &event : events)
            for (const QString &prefix : prefixes)
                if (event.startsWith(prefix)) {
                    picked << event;
                    // The break keeps an event that matches two prefixes from being picked twice.
                    break;
                }
        return picked;
    }

    // Exact match only: "syncIconsResult" without its argument counts nothing.
    int count(const QString &event) const { return int(events.count(event)); }
    // Outcomes of file requests (syncs, logo and vocabulary changes) so far.
    int fileResults() const
    {
        // Both outcomes count, so a caller that notes this value before a request and waits for it
        // to grow sees the request end either way.
        return count(QStringLiteral("syncIconsResult(true)")) +
               count(QStringLiteral("syncIconsResult(false)"));
    }

    // Waits (bounded) until event has been seen n times in all.
    bool waitFor(const QString &event, int n = 1, int timeoutMs = 20000)
    {
        // qWaitFor runs the event loop, which delivers the queued signals; n counts from the first
        // record, so waiting for a second updateKeyInfo needs n = 2.
        return QTest::qWaitFor([&] { return count(event) >= n; }, timeoutMs);
    }

    // A default KeyInfo when no updateKeyInfo has arrived yet.
    KeyInfo connectedInfo() const { return infos.isEmpty() ? KeyInfo() : infos.last(); }
};
