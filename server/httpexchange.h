#pragma once

#include "httpreply.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

class QTcpSocket;

// One HTTP request and its reply on a connection of its own, in the thread
// that starts it. Qt's network access manager is not used: it inflates
// compressed bodies whatever it was asked, buffers what the caller has not
// read yet without bound, and reads a reply's header in a thread of its own
// that no abort reaches, so a server sending an endless header held that
// thread (and the close of the tool) for seconds. Here the head and the body
// are read through a small buffer into HttpReplyReader, with its caps, and an
// abort closes the connection at once.
//
// The application-wide proxy is used as Qt's own classes would (none for
// loopback hosts); plain HTTP goes to an HTTP proxy as a request naming the
// whole URL. Redirects are replies like any other: following one would carry
// the token to a host the technician never chose.
class HttpExchange : public QObject
{
    Q_OBJECT

public:
    HttpExchange(qint64 headerLimit, qint64 bodyLimit, HttpReplyReader::BodySink sink,
                 QObject *parent = nullptr);
    ~HttpExchange() override;

    // Sends request: a GET when body is empty, else a POST with body. The
    // request's raw headers go out in their order; Host, the body's length,
    // "Accept-Encoding: identity" and "Connection: close" are added.
    void start(const QNetworkRequest &request, const QByteArray &body);

    bool isFinished() const { return over; }
    // Set when the reply broke one of the reader's caps or came compressed:
    // the reason. Such an exchange has no reply to speak of.
    QString refusal() const { return refused; }
    // A reply came, but the connection failed, the reply was not HTTP as we
    // read it, or its status is an error (400 and up).
    bool hasError() const { return !errorText.isEmpty(); }
    QString errorString() const { return errorText; }
    int status() const { return reader.status(); }
    // The connection's own failure, when it failed before a reply came
    // (UnknownSocketError otherwise), and the proxy it went through, if any
    // ("host:port").
    QAbstractSocket::SocketError socketError() const { return connectionError; }
    QString proxyUsed() const { return proxyText; }
    QByteArray rawHeader(const QByteArray &name) const { return reader.header(name); }
    QUrl url() const { return target; }

    // What is read from the connection at a time, and all it may buffer.
    static constexpr qint64 kReadPiece = 64 * 1024;

signals:
    void finished();

private:
    void send();
    void readSome();
    void connectionEnded();
    void fail(const QString &why);
    void finish();

    HttpReplyReader reader;
    std::unique_ptr<QTcpSocket> socket;
    std::vector<char> buffer;
    QUrl target;
    QByteArray requestBytes;
    QString refused;
    QString errorText;
    QAbstractSocket::SocketError connectionError = QAbstractSocket::UnknownSocketError;
    QString proxyText;
    bool over = false;
};
