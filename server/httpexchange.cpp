/*
 * Carries one HTTP/1.1 request and its reply over a socket of its own, plain or TLS, either direct
 * or through a proxy. start builds the whole request in requestBytes, creates the socket and
 * connects its signals. send writes the request once the connection is up, and readSome passes the
 * reply in pieces of kReadPiece bytes to the HttpReplyReader. Every ending (a complete reply, a
 * closed connection, a socket error or fail) goes through finish. The over flag lets finish run
 * only once: it sets errorText or refused from the reader's state, aborts the socket and emits
 * finished.
 */
#include "httpexchange.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#include <QSslSocket>
#endif

namespace {

// Host and port as the Host header and a proxy's request line name them.
QByteArray authority(const QUrl &url, int defaultPort)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal gets brackets, and the port is added only when it is not the scheme's
    // default. For example, ::1 on port 8080 gives "[::1]:8080", and example.org on 80 gives
    // "example.org".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(defaultPort);
    if (port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

QByteArray originForm(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// A header the request writes itself; a value with a line break would start
// a header (or a request) of its own.
bool fitsOnOneLine(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool isOurs(const QByteArray &name)
{
    // start writes these headers itself, so copies from the request are skipped instead of being
    // sent twice.
    for (const char *own : {"Host", "Accept-Encoding", "Connection", "Proxy-Authorization"})
        if (name.compare(own, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The first proxy Qt's own classes would take for url that this client can use.
QNetworkProxy proxyFor(const QUrl &url)
{
    // Proxy types this client cannot speak are passed over. With none left, the connection is
    // direct.
    for (const QNetworkProxy &proxy :
         QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
        case QNetworkProxy::Socks5Proxy:
            return proxy;
        default:
            break;
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace

HttpExchange::HttpExchange(qint64 headerLimit, qint64 bodyLimit, HttpReplyReader::BodySink sink,
                           QObject *parent)
    : QObject(parent), reader(headerLimit, bodyLimit, std::move(sink)), buffer(size_t(kReadPiece))
{
}

HttpExchange::~HttpExchange()
{
    if (socket) {
        // The socket is cut off from this object before abort, so the signals abort raises do not
        // reach an object that is being destroyed.
        socket->disconnect(this);
        socket->abort();
    }
}

void HttpExchange::start(const QNetworkRequest &request, const QByteArray &body)
{
    target = request.url();
    const QString scheme = target.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    // A scheme other than http or https, or a URL without a host, fails before any socket exists.
    // finished is then emitted from inside start.
    if ((scheme != QLatin1String("http") && !tls) || target.host().isEmpty()) {
        fail(QStringLiteral("cannot send to %1").arg(target.toDisplayString()));
        return;
    }
    const int defaultPort = tls ? 443 : 80;
    const QNetworkProxy proxy = proxyFor(target);
    const bool httpProxy =
        proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy;
    // Plain HTTP is handed to an HTTP proxy whole; TLS goes through it in a tunnel.
    const bool forwarded = httpProxy && !tls;

    const QByteArray host = authority(target, defaultPort);
    // An empty body always means GET, and any body means POST.
    QByteArray head = body.isEmpty() ? "GET " : "POST ";
    head += forwarded ? scheme.toLatin1() + "://" + host + originForm(target) : originForm(target);
    head += " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray &name : request.rawHeaderList()) {
        if (isOurs(name))
            continue;
        const QByteArray value = request.rawHeader(name);
        if (!fitsOnOneLine(name) || !fitsOnOneLine(value)) {
            fail(QStringLiteral("header %1 holds a line break").arg(QString::fromLatin1(name)));
            return;
        }
        head += name + ": " + value + "\r\n";
    }
    // A Content-Length that the caller set is kept as it is.
    if (!body.isEmpty() && !request.hasRawHeader("Content-Length"))
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Credentials go in a header only when the request is forwarded. For a tunnel or SOCKS, the
    // proxy set on the socket carries them.
    if (forwarded && !proxy.user().isEmpty())
        head += "Proxy-Authorization: Basic " +
                (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64() + "\r\n";
    // One exchange per connection: nothing of one reply can be taken for the next.
    head += "Accept-Encoding: identity\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
    requestBytes = head + body;

    if (tls) {
#if QT_CONFIG(ssl)
        auto *secure = new QSslSocket;
        // TLS settings are taken from the request.
        secure->setSslConfiguration(request.sslConfiguration());
        socket.reset(secure);
        connect(secure, &QSslSocket::encrypted, this, &HttpExchange::send);
#else
        fail(QStringLiteral("TLS is not available in this build"));
        return;
#endif
    } else {
        socket = std::make_unique<QTcpSocket>();
        connect(socket.get(), &QTcpSocket::connected, this, &HttpExchange::send);
    }
    // Qt reads no more from the connection than this until it is taken, so a
    // fast server waits for us instead of filling memory.
    socket->setReadBufferSize(kReadPiece);
    // A forwarded request connects to the proxy as an ordinary host, so the socket itself uses no
    // proxy. For a tunnel or SOCKS, Qt's socket goes through the proxy.
    socket->setProxy(forwarded || proxy.type() == QNetworkProxy::NoProxy
                         ? QNetworkProxy(QNetworkProxy::NoProxy)
                         : proxy);
    connect(socket.get(), &QTcpSocket::readyRead, this, &HttpExchange::readSome);
    connect(socket.get(), &QTcpSocket::disconnected, this, &HttpExchange::connectionEnded);
    connect(socket.get(), &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                // The server closing the connection is the expected end under "Connection: close",
                // not an error.
                if (error == QAbstractSocket::RemoteHostClosedError) {
                    connectionEnded();
                } else {
                    connectionError = error;
                    fail(socket->errorString());
                }
            });

    // proxyText is set only when a proxy is in use.
    if (proxy.type() != QNetworkProxy::NoProxy)
        proxyText = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
    const QString peer = forwarded ? proxy.hostName() : target.host();
    const quint16 port = forwarded ? proxy.port() : quint16(target.port(defaultPort));
#if QT_CONFIG(ssl)
    if (tls) {
        static_cast<QSslSocket *>(socket.get())->connectToHostEncrypted(peer, port);
        return;
    }
#endif
    socket->connectToHost(peer, port);
}

void HttpExchange::send()
{
    // Nothing is written once the exchange is over.
    if (!over)
        socket->write(requestBytes);
}

void HttpExchange::readSome()
{
    // Reading in a loop empties what the limited read buffer holds, kReadPiece bytes at a time,
    // until nothing is left.
    while (!over) {
        const qint64 got = socket->read(buffer.data(), kReadPiece);
        if (got <= 0)
            break;
        reader.feed(buffer.data(), got);
        // Once the reader has a complete reply, any bytes after it are not read.
        if (reader.isOver()) {
            finish();
            return;
        }
    }
}

void HttpExchange::connectionEnded()
{
    if (over)
        return;
    readSome(); // what the connection held before it ended
    if (over)
        return;
    // close tells the reader that no more bytes will come, and its state then decides the outcome
    // in finish.
    reader.close();
    finish();
}

void HttpExchange::fail(const QString &why)
{
    if (over)
        return;
    // A reader that is already Broken, or Done with a status of 400 or more, replaces this text in
    // finish.
    errorText = why;
    finish();
}

void HttpExchange::finish()
{
    if (over)
        return;
    // Setting the flag first turns any call that re-enters from abort or from a receiver of
    // finished into a no-op.
    over = true;
    switch (reader.state()) {
    case HttpReplyReader::State::Refused:
        refused = reader.failure();
        break;
    case HttpReplyReader::State::Broken:
        errorText = reader.failure();
        break;
    case HttpReplyReader::State::Done:
        // Only a status of 400 or more counts as a failure. For example, 404 gives "server
        // answered with status 404".
        if (reader.status() >= 400)
            errorText = QStringLiteral("server answered with status %1").arg(reader.status());
        break;
    default:
        if (errorText.isEmpty())
            errorText = QStringLiteral("no complete reply");
        break;
    }
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
    // finished is emitted once per exchange, sometimes before start has returned.
    emit finished();
}
