#pragma once

#include "duplexinterface.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class KMessage;

// What a message from the key echoes of the request it answers: a command
// its sequence number, a chunk acknowledgement the chunk's check, a read the
// tags it asked for (the key info its own fields), a file start or removal
// the file's name.
struct ReplyEcho
{
    enum Kind
    {
        None,
        Command,
        Chunk,
        KeyInfo,
        ProfileCount,
        ActiveProfile,
        Profile,
        FileList,
        FileName
    };

    Kind kind = None;
    // Command: its sequence number; Chunk: the check; Profile: the index.
    std::optional<uint32_t> value;
    // FileName: the name.
    QByteArray name;

    // What the reply to request echoes; None for messages the key does not answer.
    static ReplyEcho expectedBy(const KMessage &request);
    // What a reply echoes; None when nothing in it points to any request.
    static ReplyEcho carriedBy(const KMessage &reply);
    // Whether reply is the answer to a request that expects this echo.
    bool isEchoedBy(const KMessage &reply) const;
    // For the log: "command 7", "profile 3 read", "file logo.bmp".
    QString describe() const;
};

// The reply check for request. A message that echoes the request answers
// it; so does one that echoes no request at all (it does not parse, or the
// key turned the request down without naming it), which the session then
// judges. A message that echoes another request is logged and dropped.
duplexInterface::ReplyMatch replyMatchFor(const KMessage &request);
