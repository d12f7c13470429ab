/*
 * Runs an HTTP service on a background listener thread that answers a host's login, logout, ping,
 * system, key-record and archive download requests, and that can be told to misbehave per
 * endpoint. handle() logs each request and maps it to an Endpoint by method, path and the
 * X-HTTP-Method-Override header. It then either acts out a fault that replaces the answer, or asks
 * answer() for the right reply (answer() relies on login() and storeKey()), and send() writes that
 * reply out, reshaping the body for faults such as trickling, compression, inflation or endless
 * output. One mutex guards users, tokens, faults, key records, archives and the request log.
 * pause() waits on a condition tied to it, so stop() cuts every stalled or trickling reply short.
 * Key records can be kept in a JSON file through setStoreFile() and saveStore().
 */
#include "simulatedserver.h"

#include "tarbuilder.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <chrono>

#include <zlib.h>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Not "application/json" alone: that the library would compress, and a
// compressed trickle would arrive all at once.
constexpr const char *kJson = "application/json; charset=utf-8";
// One mebibyte plus one kibibyte of padding, so a padded JSON reply always passes 1 MiB.
constexpr qint64 kJsonPadding = (1 << 20) + 1024;
// 256 MiB plus one 512-byte tar block: the length an oversized archive announces.
constexpr quint64 kArchivePadding = (quint64(256) << 20) + 512;
// The wait before each trickled byte, scaled by timeScale in pause().
constexpr int kTrickleMs = 1000;
// Shorter bodies are padded to this length, so a trickle lasts at least 64 waits.
constexpr int kTrickleLength = 64;
constexpr int kStallMs = 10 * 60 * 1000;
// The piece size for both compressed padding and endless filling.
constexpr size_t kEndlessPiece = 64 * 1024;

// head, then padding bytes of fill, then tail, as one gzip or zlib ("deflate"
// in HTTP) stream, made piece by piece so the padding is never held whole.
// Runs of one byte are all the padding holds, so run-length matching packs
// them as tightly as deflate can (about a thousand to one) at little cost.
QByteArray compressed(bool gzip, const QByteArray &head, qint64 padding, char fill,
                      const QByteArray &tail)
{
    z_stream stream{};
    // A windowBits of 15 + 16 makes zlib write a gzip wrapper, while 15 alone gives the zlib
    // wrapper HTTP calls deflate. If setup fails, the result is an empty array.
    if (deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_RLE) != Z_OK)
        return QByteArray();
    QByteArray out;
    std::vector<unsigned char> buffer(256 * 1024);
    // Feeds one buffer to deflate. The loop goes on while the output buffer comes back full, since
    // deflate may then still hold output. A buffer left with room means the input is used up, or,
    // under Z_FINISH, that the stream is complete.
    const auto pump = [&](const QByteArray &data, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(reinterpret_cast<const char *>(buffer.data()),
                       int(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    pump(head, Z_NO_FLUSH);
    const QByteArray block(int(kEndlessPiece), fill);
    // A padding of 0 or less adds nothing. The last piece is cut to what is left, so 100000 bytes
    // go in as 65536 and then 34464.
    for (qint64 left = padding; left > 0; left -= block.size())
        pump(left >= block.size() ? block : block.left(int(left)), Z_NO_FLUSH);
    pump(tail, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray error(const QString &text)
{
    return json(QJsonObject{{QStringLiteral("error"), text}});
}

QByteArray md5Upper(const QString &password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper();
}

// application/x-www-form-urlencoded, decoded: "+" is a blank, "%XX" a byte.
QMap<QString, QString> formFields(const QByteArray &body)
{
    // Pairs without '=' are skipped, and a repeated name keeps its last value. '+' is replaced
    // before percent decoding, so "%2B" still yields a literal plus.
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        const int equals = pair.indexOf('=');
        if (equals < 0)
            continue;
        const auto decode = [](QByteArray part) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        fields.insert(decode(pair.left(equals)), decode(pair.mid(equals + 1)));
    }
    return fields;
}

#if defined(Q_OS_UNIX)
// Returns the port in host byte order, or -1 for any family other than IPv4 and IPv6.
int portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return -1;
}

// The library hands handlers no socket, so the connection is found by its two
// ports. With a zero linger time, closing it sends a reset; the descriptor
// number stays taken (by /dev/null) until the library closes it itself.
bool resetConnection(int localPort, int remotePort)
{
    // Only descriptors 3 to 4095 are searched. The first socket whose local and peer ports both
    // match is taken. If none matches or /dev/null cannot be opened, false is returned, and the
    // caller falls back to cutting the body short.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            continue;
        if (portOf(local) != localPort || portOf(peer) != remotePort)
            continue;
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0)
            return false;
        // dup2 closes the socket under this descriptor number with its zero linger, which sends
        // the reset, and leaves /dev/null in its place, so the library's later close does not hit
        // an unrelated descriptor.
        dup2(null, fd);
        close(null);
        return true;
    }
    return false;
}
#else
bool resetConnection(int, int)
{
    return false;
}
#endif

} // namespace

QByteArray SimulatedServer::Request::header(const QByteArray &name) const
{
    // handle() stores header names lowercased, so comparing against the lowercased name makes
    // lookups case-insensitive. The first match wins, and an absent header gives an empty array.
    for (const auto &h : headers)
        if (h.first == name.toLower())
            return h.second;
    return QByteArray();
}

bool SimulatedServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first == name.toLower())
            return true;
    return false;
}

SimulatedServer::SimulatedServer(double timeScale) : timeScale(timeScale) {}

SimulatedServer::~SimulatedServer()
{
    stop();
}

bool SimulatedServer::start(const QByteArray &bindHost, int bindPort)
{
    // Any running server is stopped first. stopping is then cleared, or pause() would return at
    // once for every request.
    stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = false;
    }
    server = std::make_unique<httplib::Server>();
    // Stalled handlers hold their thread until the server stops.
    server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server->set_keep_alive_timeout(1);
    // The listener waits in a bounded poll rather than a bare accept, so stop()
    // ends it even where shutting the listening socket down wakes no accept.
    server->set_idle_interval(0, 50 * 1000);
    server->set_read_timeout(2);
    // Request bodies over 4 MiB are rejected by the library.
    server->set_payload_max_length(4 << 20);
    // The library's default adds SO_REUSEPORT, which would let a second server
    // share a port in use without a word.
    server->set_socket_options([](auto sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes),
                   sizeof yes);
    });
    const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
        handle(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);

    // A port of 0 lets the library pick a free one and returns it. A failure there, or on a fixed
    // port, leaves no server behind.
    const int bound =
        bindPort == 0 ? server->bind_to_any_port(bindHost.toStdString())
                      : (server->bind_to_port(bindHost.toStdString(), bindPort) ? bindPort : -1);
    if (bound <= 0) {
        server.reset();
        return false;
    }
    boundPort = bound;
    host = bindHost;
    listener = std::thread([this] { server->listen_after_bind(); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits at most two seconds for the listener to run, yet reports success even if it is not
    // running by then.
    while (!server->is_running() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    return true;
}

// stopping is set and waiters are woken before the library is stopped, so handlers parked in
// pause() or feeding an endless body give back their pool threads and the stop can finish.
void SimulatedServer::stop()
{
    if (!server)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    server->stop();
    if (listener.joinable())
        listener.join();
    server.reset();
}

QString SimulatedServer::serverText() const
{
    return QStringLiteral("http://") + QString::fromLatin1(host);
}

QString SimulatedServer::address() const
{
    return serverText() + QLatin1Char(':') + QString::number(boundPort);
}

void SimulatedServer::addUser(const QString &name, const QString &password)
{
    std::lock_guard<std::mutex> guard(lock);
    users.insert(name, password);
}

void SimulatedServer::setSystem(const QString &address, int port)
{
    std::lock_guard<std::mutex> guard(lock);
    keyAddress = address;
    keyPort = port;
}

void SimulatedServer::setFault(Endpoint endpoint, Fault fault)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.insert(endpoint, fault);
}

void SimulatedServer::clearFaults()
{
    std::lock_guard<std::mutex> guard(lock);
    faults.clear();
}

void SimulatedServer::setInflation(qint64 bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    // Negative inflation counts as none.
    inflation = std::max<qint64>(0, bytes);
}

void SimulatedServer::setHeaderPadding(qint64 bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    // Never below 1, so the HugeHeader fault always adds at least one padding line.
    headerPadding = std::max<qint64>(1, bytes);
}

void SimulatedServer::setArchive(Endpoint download, const QByteArray &tar)
{
    std::lock_guard<std::mutex> guard(lock);
    (download == Endpoint::Images ? images : firmware) = tar;
}

// ok ends false when the folder does not exist, which gives an archive with no entries, or when
// any file cannot be read. An unreadable file is left out and the rest are still archived.
QByteArray SimulatedServer::archiveOf(const QString &folder, bool *ok)
{
    // Resolved once: a relative root makes relativeFilePath() hand back the
    // iterator's path unchanged, which filePath() would then join a second time.
    const QDir root(QFileInfo(folder).absoluteFilePath());
    if (ok)
        *ok = root.exists();
    QStringList entries;
    QDirIterator it(root.path(), QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << root.relativeFilePath(it.next());
    // Sorted, each folder comes before what it holds.
    entries.sort();
    TarBuilder builder;
    for (const QString &entry : entries) {
        const QFileInfo info(root.filePath(entry));
        if (info.isDir()) {
            builder.folder(QFile::encodeName(entry) + '/');
        } else {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                if (ok)
                    *ok = false;
                continue;
            }
            builder.file(QFile::encodeName(entry), file.readAll());
        }
    }
    return builder.bytes();
}

bool SimulatedServer::setArchiveFolder(Endpoint download, const QString &folder)
{
    bool ok = false;
    const QByteArray tar = archiveOf(folder, &ok);
    if (ok)
        setArchive(download, tar);
    return ok;
}

bool SimulatedServer::setStoreFile(const QString &path)
{
    // A path that does not exist yet starts an empty store and succeeds. An unreadable file or a
    // document that is not an object fails and keeps the previous store and path. Records are
    // keyed by serialNo, with the last of any duplicates kept and a missing serialNo read as 0.
    QMap<qint32, QJsonObject> loaded;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        if (!document.isObject())
            return false;
        for (const QJsonValue &value : document.object().value(QStringLiteral("keys")).toArray()) {
            const QJsonObject key = value.toObject();
            loaded.insert(key.value(QStringLiteral("serialNo")).toInt(), key);
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    storeFile = path;
    keyStore = loaded;
    return true;
}

// Caller holds the lock, as storeKey does. QSaveFile writes to a temporary file that commit() puts
// in place, so the store file is never left half written. If the file cannot be opened, nothing is
// saved and nothing is reported.
void SimulatedServer::saveStore() const
{
    if (storeFile.isEmpty())
        return;
    QJsonArray list;
    for (const QJsonObject &key : keyStore)
        list.append(key);
    QSaveFile file(storeFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("keys"), list}}).toJson());
        file.commit();
    }
}

QMap<qint32, QJsonObject> SimulatedServer::keys() const
{
    std::lock_guard<std::mutex> guard(lock);
    return keyStore;
}

QList<SimulatedServer::Request> SimulatedServer::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void SimulatedServer::clearRequests()
{
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
}

QList<QByteArray> SimulatedServer::issuedTokens() const
{
    std::lock_guard<std::mutex> guard(lock);
    return issued;
}

// Caller holds the lock. An empty or unknown token gives an empty user name, which answer() treats
// as unauthorised.
QString SimulatedServer::userOf(const QByteArray &token) const
{
    return token.isEmpty() ? QString() : tokens.value(token);
}

bool SimulatedServer::pause(int ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // The wait is scaled, so 1000 ms at a timeScale of 0.01 waits 10 ms.
    const auto wait = std::chrono::microseconds(qint64(ms * 1000.0 * timeScale));
    // Returns false when stopping is set before or during the wait, and true when the full time
    // passed.
    return !wake.wait_for(guard, wait, [this] { return stopping; });
}

void SimulatedServer::handle(const httplib::Request &in, httplib::Response &response)
{
    Request request;
    request.method = QByteArray::fromStdString(in.method);
    request.path = QByteArray::fromStdString(in.path);
    request.body = QByteArray::fromStdString(in.body);
    // Header names are lowercased once here so the Request lookups can match them.
    for (const auto &h : in.headers)
        request.headers << qMakePair(QByteArray::fromStdString(h.first).toLower(),
                                     QByteArray::fromStdString(h.second));

    const QByteArray &path = request.path;
    const QByteArray override = request.header("X-HTTP-Method-Override").toUpper();
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // A negative serial is accepted in the path.
    static const QRegularExpression findPath(
        QStringLiteral("^/varnservice/key/find/by/serial/-?[0-9]+$"));
    request.known = true;
    // Logout arrives as a GET carrying a DELETE override. A POST to the key resource counts as an
    // update under a PUT override and as a create otherwise.
    if (post && path == "/varnservice/login/")
        request.endpoint = Endpoint::Login;
    else if (get && path == "/varnservice/login/" && override == "DELETE")
        request.endpoint = Endpoint::Logout;
    else if (get && path == "/varnservice/system/ping")
        request.endpoint = Endpoint::Ping;
    else if (get && path == "/varnservice/system/")
        request.endpoint = Endpoint::System;
    else if (get && findPath.match(QString::fromLatin1(path)).hasMatch())
        request.endpoint = Endpoint::FindKey;
    else if (post && path == "/varnservice/key")
        request.endpoint = override == "PUT" ? Endpoint::UpdateKey : Endpoint::CreateKey;
    else if (get && path == "/varnservice/system/firmware/download")
        request.endpoint = Endpoint::Firmware;
    else if (get && path == "/varnservice/system/image/download")
        request.endpoint = Endpoint::Images;
    else
        request.known = false;

    Fault fault = Fault::None;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Every request is logged, even an unknown one and one about to be failed on purpose.
        received << request;
        if (request.known)
            fault = faults.value(request.endpoint, Fault::None);
    }
    if (!request.known) {
        send(Reply{404, error(QStringLiteral("no such resource")), kJson, {}}, Fault::None,
             response);
        return;
    }

    switch (fault) {
    // Holds the handler for ten scaled minutes or until stop(), then answers 503.
    case Fault::Stall:
        pause(kStallMs);
        send(Reply{503, error(QStringLiteral("stalled")), kJson, {}}, Fault::None, response);
        return;
    case Fault::Reset:
        // If no socket is found, 1000 bytes are announced and the provider fails on its first
        // call, so the reply at least ends early.
        if (!resetConnection(in.local_port, in.remote_port))
            response.set_content_provider(size_t(1000), "application/octet-stream",
                                          [](size_t, size_t, httplib::DataSink &) {
                                              return false; // cut short at least
                                          });
        return;
    case Fault::ServerError:
        send(Reply{500,
                   "<html><head><title>500 Internal Server Error</title></head>"
                   "<body><h1>Internal Server Error</h1></body></html>",
                   "text/html",
                   {}},
             Fault::None, response);
        return;
    case Fault::NotJson:
        send(Reply{200, "this is not JSON {", "text/plain", {}}, Fault::None, response);
        return;
    case Fault::RefuseToken:
        send(Reply{401, error(QStringLiteral("token refused")), kJson, {}}, Fault::None, response);
        return;
    default:
        break;
    }
    send(answer(request.endpoint, request, fault), fault, response);
}

SimulatedServer::Reply SimulatedServer::answer(Endpoint endpoint, const Request &request,
                                               Fault fault)
{
    // Login is the only endpoint that needs no token.
    if (endpoint == Endpoint::Login)
        return login(request, fault);

    // A unique_lock is used so the key-writing case can release it before calling storeKey, which
    // takes the same non-recursive mutex itself.
    std::unique_lock<std::mutex> guard(lock);
    const QByteArray token = request.header("PLXT-Token");
    const QString user = userOf(token);
    if (user.isEmpty())
        return Reply{401, error(QStringLiteral("missing or unknown token")), kJson, {}};

    switch (endpoint) {
    case Endpoint::Logout:
        tokens.remove(token);
        return Reply{
            200, json({{QStringLiteral("result"), QStringLiteral("logged out")}}), kJson, {}};
    case Endpoint::Ping:
        return Reply{
            200, json({{QStringLiteral("result"), QJsonObject{{"username", user}}}}), kJson, {}};
    case Endpoint::System: {
        QJsonObject result;
        if (!keyAddress.isEmpty()) {
            result.insert(QStringLiteral("keyAddress"), keyAddress);
            result.insert(QStringLiteral("keyPort"), keyPort);
        }
        return Reply{200, json({{QStringLiteral("result"), result}}), kJson, {}};
    }
    case Endpoint::FindKey: {
        // The serial is the last path segment. One that does not fit in an int reads as 0.
        const qint32 serial = request.path.mid(request.path.lastIndexOf('/') + 1).toInt();
        if (!keyStore.contains(serial))
            return Reply{404, error(QStringLiteral("no key %1").arg(serial)), kJson, {}};
        return Reply{200, json({{QStringLiteral("result"), keyStore.value(serial)}}), kJson, {}};
    }
    case Endpoint::CreateKey:
    case Endpoint::UpdateKey:
        guard.unlock();
        return storeKey(request);
    case Endpoint::Firmware:
        return Reply{200, firmware, "application/x-tar", {}};
    case Endpoint::Images:
        return Reply{200, images, "application/x-tar", {}};
    case Endpoint::Login:
        break;
    }
    return Reply{500, error(QStringLiteral("unhandled")), kJson, {}};
}

// The password field must be the uppercase hex MD5 of the stored password. Under the NoUserName
// fault any credentials are accepted and the reply's userName is empty. A token for an empty name
// is filed under "anonymous". The token is 32 hex digits made of two random 64-bit numbers, each
// zero-padded to 16.
SimulatedServer::Reply SimulatedServer::login(const Request &request, Fault fault)
{
    const QMap<QString, QString> fields = formFields(request.body);
    const QString name = fields.value(QStringLiteral("username"));
    const QByteArray digest = fields.value(QStringLiteral("password")).toLatin1();

    std::lock_guard<std::mutex> guard(lock);
    const bool known = users.contains(name) && md5Upper(users.value(name)) == digest;
    if (!known && fault != Fault::NoUserName)
        return Reply{
            401,
            json({{QStringLiteral("result"), QJsonValue()},
                  {QStringLiteral("error"), QStringLiteral("wrong user name or password")}}),
            kJson,
            {}};
    const QByteArray token =
        QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0') +
        QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0');
    tokens.insert(token, name.isEmpty() ? QStringLiteral("anonymous") : name);
    issued << token;
    const QString shown = fault == Fault::NoUserName ? QString() : name;
    return Reply{200, json({{QStringLiteral("result"), QJsonObject{{"userName", shown}}}}), kJson,
                 token};
}

// The body must be a JSON object with a numeric serialNo. Anything else gets a 400 with the
// parser's message, which reports no error when the JSON is valid but not an object. The HTTP
// status is 200 in both of the other cases, and the whole store is saved after every write.
SimulatedServer::Reply SimulatedServer::storeKey(const Request &request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    const QJsonObject key = document.object();
    if (!document.isObject() || !key.value(QStringLiteral("serialNo")).isDouble())
        return Reply{400,
                     json({{QStringLiteral("rc"), 400},
                           {QStringLiteral("error"),
                            QStringLiteral("not a key record: ") + parseError.errorString()}}),
                     kJson,
                     {}};
    const qint32 serial = key.value(QStringLiteral("serialNo")).toInt();
    std::lock_guard<std::mutex> guard(lock);
    // Lenient like many real services: a create of a known key updates it and
    // an update of an unknown one creates it; the code tells which happened.
    const bool existed = keyStore.contains(serial);
    keyStore.insert(serial, key);
    saveStore();
    return Reply{
        200, json({{QStringLiteral("rc"), existed ? 202 : 201}, {"result", key}}), kJson, {}};
}

void SimulatedServer::send(const Reply &reply, Fault fault, httplib::Response &response)
{
    response.status = reply.status;
    if (!reply.token.isEmpty())
        response.set_header("PLXT-Token", reply.token.toStdString());
    const std::string type = reply.contentType.toStdString();
    const bool jsonReply = reply.contentType == kJson;

    if (fault == Fault::Trickle) {
        QByteArray body = reply.body;
        if (body.size() < kTrickleLength)
            body += QByteArray(kTrickleLength - body.size(), ' '); // still the same JSON
        // The provider is handed the full length but writes one byte per call after each pause. It
        // stops early once stopping is set.
        auto shared = std::make_shared<std::string>(body.toStdString());
        response.set_content_provider(
            shared->size(), type, [this, shared](size_t offset, size_t, httplib::DataSink &sink) {
                if (!pause(kTrickleMs))
                    return false;
                return sink.write(shared->data() + offset, 1);
            });
        return;
    }
    if (fault == Fault::Oversized && jsonReply) {
        // The right reply with a member that takes it past 1 MiB, sent without
        // a length so that only counting the bytes can catch it.
        QJsonObject object = QJsonDocument::fromJson(reply.body).object();
        // The body is parsed again and a padding member is added, which keeps the reply valid
        // JSON.
        object.insert(QStringLiteral("padding"), QString(int(kJsonPadding), QLatin1Char('x')));
        auto shared = std::make_shared<std::string>(json(object).toStdString());
        response.set_chunked_content_provider(
            type, [shared](size_t offset, httplib::DataSink &sink) {
                if (offset >= shared->size()) {
                    sink.done();
                    return true;
                }
                const size_t piece = std::min<size_t>(64 * 1024, shared->size() - offset);
                return sink.write(shared->data() + offset, piece);
            });
        return;
    }
    if (fault == Fault::Oversized) {
        // An archive announced past 256 MiB: the real one, then zero blocks.
        auto shared = std::make_shared<std::string>(reply.body.toStdString());
        // Writes the real archive first, then zeros up to the announced length, each call giving
        // at most what the library asks for.
        response.set_content_provider(
            kArchivePadding, type, [shared](size_t offset, size_t length, httplib::DataSink &sink) {
                static const std::string zeros(64 * 1024, '\0');
                if (offset < shared->size())
                    return sink.write(shared->data() + offset,
                                      std::min(length, shared->size() - offset));
                return sink.write(zeros.data(), std::min(length, zeros.size()));
            });
        return;
    }
    if (fault == Fault::Gzip || fault == Fault::Deflate) {
        qint64 padding = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            padding = inflation;
        }
        // A JSON reply gets a member of blanks in front, an archive zero
        // blocks behind, which end it: both stay what they were.
        QByteArray head = reply.body;
        QByteArray tail;
        char fill = '\0';
        // For a JSON object, head opens a padding string and tail closes it and carries on with
        // the original members. For example, {"result":1} becomes {"padding":"
        // ...","result":1}, and "{}" becomes the padding member alone.
        if (jsonReply && reply.body.startsWith('{') && padding > 0) {
            head = "{\"padding\":\"";
            tail = reply.body == "{}" ? QByteArray("\"}") : "\"," + reply.body.mid(1);
            fill = ' ';
        } else {
            // Anything else, such as a tar archive, gets zero bytes behind it, rounded up to whole
            // 512-byte blocks. For example, 1000 becomes 1024, and 0 stays 0.
            padding = (padding + 511) / 512 * 512;
        }
        response.set_header("Content-Encoding", fault == Fault::Gzip ? "gzip" : "deflate");
        response.set_content(
            compressed(fault == Fault::Gzip, head, padding, fill, tail).toStdString(), type);
        return;
    }
    if (fault == Fault::Endless) {
        // The start of the right reply, then blanks (JSON) or zeros (an
        // archive) for as long as the client reads them.
        const bool json = jsonReply && reply.body.startsWith('{');
        auto start =
            std::make_shared<std::string>(json ? "{\"padding\":\"" : reply.body.toStdString());
        auto fill = std::make_shared<std::string>(kEndlessPiece, json ? ' ' : '\0');
        // The first call writes the start from the given offset. Every later call writes a full
        // piece of fill, until stop() or the client stops reading.
        response.set_chunked_content_provider(
            type, [this, start, fill](size_t offset, httplib::DataSink &sink) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (stopping)
                        return false;
                }
                if (offset < start->size())
                    return sink.write(start->data() + offset, start->size() - offset);
                return sink.write(fill->data(), fill->size());
            });
        return;
    }
    if (fault == Fault::HugeHeader) {
        qint64 size = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            size = headerPadding;
        }
        // In lines of a kilobyte: the library formats one long line slowly.
        const std::string line(1000, 'p');
        // One header is added per 1000 bytes, rounded up, so 2500 bytes give X-Padding-0 to
        // X-Padding-2. The normal body then follows.
        for (qint64 i = 0; i * qint64(line.size()) < size; ++i)
            response.set_header("X-Padding-" + std::to_string(i), line);
    }
    // Faults without special handling here, such as None or NoUserName, get the body as it is.
    response.set_content(reply.body.toStdString(), type);
}
