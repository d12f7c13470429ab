/*
 * Builds tar archives in memory: header lays out one 512-byte ustar header field by field and
 * stamps its checksum, the chaining member calls append a header and its data padded to whole
 * 512-byte blocks to body, and bytes returns body with or without the closing zero blocks.
 */
#include "tarbuilder.h"

namespace {
// Replaces exactly text.size() bytes with as many, so the block stays 512 bytes long.
void putField(QByteArray &block, int offset, const QByteArray &text)
{
    block.replace(offset, text.size(), text);
}

// For 0644 and width 8: digits "644", padded to "0000644", then a NUL, giving eight bytes.
QByteArray octal(quint64 value, int width)
{
    // width - 1 digits and a NUL, as GNU tar writes them.
    return QByteArray::number(value, 8).rightJustified(width - 1, '0') + '\0';
}
} // namespace

QByteArray TarBuilder::header(const QByteArray &name, char type, quint64 size,
                              const QByteArray &linkname)
{
    QByteArray block(512, '\0');
    // Longer names are cut at 100 bytes; shorter ones leave the rest of the field NUL.
    putField(block, 0, name.left(100));
    putField(block, 100, octal(0644, 8));
    putField(block, 108, octal(1000, 8));
    putField(block, 116, octal(1000, 8));
    putField(block, 124, octal(size, 12));
    putField(block, 136, octal(1700000000, 12));
    block[156] = type;
    putField(block, 157, linkname.left(100));
    // The explicit length 8 keeps the embedded NUL: the magic "ustar" and NUL, then the version
    // "00".
    putField(block, 257,
             QByteArray("ustar\0"
                        "00",
                        8));
    putField(block, 265, "tester");
    putField(block, 297, "tester");
    setChecksum(block);
    return block;
}

void TarBuilder::poke(QByteArray &block, int offset, const QByteArray &bytes)
{
    putField(block, offset, bytes);
    setChecksum(block);
}

void TarBuilder::setChecksum(QByteArray &block, bool signedBytes)
{
    // The checksum field counts as eight blanks while the bytes are summed, as ustar defines it.
    block.replace(148, 8, QByteArray(8, ' '));
    qint64 sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += signedBytes ? qint64(static_cast<signed char>(block[i]))
                           : qint64(static_cast<unsigned char>(block[i]));
    // Six digits, NUL, blank: the classic layout.
    block.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0' + ' ');
}

TarBuilder &TarBuilder::file(const QByteArray &name, const QByteArray &data)
{
    return raw(header(name, '0', quint64(data.size())), data);
}

TarBuilder &TarBuilder::folder(const QByteArray &name)
{
    return raw(header(name, '5', 0));
}

TarBuilder &TarBuilder::special(const QByteArray &name, char type, const QByteArray &linkname)
{
    return raw(header(name, type, 0, linkname));
}

TarBuilder &TarBuilder::raw(const QByteArray &block, const QByteArray &data)
{
    body += block;
    body += data;
    // A 1000-byte file gets 24 zero bytes, ending at 1024; empty data adds no padding.
    if (data.size() % 512)
        body += QByteArray(512 - data.size() % 512, '\0');
    return *this;
}

QByteArray TarBuilder::bytes(bool endBlocks) const
{
    return endBlocks ? body + QByteArray(1024, '\0') : body;
}
