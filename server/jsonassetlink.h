#pragma once

#include "keyinfo.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class HttpExchange;
class QNetworkRequest;

// Makes a proxy the whole process uses from now on: mode 0 none, 1 the one the
// platform reports (with proxy's credentials where the platform gives none),
// 2 proxy itself as an HTTP proxy.
void applyProxy(int mode, const QNetworkProxy &proxy);

// Client of the key-management server. Every call is synchronous for its
// caller: it waits in a local event loop until the reply is complete or the
// deadline has passed, so it is meant for the GUI thread only, one call at a time.
class JSONassetLink : public QObject
{
    Q_OBJECT

public:
    // timeScale shortens every deadline; only tests, benchmarks and the demo change it.
    explicit JSONassetLink(QObject *parent = nullptr, double timeScale = 1.0);
    ~JSONassetLink() override;

    bool login(const QString &address, const QString &userName, const QString &passwordDigest);
    bool logout();
    bool ping();
    bool readSystem(QString &keyAddress, QString &keyPort);
    bool findKey(const QString &serial);
    bool createKey(const KeyInfo &info);
    bool updateKey(const KeyInfo &info);
    // folder ends with a separator; images go into its "images" subfolder.
    bool fetchFirmware(const QString &folder);
    bool fetchImages(const QString &folder);

    bool isLoggedIn() const { return loggedIn; }

    // Why the last call failed, as far as the reply (or its absence) tells.
    enum class Failure
    {
        None,
        NotLoggedIn,     // the call needs a login first; nothing was sent
        TimedOut,        // no complete reply within the deadline
        Unreachable,     // no connection to the server (or to the proxy)
        ProxyLogin,      // the proxy asked for a login (HTTP 407)
        RefusedLogin,    // the server refused the user name or password, or the token
        UnexpectedReply, // a reply came, but not the one the call expects
        Storage,         // a download could not be kept in its folder
    };
    Failure failure() const { return failed; }
    // The same in the technician's words, one sentence with the address
    // where it helps; empty after a call that went well.
    QString failureText() const { return failedText; }

    // A login, to use from another client (on another thread: a job's
    // registration). A borrowed login is never ended by the borrower.
    struct Login
    {
        QString address;
        QByteArray token;
    };
    Login currentLogin() const { return {loggedIn ? baseUrl : QString(), token}; }
    void borrowLogin(const Login &login);
    void setTimeScale(double scale) { timeScale = scale; }

    static constexpr int kDeadlineMs = 30000;
    static constexpr int kCloseLogoutMs = 3000;
    // Caps on what a reply may bring. A real JSON reply is a few hundred
    // bytes and a real header well under a kilobyte; an archive holds the
    // key's images or one software package.
    static constexpr qint64 kMaxJsonReply = 1 << 20;
    static constexpr qint64 kMaxReplyHeader = 64 * 1024;
    static constexpr qint64 kMaxArchive = qint64(256) << 20;

    // The key record as the server takes it: one line of JSON, members in a fixed order.
    static QByteArray keyBody(const KeyInfo &info);
    // A key serial (hex text) as the signed decimal number the server files it under.
    static qint32 serialNumber(const QString &serial);

private:
    // Called with each piece of the body as it arrives; false refuses the reply.
    using BodySink = std::function<bool(const QByteArray &piece)>;

    // The finished exchange, or none when the deadline passed or the reply
    // was refused (a cap, a compressed body, or sink said no); the reason is
    // logged. Bodies longer than limit are refused, announced or not.
    std::unique_ptr<HttpExchange> sendRequest(const QNetworkRequest &request,
                                              const QByteArray &body, qint64 limit,
                                              const BodySink &sink, int deadlineMs);
    // The body of a reply (empty when there was none), and its token header
    // when asked; false when no acceptable reply arrived.
    bool exchange(const QNetworkRequest &request, const QByteArray &body, QByteArray *reply,
                  QByteArray *replyToken = nullptr);
    QNetworkRequest tokenRequest(const QString &path) const;
    bool sendKey(const KeyInfo &info, bool update);
    bool fetchArchive(const QString &path, const QString &target);
    bool endLogin(int deadlineMs);
    int scaled(int ms) const;
    // A call starts with no failure; each failing one says why, and returns false.
    void begin();
    bool fail(Failure kind, const QString &text);
    // Why the last exchange gave the call nothing it could use. login: a
    // refusal is of the user name or password, not of the token.
    bool replyFailed(bool login = false);

    // What the last exchange brought, for replyFailed.
    struct LastExchange
    {
        QString server; // scheme, host and port asked
        QString proxy;  // host:port of the proxy it went through; empty for none
        bool timedOut = false;
        QString refusal; // the reply broke a cap or came compressed
        int status = 0;  // 0 when no reply came
        QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
        QString error; // the connection's own words
    };

    QString baseUrl;
    bool loggedIn = false;
    bool borrowed = false;
    QByteArray token;
    double timeScale = 1.0;
    LastExchange last;
    Failure failed = Failure::None;
    QString failedText;
};
