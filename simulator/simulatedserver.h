#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// A key-management server to run the tool against: a real HTTP server on its
// own threads, serving the "/varnservice/" API from its own state (users,
// login tokens, the system reply, keys by serial, two archives). It can be
// told to misbehave per endpoint.
class SimulatedServer
{
public:
    enum class Endpoint
    {
        Login,
        Logout,
        Ping,
        System,
        FindKey,
        CreateKey,
        UpdateKey,
        Firmware,
        Images
    };

    enum class Fault
    {
        None,
        Stall,       // answers nothing until the server stops
        Trickle,     // the right reply, one byte a second
        ServerError, // status 500 with an HTML page
        NotJson,     // status 200 with a body that is no JSON
        Oversized,   // the right reply padded past 1 MiB (archives: past 256 MiB)
        RefuseToken, // status 401 whatever the token
        Reset,       // the connection is reset before any reply
        NoUserName,  // login only: a token, but an empty "userName"
        Gzip,        // the right reply, gzip-compressed whatever the client asked for
        Deflate,     // the same, deflate-compressed
        Endless,     // the right reply's start, then padding that never ends
        HugeHeader,  // the right reply behind header fields far larger than any real ones
    };

    // One request as received. Header names are in lower case; their order on
    // the wire is not kept.
    struct Request
    {
        Endpoint endpoint = Endpoint::Login;
        bool known = false; // false for a path the API does not have
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    // timeScale shortens the trickle's second per byte and the stall.
    explicit SimulatedServer(double timeScale = 1.0);
    ~SimulatedServer();
    SimulatedServer(const SimulatedServer &) = delete;
    SimulatedServer &operator=(const SimulatedServer &) = delete;

    // Listens on host and port (0: a free one). False when it cannot bind.
    bool start(const QByteArray &host = "127.0.0.1", int port = 0);
    void stop();
    int port() const { return boundPort; }
    // "http://" and the host, as the tool stores it beside the port.
    QString serverText() const;
    // The login address: scheme, host, ":" and port.
    QString address() const;

    void addUser(const QString &name, const QString &password);
    // An empty keyAddress makes the system reply carry none.
    void setSystem(const QString &keyAddress, int keyPort);
    void setFault(Endpoint endpoint, Fault fault);
    void clearFaults();
    // Bytes of padding the Gzip and Deflate replies carry before compression,
    // so that they inflate far beyond what is sent (default none: just the
    // right reply compressed), and the size of the HugeHeader fields (default
    // 1 MiB in all).
    void setInflation(qint64 bytes);
    void setHeaderPadding(qint64 bytes);

    // The archive the download of Firmware or Images answers with (empty: an empty body).
    void setArchive(Endpoint download, const QByteArray &tar);
    // The same, built from the files and folders below folder.
    bool setArchiveFolder(Endpoint download, const QString &folder);
    static QByteArray archiveOf(const QString &folder, bool *ok = nullptr);

    // Keys are kept by serial; with a store file they are read from it now
    // and written to it on every change.
    bool setStoreFile(const QString &path);
    QMap<qint32, QJsonObject> keys() const;

    QList<Request> requests() const;
    void clearRequests();
    // Tokens handed out by logins, oldest first.
    QList<QByteArray> issuedTokens() const;

private:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QByteArray token;
    };

    void handle(const httplib::Request &request, httplib::Response &response);
    Reply answer(Endpoint endpoint, const Request &request, Fault fault);
    Reply login(const Request &request, Fault fault);
    Reply storeKey(const Request &request);
    QString userOf(const QByteArray &token) const; // lock held
    void saveStore() const;                        // lock held
    bool pause(int ms);                            // false when the server stops meanwhile
    void send(const Reply &reply, Fault fault, httplib::Response &response);

    double timeScale;
    int boundPort = 0;
    QByteArray host;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;

    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    QMap<QString, QString> users; // name -> password
    QMap<QByteArray, QString> tokens;
    QList<QByteArray> issued;
    QString keyAddress;
    int keyPort = 0;
    QMap<Endpoint, Fault> faults;
    qint64 inflation = 0;
    qint64 headerPadding = qint64(1) << 20;
    QByteArray firmware;
    QByteArray images;
    QString storeFile;
    QMap<qint32, QJsonObject> keyStore;
    QList<Request> received;
};

Q_DECLARE_METATYPE(SimulatedServer::Endpoint)
Q_DECLARE_METATYPE(SimulatedServer::Fault)
