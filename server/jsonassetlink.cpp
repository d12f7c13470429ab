/*
 * Talks to the key-management server one blocking call at a time. Each public call resets its
 * failure record with begin, checks the login, builds a request, and runs it through sendRequest.
 * sendRequest spins a local event loop around an HttpExchange until the exchange finishes or a
 * deadline passes. The outcome is kept in last, and replyFailed turns it into a Failure kind and a
 * translated message. Archives are streamed to a part file, moved into place, and unpacked on a
 * worker thread. The constructor applies the stored proxy settings to the whole application.
 */
#include "jsonassetlink.h"

#include "httpexchange.h"
#include "pathlayer.h"
#include "serverlog.h"
#include "serverreplies.h"
#include "settingsstore.h"
#include "tararchive.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

#include <algorithm>
#include <atomic>

namespace {

// The text of a JSON string, quotes included. Works on the UTF-8 bytes: every
// byte of a multi-byte sequence is 0x80 or above and passes unchanged.
QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (uchar(c) < 0x20)
                out += "\\u00" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
            else
                out += c;
        }
    }
    return out + '"';
}

// A port as the server takes it: a number, 0 for text that is no port.
int portNumber(const QString &text)
{
    // "8080" gives 8080, while "70000", "+80" and "8 0" give 0.
    if (text.isEmpty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return 0;
    const int port = text.toInt();
    return port <= 65535 ? port : 0;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte of the UTF-8 text "%XX".
QByteArray formEncode(const QString &text)
{
    QByteArray out;
    // Each UTF-8 byte is encoded on its own: "a b&" becomes "a+b%26", and a two-byte character
    // becomes two %XX groups.
    for (const char c : text.toUtf8()) {
        const uchar u = uchar(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '*' || u == '-' || u == '.' || u == '_')
            out += c;
        else if (u == ' ')
            out += '+';
        else
            out += '%' + QByteArray::number(u, 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

QUrl serverUrl(const QString &text)
{
    // Tolerant mode lets Qt correct common mistakes in the text instead of rejecting it.
    return QUrl(text, QUrl::TolerantMode);
}

QString origin(const QUrl &url)
{
    // Only scheme, host and port are kept. User info is removed, so messages built from
    // last.server carry no credentials.
    return url
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toDisplayString();
}

bool isProxyError(QAbstractSocket::SocketError error)
{
    // Errors that concern the proxy itself. When a proxy was in use, replyFailed also counts
    // connection refused and host not found against it.
    switch (error) {
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return true;
    default:
        return false;
    }
}

} // namespace

// Mode 2 takes the given proxy and forces its type to HTTP. Mode 1 asks the platform which proxy
// an ordinary http URL would use. Any other mode sets no proxy.
void applyProxy(int mode, const QNetworkProxy &proxy)
{
    if (mode == 2) {
        QNetworkProxy defined(proxy);
        defined.setType(QNetworkProxy::HttpProxy);
        QNetworkProxy::setApplicationProxy(defined);
        return;
    }
    if (mode == 1) {
        const QNetworkProxyQuery query(QUrl(QStringLiteral("http://example.com/")),
                                       QNetworkProxyQuery::UrlRequest);
        for (const QNetworkProxy &entry : QNetworkProxyFactory::systemProxyForQuery(query)) {
            if (entry.type() != QNetworkProxy::HttpProxy &&
                entry.type() != QNetworkProxy::Socks5Proxy)
                continue;
            // The first HTTP or SOCKS5 entry wins and is always set up as an HTTP proxy at the
            // same host and port. A missing user or password is taken from the stored settings.
            // When no entry qualifies, the application proxy is left as it was.
            QNetworkProxy system(QNetworkProxy::HttpProxy, entry.hostName(), entry.port(),
                                 entry.user().isEmpty() ? proxy.user() : entry.user(),
                                 entry.password().isEmpty() ? proxy.password() : entry.password());
            QNetworkProxy::setApplicationProxy(system);
            return;
        }
        qCDebug(lcServer).noquote() << "Proxy: the platform reports no HTTP proxy";
        return;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

JSONassetLink::JSONassetLink(QObject *parent, double timeScale)
    : QObject(parent), timeScale(timeScale)
{
    const SettingsStore store;
    const QString host = store.readText(QStringLiteral("proxyhost"));
    // A stored port that is not a number reads as 0.
    const quint16 port = quint16(store.readText(QStringLiteral("proxyport")).toUInt());
    const QString user = store.readText(QStringLiteral("proxyuser"));
    const QString password = store.readText(QStringLiteral("proxypass"));
    applyProxy(store.readInteger(QStringLiteral("proxytype")),
               QNetworkProxy(QNetworkProxy::HttpProxy, host, port, user, password));
}

// A borrowed login belongs to the link it came from and is left open here.
JSONassetLink::~JSONassetLink()
{
    // A short wait only: closing the window must not hang on a silent server.
    if (!borrowed)
        endLogin(scaled(kCloseLogoutMs));
}

void JSONassetLink::borrowLogin(const Login &login)
{
    baseUrl = login.address;
    token = login.token;
    // Only a login with both an address and a token counts; borrowed keeps the destructor from
    // ending it.
    loggedIn = !login.address.isEmpty() && !login.token.isEmpty();
    borrowed = true;
}

int JSONassetLink::scaled(int ms) const
{
    // With timeScale 0.01, a 30000 ms wait becomes 300 ms. The floor of 1 keeps a tiny scale from
    // giving a zero timer.
    return std::max(1, int(ms * timeScale));
}

void JSONassetLink::begin()
{
    // Run first by every public call, so the failure fields and last describe that call alone.
    failed = Failure::None;
    failedText.clear();
    last = LastExchange();
}

bool JSONassetLink::fail(Failure kind, const QString &text)
{
    // Returns false so callers can end with return fail(...).
    failed = kind;
    failedText = text;
    qCDebug(lcServer).noquote() << "JSON call failed:" << text;
    return false;
}

bool JSONassetLink::replyFailed(bool login)
{
    // The checks go from the most specific cause to the most general: timeout, refusal by the
    // reader, no reply at all, then the status.
    if (last.timedOut)
        return fail(Failure::TimedOut,
                    tr("The server at %1 did not answer within %2 seconds.")
                        .arg(last.server)
                        .arg(QString::number(scaled(kDeadlineMs) / 1000.0, 'g', 3)));
    if (!last.refusal.isEmpty())
        return fail(Failure::UnexpectedReply,
                    tr("The server's reply was not what the tool expects: %1.").arg(last.refusal));
    if (last.status == 0) {
        // Connected, but the connection ended before a reply was complete.
        if (last.socketError == QAbstractSocket::UnknownSocketError)
            return fail(Failure::UnexpectedReply,
                        tr("The server at %1 ended the connection without a complete reply (%2).")
                            .arg(last.server, last.error));
        // A proxy that wanted a login shows up as a socket error, with no status at all.
        if (last.socketError == QAbstractSocket::ProxyAuthenticationRequiredError)
            return fail(Failure::ProxyLogin,
                        tr("The proxy at %1 asked for a login: set its user name and password "
                           "under File > Proxy.")
                            .arg(last.proxy));
        // A request handed to an HTTP proxy whole connects to the proxy only.
        if (!last.proxy.isEmpty() && (isProxyError(last.socketError) ||
                                      last.socketError == QAbstractSocket::ConnectionRefusedError ||
                                      last.socketError == QAbstractSocket::HostNotFoundError))
            return fail(
                Failure::Unreachable,
                tr("The proxy at %1 could not be reached (%2).").arg(last.proxy, last.error));
        return fail(Failure::Unreachable,
                    tr("The server at %1 could not be reached (%2).").arg(last.server, last.error));
    }
    if (last.status == 407)
        return fail(Failure::ProxyLogin,
                    tr("The proxy at %1 asked for a login (HTTP 407): set its user name and "
                       "password under File > Proxy.")
                        .arg(last.proxy));
    if (last.status == 401 || last.status == 403) {
        // Some proxies answer wrong credentials of their own with 401 too;
        // through one, the reply cannot tell whose they were.
        if (login && !last.proxy.isEmpty())
            return fail(Failure::RefusedLogin,
                        tr("The server, or the proxy at %1, refused the user name or password "
                           "(HTTP %2).")
                            .arg(last.proxy)
                            .arg(last.status));
        if (login)
            return fail(
                Failure::RefusedLogin,
                tr("The server refused the user name or password (HTTP %1).").arg(last.status));
        return fail(Failure::RefusedLogin,
                    tr("The server no longer accepts this login (HTTP %1): log in again.")
                        .arg(last.status));
    }
    return fail(Failure::UnexpectedReply,
                tr("The server's reply was not what the tool expects (HTTP %1).").arg(last.status));
}

qint32 JSONassetLink::serialNumber(const QString &serial)
{
    bool ok = false;
    // The serial is read as hexadecimal: "1A" gives 26. Text that is not hex, or does not fit a
    // uint, gives 0.
    const uint number = serial.toUInt(&ok, 16);
    return ok ? qint32(number) : 0;
}

QByteArray JSONassetLink::keyBody(const KeyInfo &info)
{
    // Fields are written by hand in a fixed order. Strings go through jsonString, the serial and
    // port go in as numbers (0 when unreadable), modemIMEI is always empty, and keyMode follows
    // the ManualTransactionDownload option.
    const bool manual = info.options & keyoption::ManualTransactionDownload;
    QByteArray body = "{\"serialNo\":" + QByteArray::number(serialNumber(info.serial));
    body += ",\"boxNo\":" + jsonString(info.box);
    body += ",\"modemIMEI\":\"\"";
    body += ",\"simCardNo\":" + jsonString(info.cell);
    body += ",\"simPin\":" + jsonString(info.pin);
    body += ",\"simPuk\":" + jsonString(info.puk);
    body += ",\"hwVersion\":" + jsonString(info.hardwareVersion);
    body += ",\"swVersion\":" + jsonString(info.softwareVersion);
    body += ",\"serverAddress\":" + jsonString(info.server);
    body += ",\"serverPort\":" + QByteArray::number(portNumber(info.port));
    body += ",\"apn\":" + jsonString(info.apn);
    body += ",\"apnUsername\":" + jsonString(info.user);
    body += ",\"apnPassword\":" + jsonString(info.password);
    body += ",\"keyMode\":" +
            jsonString(manual ? QStringLiteral("MANUAL") : QStringLiteral("AUTOMATIC"));
    return body + '}';
}

// Returns the finished exchange, or null on a timeout or a refusal by the reader; in either null
// case last says which. The connection's error and the status are recorded before the refusal
// check.
std::unique_ptr<HttpExchange> JSONassetLink::sendRequest(const QNetworkRequest &request,
                                                         const QByteArray &body, qint64 limit,
                                                         const BodySink &sink, int deadlineMs)
{
    last = LastExchange();
    last.server = origin(request.url());
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse one may end the wait 5 % early
    auto exchange = std::make_unique<HttpExchange>(kMaxReplyHeader, limit, sink);
    connect(exchange.get(), &HttpExchange::finished, &loop, &QEventLoop::quit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The deadline covers the whole exchange, so a trickling server cannot
    // hold the caller longer than a silent one.
    timer.start(deadlineMs);
    exchange->start(request, body);
    // start can finish the exchange before the loop runs. The loop is entered only while the
    // exchange is still pending, since otherwise only the timer would end it.
    if (!exchange->isFinished())
        loop.exec();
    last.proxy = exchange->proxyUsed();
    // Still unfinished after the loop means the timer fired.
    if (!exchange->isFinished()) {
        qCDebug(lcServer).noquote() << "JSON timed out";
        last.timedOut = true;
        return nullptr; // its connection closes with it
    }
    last.status = exchange->status();
    last.socketError = exchange->socketError();
    last.error = exchange->errorString();
    if (!exchange->refusal().isEmpty()) {
        last.refusal = exchange->refusal();
        qCDebug(lcServer).noquote()
            << "JSON reply refused:" << exchange->refusal() << exchange->url().toDisplayString();
        return nullptr;
    }
    timer.stop();
    return exchange;
}

bool JSONassetLink::exchange(const QNetworkRequest &request, const QByteArray &body,
                             QByteArray *reply, QByteArray *replyToken)
{
    QByteArray data;
    // The whole body is gathered in memory, up to kMaxJsonReply. This returns false only when
    // sendRequest gave back nothing.
    const std::unique_ptr<HttpExchange> done = sendRequest(
        request, body, kMaxJsonReply,
        [&data](const QByteArray &piece) {
            data += piece;
            return true;
        },
        scaled(kDeadlineMs));
    if (!done)
        return false;
    // The status and a broken connection are not looked at: whatever body
    // came is judged by the call's own rule.
    if (replyToken)
        *replyToken = done->rawHeader("PLXT-Token");
    *reply = data;
    return true;
}

QNetworkRequest JSONassetLink::tokenRequest(const QString &path) const
{
    // Every call after login sends the token to a path under baseUrl.
    QNetworkRequest request(serverUrl(baseUrl + path));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("PLXT-Token", token);
    return request;
}

bool JSONassetLink::login(const QString &address, const QString &userName,
                          const QString &passwordDigest)
{
    QNetworkRequest request(serverUrl(address + QStringLiteral("/varnservice/login/")));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
#if QT_CONFIG(ssl)
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
#endif
    begin();
    // User "a b" gives "username=a+b&password=...". The password digest is encoded the same way.
    const QByteArray body =
        "username=" + formEncode(userName) + "&password=" + formEncode(passwordDigest);
    QByteArray reply;
    QByteArray replyToken;
    if (!exchange(request, body, &reply, &replyToken))
        return replyFailed(true);
    // The token is kept before the body is judged. baseUrl and loggedIn are set only once the body
    // passes, and the login holds only if a ping with the new token succeeds.
    token = replyToken;
    if (!ServerReply::login(reply))
        return replyFailed(true);
    baseUrl = address;
    loggedIn = true;
    return ping();
}

bool JSONassetLink::logout()
{
    begin();
    // Unlike the destructor, this waits the full deadline.
    return endLogin(scaled(kDeadlineMs));
}

bool JSONassetLink::endLogin(int deadlineMs)
{
    // Without a login there is nothing to end and no request is sent.
    if (!loggedIn)
        return true;
    QNetworkRequest request(serverUrl(baseUrl + QStringLiteral("/varnservice/login/")));
    request.setRawHeader("X-HTTP-Method-Override", "DELETE");
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("PLXT-Token", token);
    // An empty body makes this a GET that carries the DELETE override. The sink drops the body and
    // the status is not checked.
    const std::unique_ptr<HttpExchange> reply = sendRequest(
        request, QByteArray(), kMaxJsonReply, [](const QByteArray &) { return true; }, deadlineMs);
    // Answered or not, the login is over: new server settings take effect at once.
    loggedIn = false;
    token.clear();
    if (!reply) {
        // With no answer at all, the address is forgotten too.
        baseUrl.clear();
        return false;
    }
    return true;
}

namespace {
// Marked for translation here and translated by tr() where it is used, in the JSONassetLink
// context.
const char *const kNotLoggedIn =
    QT_TRANSLATE_NOOP("JSONassetLink", "Not logged in to the key-management server.");
} // namespace

bool JSONassetLink::ping()
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    QByteArray reply;
    if (!exchange(tokenRequest(QStringLiteral("/varnservice/system/ping")), QByteArray(), &reply) ||
        !ServerReply::ping(reply))
        return replyFailed();
    return true;
}

bool JSONassetLink::readSystem(QString &keyAddress, QString &keyPort)
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    QByteArray reply;
    if (!exchange(tokenRequest(QStringLiteral("/varnservice/system/")), QByteArray(), &reply))
        return replyFailed();
    if (ServerReply::system(reply, keyAddress, keyPort))
        return true;
    // A reply with a status below 400 whose body names no key server gets its own message. Error
    // statuses go to replyFailed.
    if (last.status > 0 && last.status < 400)
        return fail(Failure::UnexpectedReply,
                    tr("The server's system reply names no key server (keyAddress)."));
    return replyFailed();
}

bool JSONassetLink::findKey(const QString &serial)
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    QByteArray reply;
    const QString path =
        QStringLiteral("/varnservice/key/find/by/serial/") + QString::number(serialNumber(serial));
    // False means both "not found" and "failed". Only a real failure sets the failure fields,
    // which begin has just cleared: a 404, or a 2xx whose body does not confirm the key, is an
    // unknown key.
    const bool came = exchange(tokenRequest(path), QByteArray(), &reply);
    if (came && ServerReply::keyFound(reply))
        return true;
    // A key the server does not know is an answer, not a failure.
    const bool unknown = came && (last.status == 404 || (last.status >= 200 && last.status < 300));
    if (!unknown)
        replyFailed();
    return false;
}

bool JSONassetLink::createKey(const KeyInfo &info)
{
    begin();
    if (!loggedIn) {
        qCDebug(lcServer).noquote() << "login before adding keys";
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    }
    return sendKey(info, false);
}

bool JSONassetLink::updateKey(const KeyInfo &info)
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    return sendKey(info, true);
}

bool JSONassetLink::sendKey(const KeyInfo &info, bool update)
{
    const QByteArray body = keyBody(info);
    QNetworkRequest request = tokenRequest(QStringLiteral("/varnservice/key"));
    // Creation and update go to the same path; only the override header makes it an update.
    if (update)
        request.setRawHeader("X-HTTP-Method-Override", "PUT");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    QByteArray reply;
    if (!exchange(request, body, &reply) || !ServerReply::keyStored(reply, update))
        return replyFailed();
    return true;
}

bool JSONassetLink::fetchFirmware(const QString &folder)
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    return fetchArchive(QStringLiteral("/varnservice/system/firmware/download"), folder);
}

bool JSONassetLink::fetchImages(const QString &folder)
{
    begin();
    if (!loggedIn)
        return fail(Failure::NotLoggedIn, tr(kNotLoggedIn));
    // Images unpack into an "images" subfolder of folder; firmware unpacks into folder itself.
    return fetchArchive(QStringLiteral("/varnservice/system/image/download"),
                        QDir(folder).filePath(QStringLiteral("images")));
}

namespace {

// Unpacking takes as long as the archive makes it, so it runs on a thread of
// its own while the caller waits in a local event loop, as it does for the
// server: the window keeps answering meanwhile.
bool unpackAside(const QString &tarPath, const QString &target)
{
    // Atomic: Qt's wait for the thread is out of the thread sanitizer's sight.
    std::atomic<bool> done{false};
    QEventLoop loop;
    // The worker reads tarPath and target by reference. They stay alive because this function
    // waits for the thread before returning.
    const std::unique_ptr<QThread> worker(QThread::create([&done, &tarPath, &target] {
        TarArchive archive;
        archive.open(tarPath);
        done.store(archive.extractAll(target));
    }));
    // finished is emitted in the worker and queued to this thread, so a thread that ends before
    // exec starts still ends the loop.
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    // Waits until the thread has really ended before done is read.
    worker->wait();
    return done.load();
}

} // namespace

bool JSONassetLink::fetchArchive(const QString &path, const QString &target)
{
    // The settings folder's subfolders may not exist yet on a fresh machine.
    if (!QDir().mkpath(target)) {
        qCDebug(lcServer).noquote() << "Download: cannot create folder" << target;
        return fail(Failure::Storage, tr("The folder %1 cannot be created.").arg(target));
    }
    const QString tarPath = QDir(target).filePath(QStringLiteral("out.tar"));
    // The archive arrives beside its name and takes it only when complete.
    // Whatever lies at the part's name (a leftover, or a link planted there) is
    // removed, and a new file created, so nothing is written through a link.
    const QString partPath = tarPath + QStringLiteral(".part");
    QFile::remove(partPath);
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qCDebug(lcServer).noquote() << "Download: cannot create" << partPath << part.errorString();
        return fail(Failure::Storage, tr("The file %1 cannot be created.").arg(partPath));
    }
    // Counts the bytes the disk took, so an empty reply can be told apart.
    qint64 written = 0;
    // Streamed to the disk as it arrives, so memory stays flat whatever its size.
    const std::unique_ptr<HttpExchange> reply = sendRequest(
        tokenRequest(path), QByteArray(), kMaxArchive,
        [&](const QByteArray &piece) {
            if (part.write(piece) != piece.size()) {
                qCDebug(lcServer).noquote()
                    << "Download: cannot write" << partPath << part.errorString();
                return false;
            }
            written += piece.size();
            return true;
        },
        scaled(kDeadlineMs));
    // The flush result is kept for the storage check; the file is closed whatever the outcome.
    const bool stored = part.flush();
    part.close();
    if (!reply) {
        QFile::remove(partPath);
        // A piece the disk would not take is no fault of the reply.
        if (!stored)
            return fail(Failure::Storage, tr("The file %1 cannot be written.").arg(partPath));
        return replyFailed();
    }
    // A cut connection or an error page is no archive, even when it parses as one.
    if (reply->hasError()) {
        qCDebug(lcServer).noquote() << "Download: reply failed:" << reply->errorString();
        QFile::remove(partPath);
        if (last.status >= 200 && last.status < 300)
            return fail(Failure::UnexpectedReply, tr("The archive from %1 was cut short (%2).")
                                                      .arg(last.server, reply->errorString()));
        return replyFailed();
    }
    // The part file takes the archive's name only when the disk took every byte.
    if (!stored || !PathLayer::replaceFile(partPath, tarPath)) {
        qCDebug(lcServer).noquote() << "Download: cannot store" << tarPath;
        QFile::remove(partPath);
        return fail(Failure::Storage, tr("The archive cannot be stored as %1.").arg(tarPath));
    }
    // A zero-byte archive is reported as empty instead of being unpacked.
    if (written == 0) {
        qCDebug(lcServer).noquote() << "Download: empty reply for" << path;
        return fail(Failure::UnexpectedReply,
                    tr("The server at %1 sent an empty archive.").arg(last.server));
    }
    const bool done = unpackAside(tarPath, target);
    // The archive is removed after unpacking, whether or not it succeeded.
    QFile::remove(tarPath);
    if (!done)
        return fail(Failure::UnexpectedReply,
                    tr("The archive from %1 could not be unpacked.").arg(last.server));
    return true;
}
