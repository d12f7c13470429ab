// Feeds arbitrary bytes to the snapshot reader, as restore and the restore
// list read a snapshot file. What it takes must be something a key could
// hold, and must read back the same once written as the tool writes it.

#include "jsonkeys.h"
#include "keysnapshot.h"

#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "fuzz_snapshot: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// Fails on text longer than limit, on any NUL and on any character above 0xFF; the key texts get
// 31, the servers and profile texts 63.
void checkText(const QString &text, int limit, const char *what)
{
    if (text.size() > limit || text.contains(QChar(0)))
        fail(what, text);
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            fail("text beyond Latin-1 taken:", QString::fromLatin1(what));
}

void checkTaken(const KeySnapshot &s)
{
    // Exactly eight uppercase hex digits: "0012ABCD" passes, "12abcd" fails.
    static const QRegularExpression serial(QStringLiteral("^[0-9A-F]{8}$"));
    if (!serial.match(s.info.serial).hasMatch())
        fail("serial", s.info.serial);
    // An accepted read must mark the record valid, leave changed at 0 and set a valid taken time.
    if (!s.info.valid || s.info.changed != 0 || !s.taken.isValid())
        fail("key record not as read");
    for (const QString *text :
         {&s.info.box, &s.info.softwareVersion, &s.info.hardwareVersion, &s.info.cell, &s.info.pin,
          &s.info.puk, &s.info.apn, &s.info.user, &s.info.password})
        checkText(*text, 31, "key text");
    checkText(s.info.server, 63, "server");
    checkText(s.info.assetServer, 63, "asset server");
    // An empty port passes; a numeric one must fit in 16 bits, so "65535" passes and "70000"
    // fails.
    for (const QString *port : {&s.info.port, &s.info.assetPort})
        if (!port->isEmpty() && port->toUInt() > 65535)
            fail("port", *port);

    // With no profile list read, there must be no profiles and active must be 255.
    if (!s.profilesRead) {
        if (!s.profiles.isEmpty() || s.active != 255)
            fail("profiles without a profile list");
        return;
    }
    if (s.profiles.size() > 16)
        fail("more than 16 profiles");
    std::set<int> held;
    int last = -1;
    for (const NetProfile &p : s.profiles) {
        // Slots must rise strictly, so there are no duplicates and each lies in 0 to 15: 0, 3, 7
        // passes, while 3, 3 and 5, 2 fail.
        if (p.index > 15 || int(p.index) <= last)
            fail("slots out of order or range", QString::number(p.index));
        last = p.index;
        held.insert(p.index);
        for (const QString *text :
             {&p.name, &p.apn, &p.user, &p.password, &p.server, &p.assetServer})
            checkText(*text, 63, "profile text");
    }
    // 255 stands for no active slot; any other value must be one of the slots read.
    if (s.active != 255 && !held.count(s.active))
        fail("active slot not held", QString::number(s.active));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    // Inputs with a repeated JSON name are skipped, so only unambiguous objects are judged.
    if (fuzzjson::hasDuplicateNames(bytes))
        return 0;
    KeySnapshot snapshot;
    // A marker value that a refused read must leave in place, showing that refusal writes nothing.
    snapshot.info.serial = QStringLiteral("untouched");
    QString problem;
    if (!KeySnapshot::fromJson(bytes, &snapshot, &problem)) {
        if (problem.isEmpty())
            fail("refused without a reason");
        if (snapshot.info.serial != QLatin1String("untouched"))
            fail("refused but changed");
        return 0;
    }
    checkTaken(snapshot);

    // Written as the tool writes it, it reads back the same.
    const QByteArray written = snapshot.toJson();
    // The round trip compares bytes, not fields: the tool's own file must be accepted, and writing
    // it again must give identical text.
    KeySnapshot again;
    if (!KeySnapshot::fromJson(written, &again, &problem))
        fail("its own file refused:", problem);
    if (again.toJson() != written)
        fail("does not read back the same", QString::fromUtf8(written));
    return 0;
}
