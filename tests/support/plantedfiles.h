#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

// Things nobody should find in a folder of the tool's, planted there by a
// test: FIFOs, device nodes, huge sparse files, links.
namespace plantedfiles {

enum class Kind
{
    Fifo,
    Device,
    Sparse,
    LinkToFifo,
    LinkToDevZero
};

// 64 GiB of nothing: hashing it would take minutes, reading it all memory.
constexpr qint64 kSparseSize = qint64(64) * 1024 * 1024 * 1024;

// Only root may make a device node.
inline bool canMakeDevices()
{
    return ::geteuid() == 0;
}

// Puts a thing of the kind at path (its folder made first). False when it
// could not be made.
inline bool plant(Kind kind, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    const QByteArray name = QFile::encodeName(path);
    switch (kind) {
    case Kind::Fifo:
        return ::mkfifo(name.constData(), 0644) == 0;
    case Kind::Device: // what /dev/zero is: endless zeros
        return ::mknod(name.constData(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    case Kind::Sparse: {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.resize(kSparseSize);
    }
    case Kind::LinkToFifo: {
        const QString target = path + QStringLiteral(".fifo-target");
        return plant(Kind::Fifo, target) && QFile::link(target, path);
    }
    case Kind::LinkToDevZero:
        return QFile::link(QStringLiteral("/dev/zero"), path);
    }
    return false;
}

// Opens, for an instant, every FIFO a reader may be stuck opening, so a
// call that hangs on one can end once its test has failed.
inline void releaseFifo(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
}

// For a call the test must make on its own thread (a dialog's list, built
// in the window's thread): should it hang opening one of the FIFOs, the
// guard lets it go after a generous while, so the test fails on what the
// call then shows instead of hanging. Gone with the guard.
class FifoGuard
{
public:
    explicit FifoGuard(QStringList fifos) : fifos(std::move(fifos))
    {
        releaser = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_for(lock, std::chrono::seconds(60), [this] { return over; }))
                return;
            while (!over) {
                for (const QString &fifo : this->fifos)
                    releaseFifo(fifo);
                wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return over; });
            }
        });
    }
    ~FifoGuard()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        wake.notify_all();
        releaser.join();
    }
    FifoGuard(const FifoGuard &) = delete;
    FifoGuard &operator=(const FifoGuard &) = delete;

private:
    QStringList fifos;
    std::mutex mutex;
    std::condition_variable wake;
    bool over = false;
    std::thread releaser;
};

// Runs work on a thread of its own and lets the event loop run until it is
// done. False when it never came back: the fault these tests pin is a call
// that hangs, which must fail the test rather than hold the suite. Such a
// thread is left behind; the test has failed by then.
template <typename T> bool finishes(std::function<T()> work, T *result)
{
    struct State
    {
        std::atomic<bool> done{false};
        T value{};
    };
    auto state = std::make_shared<State>();
    std::thread([state, work] {
        state->value = work();
        state->done = true;
    }).detach();
    if (!QTest::qWaitFor([&state] { return state->done.load(); }, 60000))
        return false;
    *result = state->value;
    return true;
}

} // namespace plantedfiles
