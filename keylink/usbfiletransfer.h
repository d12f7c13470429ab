#pragma once

#include "csession.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class duplexInterface;

// Sends one local file to the key (announce it, stream it in acknowledged
// chunks, close it) and removes files on the key by name. Firmware images go
// out in checked blocks, bitmaps with their colours optionally reduced.
// Lives for one session and borrows its link; runs on the worker thread.
class USBfileTransfer : public QObject
{
    Q_OBJECT

public:
    static constexpr uint32_t kStartTimeoutMs = 15000;
    static constexpr uint32_t kChunkTimeoutMs = 10000;
    static constexpr uint32_t kRemoveTimeoutMs = 10000;
    // The key's time to store a file, longer for large ones.
    static constexpr uint32_t kShortPauseMs = 500;
    static constexpr uint32_t kLongPauseMs = 5000;
    static constexpr uint32_t kLongPauseFrom = 61001;
    // No file the key takes comes near this; a larger one is refused unread.
    static constexpr qint64 kMaxLocalFile = 16 * 1024 * 1024;

    explicit USBfileTransfer(duplexInterface *link, QObject *parent = nullptr);

    // True when the key answers the removal with the name.
    bool removeFile(const QString &name);

    // Sends the file at path, announcing version in the start message. A
    // non-empty keyName stands for path as the source of the name on the key
    // and of the file's kind. reduceColours applies to bitmaps only. True
    // only when the key acknowledged every chunk, the end went out and the
    // key was given its time to store the file.
    bool sendFile(const QString &path, uint32_t version, const QString &keyName,
                  bool reduceColours);

    // Why the last removeFile or sendFile failed, as far as the key's
    // answers tell (None when it did not get as far as the key), and the
    // message code of a refusing reply (-1 when none).
    ExchangeFailure failure() const { return failed; }
    int refusalCode() const { return refusal; }

signals:
    // Percentage of the current file sent, 0 to 100.
    void progress(int value);

private:
    // name: what the file is sent as, whose ending says how to convert it.
    bool loadFile(const QString &path, const QString &name, bool reduceColours, QByteArray *data);
    bool startTransfer(const QByteArray &name, uint32_t length, uint32_t version,
                       uint32_t *chunkSize);
    bool sendChunk(const uint8_t *data, uint32_t n);
    // Notes what an exchange brought when its reply was no acceptance.
    bool refused(const KMessage *reply, int32_t linkResult);

    duplexInterface *link;
    ExchangeFailure failed = ExchangeFailure::None;
    int refusal = -1;
};
