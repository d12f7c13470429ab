#pragma once

#include <QByteArray>

// Writes tar archives byte by byte, so tests can make the headers that real
// tar programs refuse to make. Headers are POSIX ustar unless a test pokes them.
class TarBuilder
{
public:
    // A 512-byte header with an unsigned-sum checksum. A name of 100 bytes
    // fills its field without a NUL, as ustar allows.
    static QByteArray header(const QByteArray &name, char type, quint64 size,
                             const QByteArray &linkname = QByteArray());
    // Overwrites bytes of a header at offset, then recomputes its checksum.
    static void poke(QByteArray &block, int offset, const QByteArray &bytes);
    // Writes the checksum field from the block's bytes, summed as unsigned or signed.
    static void setChecksum(QByteArray &block, bool signedBytes = false);

    TarBuilder &file(const QByteArray &name, const QByteArray &data);
    TarBuilder &folder(const QByteArray &name);
    TarBuilder &special(const QByteArray &name, char type, const QByteArray &linkname = {});
    // A prepared header followed by data padded to whole blocks.
    TarBuilder &raw(const QByteArray &block, const QByteArray &data = QByteArray());

    // The members, then two zero blocks when endBlocks is set.
    QByteArray bytes(bool endBlocks = true) const;

private:
    QByteArray body;
};
