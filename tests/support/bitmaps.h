#pragma once

#include <QByteArray>

#include <cstdint>

// bytes made a bitmap: "BM" and, at byte 10, where its pixel data starts.
// Bytes too short for the file header are left as they are.
inline QByteArray withBitmapHeader(QByteArray bytes, uint32_t pixelOffset = 54)
{
    if (bytes.size() < 14)
        return bytes;
    bytes[0] = 'B';
    bytes[1] = 'M';
    for (int i = 0; i < 4; ++i)
        bytes[10 + i] = char(pixelOffset >> (8 * i));
    return bytes;
}

// A bitmap as a display other than TRULY takes it: every byte from the
// 54th on divided by 4.
inline QByteArray reducedPixels(QByteArray bitmap)
{
    for (int i = 54; i < bitmap.size(); ++i)
        bitmap[i] = char(uint8_t(bitmap[i]) >> 2);
    return bitmap;
}
