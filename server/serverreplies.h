#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// What each call of the server client makes of a reply's body. The body is
// untrusted: anything but the JSON the call expects makes that call fail by
// its own rule, never more. Kept apart from the network code so that the
// fuzzer can try every rule without a server.
namespace ServerReply {

// The body as a JSON object; an empty object, with the reason logged, for
// anything else.
QJsonObject object(const QByteArray &body);

// A login reply names its user in "result"."userName".
bool login(const QByteArray &body);
// A ping reply names its user in "result"."username" (lower-case n).
bool ping(const QByteArray &body);
// keyAddress takes "result"."keyAddress", empty when missing; keyPort takes
// "result"."keyPort" as decimal text, but only when there is an address.
bool system(const QByteArray &body, QString &keyAddress, QString &keyPort);
// The key is known when the reply holds a "result", whatever its value.
bool keyFound(const QByteArray &body);
// "rc" is a number: 201 for a key created, 202 for one updated.
bool keyStored(const QByteArray &body, bool update);

} // namespace ServerReply
