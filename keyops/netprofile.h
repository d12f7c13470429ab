#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

// One network profile stored on the key.
struct NetProfile
{
    uint8_t index = 0; // slot 0 to 15
    QString name = QStringLiteral("Not set");
    QString apn = QStringLiteral("internet");
    QString user;
    QString password;
    QString server;
    QString port; // decimal
    QString assetServer = defaultAssetServer();
    QString assetPort = QStringLiteral("8088");

    // The factory-default asset-tracking host, a setting of the build.
    static QString defaultAssetServer();
};

Q_DECLARE_METATYPE(NetProfile)
