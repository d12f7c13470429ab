/*
 * Turns a reply body into the answer each server call needs: object parses the body, result takes
 * its "result" member, and each call's rule reads one field from there. A body that does not
 * parse, or is not an object, gives an empty object, so every lookup finds nothing and the call
 * returns false.
 */
#include "serverreplies.h"

#include "serverlog.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace ServerReply {

QJsonObject object(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (document.isObject())
        return document.object();
    qCDebug(lcServer).noquote() << "JSON reply is not a JSON object:" << error.errorString();
    return QJsonObject();
}

namespace {
QJsonObject result(const QByteArray &body)
{
    // A missing "result", or one that is not an object, becomes an empty object.
    return object(body).value(QStringLiteral("result")).toObject();
}
} // namespace

bool login(const QByteArray &body)
{
    return !result(body).value(QStringLiteral("userName")).toString().isEmpty();
}

bool ping(const QByteArray &body)
{
    return !result(body).value(QStringLiteral("username")).toString().isEmpty();
}

bool system(const QByteArray &body, QString &keyAddress, QString &keyPort)
{
    const QJsonObject fields = result(body);
    keyAddress = fields.value(QStringLiteral("keyAddress")).toString();
    if (keyAddress.isEmpty())
        return false;
    // A missing or non-numeric "keyPort" reads as 0, giving the text "0".
    keyPort = QString::number(fields.value(QStringLiteral("keyPort")).toInt());
    return true;
}

bool keyFound(const QByteArray &body)
{
    return object(body).contains(QStringLiteral("result"));
}

bool keyStored(const QByteArray &body, bool update)
{
    const QJsonValue rc = object(body).value(QStringLiteral("rc"));
    // A non-numeric "rc", such as the text "201", counts as 0 and never matches; 202 with update
    // false also fails.
    const int code = rc.isDouble() ? rc.toInt() : 0;
    return code == (update ? 202 : 201);
}

} // namespace ServerReply
