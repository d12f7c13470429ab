#pragma once

#include "csession.h"

class USBfileTransfer;

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// A session that moves files to the key (icons and software, the logo, the
// language pack). The worker runs every kind the same way: it relays progress
// and currentFile while the session runs, and after a successful one asks
// whether a firmware image went out, which the key must then be told.
class cFileSession : public cSession
{
    Q_OBJECT

public:
    explicit cFileSession(duplexInterface *link, QObject *parent = nullptr);

    virtual bool binarySent() const { return false; }

    // The files the key took, in order, with the version each was sent with;
    // the worker records them.
    struct SentFile
    {
        QString name;
        uint32_t version = 0;
    };
    const QVector<SentFile> &filesSent() const { return sent; }
    // The files the key removed when asked, in order.
    const QStringList &filesRemoved() const { return removed; }
    // Why a failed session failed, in a few words; empty when it did not say.
    const QString &failure() const { return why; }
    // How many files the session set out to send; 0 until it knows.
    int filesPlanned() const { return planned; }

signals:
    void progress(int value);
    void currentFile(QString filename);
    // How far the session is: file number `file` (from 1) of `files`, its
    // name on the key, and the share of it the key has acknowledged.
    void transferProgress(int file, int files, QString name, int percent);

protected:
    void noteSent(const QString &name, uint32_t version) { sent.append({name, version}); }
    void noteRemoved(const QString &name) { removed.append(name); }
    void noteFailure(const QString &reason) { why = reason; }
    void notePlanned(int files) { planned = files; }
    // Takes over why the transfer's last remove or send failed.
    void noteTransferFailure(const USBfileTransfer &transfer);
    // Relays the transfer's progress as that of file `file` of `files`.
    void relayProgress(USBfileTransfer &transfer, int file, int files, const QString &name);

private:
    QVector<SentFile> sent;
    QStringList removed;
    QString why;
    int planned = 0;
    QMetaObject::Connection relay;
};
