#pragma once

#include <QByteArray>
#include <QString>

// Local files a plan reads and writes. A plan file, its logo and the
// vocabulary it names may be anything someone left there: only regular files
// are read, never more than a cap, and opening one never waits (a FIFO is
// refused, not read).
namespace planfile {

enum class Read
{
    Ok,
    Missing,    // no such file
    NotRegular, // a folder, a FIFO, a device, …
    TooBig,     // more than the cap
    Unreadable, // cannot be opened or read
};

// Reads the regular file at path (links followed) if it holds at most cap
// bytes; *why says why not in a few words.
Read readRegular(const QString &path, qint64 cap, QByteArray *bytes, QString *why);

// Whether path names a regular file that is not a link, without opening it.
bool isPlainFile(const QString &path);

// Writes bytes to path whole or not at all, the file readable and writable by
// its owner alone from its first byte (it may hold SIM PINs and passwords);
// *why says why not.
bool writePrivate(const QString &path, const QByteArray &bytes, QString *why);

} // namespace planfile
