#pragma once

#include "simulatedkey.h"

#include <QByteArray>

// A simulated key's settings as one text, for comparing a key before and
// after: SIM and network fields, options, the active slot and every profile.
// The key's identity (serial, box, TRULY display) is left out; a test that
// cares adds it.
inline QByteArray keySettings(const SimulatedKey &key)
{
    const SimulatedKey::Info i = key.info();
    QByteArray s = i.cell + '|' + i.pin + '|' + i.puk + '|' + i.apn + '|' + i.user + '|' +
                   i.password + '|' + i.server + '|' + QByteArray::number(i.port) + '|' +
                   i.assetServer + '|' + QByteArray::number(i.assetPort) + "|options " +
                   QByteArray::number(i.options) + "|active " +
                   QByteArray::number(key.activeProfile());
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot)
        if (const auto p = key.profile(slot))
            s += "|" + QByteArray::number(slot) + ':' + p->name + ',' + p->apn + ',' + p->user +
                 ',' + p->password + ',' + p->server + ',' + QByteArray::number(p->port) + ',' +
                 p->assetServer + ',' + QByteArray::number(p->assetPort);
    return s;
}
