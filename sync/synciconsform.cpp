#include "synciconsform.h"

#include "ui_synciconsform.h"

#include "synclog.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Looks for the package of the key plugged in on a thread of its own, since
// that hashes every package of the store. The form hands it the latest key
// to look for; each look ends in a result, which the form takes when told by
// a queued call of offerReady(). A look for a key that has gone stops at the
// next package. Everything handed over passes the lock, so the hand-over is
// plain to see, for the thread sanitizer too.
class OfferCheck
{
public:
    struct Request
    {
        quint64 connection = 0;
        uint32_t type = 0;
        uint32_t keyVersion = 0;
        QString software;
    };
    struct Result
    {
        quint64 connection = 0;
        bool found = false;
        AssetFileVersion::meta package;
    };

    explicit OfferCheck(QObject *form) : form(form) {}

    // Waits for the look under way, which stops at its next package.
    ~OfferCheck()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

    void look(const Request &request)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            next = request;
            requested = true;
            latest = request.connection;
            if (!thread.joinable())
                thread = std::thread(&OfferCheck::run, this);
        }
        wake.notify_all();
    }

    // A connection change: what is looked for now is for no one.
    void forget(quint64 connection) { latest = connection; }

    std::deque<Result> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::deque<Result> out;
        out.swap(results);
        return out;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || requested; });
            if (stopping)
                return;
            const Request request = next;
            requested = false;
            guard.unlock();
            const Result result = find(request);
            guard.lock();
            if (stopping)
                return;
            results.push_back(result);
            // The form is there: it ends this thread before it goes.
            QMetaObject::invokeMethod(form, "offerReady", Qt::QueuedConnection);
        }
    }

    Result find(const Request &request) const
    {
        Result result;
        result.connection = request.connection;
        const auto current = [this, &request] { return latest == request.connection && !stopping; };
        // The highest version wins, whatever the folders are called; on a tie
        // the later folder.
        for (const AssetFileVersion::meta &package : AssetFileVersion::versionList(current)) {
            if (package.major != request.type)
                continue;
            qCDebug(lcSync).noquote()
                << "Found version:" << package.versionText << request.software;
            if (package.version > request.keyVersion &&
                (!result.found || package.version >= result.package.version)) {
                result.package = package;
                result.found = true;
            }
        }
        return result;
    }

    QObject *const form;
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<quint64> latest{0};
    bool requested = false;
    Request next;
    std::deque<Result> results;
};

SyncIconsForm::SyncIconsForm(QWidget *parent)
    : QWidget(parent), ui(new Ui::SyncIconsForm), offerCheck(std::make_unique<OfferCheck>(this))
{
    ui->setupUi(this);
    ui->progressBar->hide();
    ui->label->hide();
    // The bar and the label share one place, which stays while both are hidden.
    for (QWidget *shared :
         {static_cast<QWidget *>(ui->progressBar), static_cast<QWidget *>(ui->label)}) {
        QSizePolicy policy = shared->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        shared->setSizePolicy(policy);
    }
    AssetFileVersion::registerMetaType();
    connect(ui->syncButton, SIGNAL(clicked(bool)), this, SLOT(syncClicked()));
}

SyncIconsForm::~SyncIconsForm()
{
    offerCheck.reset();
    delete ui;
}

void SyncIconsForm::setKeyInfoSource(std::function<KeyInfo()> source)
{
    keyInfoSource = std::move(source);
}

void SyncIconsForm::usbConnectionChanged(bool state)
{
    // Whatever was found belongs to the key that was there before; "Sync Key"
    // must never send one key's software to the next.
    pending = AssetFileVersion::meta();
    offerCheck->forget(++connection);
    checking = false;
    requestShown = false;
    syncing = false;
    syncWaiting = false;
    // A request still waiting went with its key (the worker drops it unrun),
    // and no result will come to end the bar.
    if (!state)
        ui->progressBar->hide();
    if (!state || !keyInfoSource) {
        ui->syncButton->setEnabled(true);
        ui->label->setText(QString());
        return;
    }
    qCDebug(lcSync).noquote() << "SyncIconsForm: usbConnectionChanged";

    const KeyInfo info = keyInfoSource();
    int minor = 0;
    int patch = 0;
    OfferCheck::Request request;
    request.connection = connection;
    request.type = uint32_t(info.keyType(&minor, &patch));
    request.keyVersion = AssetFileVersion::versionNumber(info.softwareVersion);
    request.software = info.softwareVersion;
    qCDebug(lcSync).noquote() << "Key:" << request.type << minor << patch;
    checking = true;
    offerCheck->look(request);
}

void SyncIconsForm::offerReady()
{
    for (const OfferCheck::Result &result : offerCheck->take()) {
        // Another key came (or this one went) while the store was read.
        if (result.connection != connection)
            continue;
        checking = false;
        if (result.found) {
            pending = result.package;
            if (!requestShown) {
                ui->label->setText(QStringLiteral("Update available - ") +
                                   result.package.versionText);
                ui->label->show();
                ui->progressBar->hide();
            }
        }
        if (syncWaiting) {
            syncWaiting = false;
            emit syncIcons(pending);
        }
    }
}

void SyncIconsForm::syncClicked()
{
    requestShown = true;
    syncing = true;
    ui->syncButton->setEnabled(false);
    ui->label->hide();
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBar->setFormat(QStringLiteral("Synchronizing Icons"));
    if (checking) {
        syncWaiting = true;
        return;
    }
    emit syncIcons(pending);
}

void SyncIconsForm::syncIconsResult(bool status)
{
    requestShown = true;
    // A request that ended before any progress left the label as it was.
    const QString before = !ui->progressBar->isHidden() ? shownBefore
                           : ui->label->isHidden()      ? QString()
                                                        : ui->label->text();
    ui->progressBar->hide();
    const bool ownSync = syncing;
    syncing = false;
    if (status && !ownSync) {
        // A logo or a language pack changes nothing of the software: the
        // panel shows again what it showed before, or the update offered
        // meanwhile.
        if (!before.isEmpty())
            ui->label->setText(before);
        else if (!pending.path.isEmpty())
            ui->label->setText(QStringLiteral("Update available - ") + pending.versionText);
        else
            ui->label->setText(QStringLiteral("Up to date"));
    } else if (status) {
        // What was offered went with the sync.
        pending = AssetFileVersion::meta();
        ui->label->setText(QStringLiteral("Up to date"));
    } else {
        ui->syncButton->setEnabled(true);
        ui->label->setText(QStringLiteral("Synchronize FAILED"));
    }
    ui->label->show();
}

void SyncIconsForm::currentFile(QString file)
{
    ui->progressBar->setFormat(file);
}

void SyncIconsForm::progress(int value)
{
    // The bar and the label share one place: a logo or language-pack change
    // shows its progress without passing through "Sync Key".
    requestShown = true;
    if (ui->progressBar->isHidden())
        shownBefore = ui->label->isHidden() ? QString() : ui->label->text();
    ui->label->hide();
    ui->progressBar->show();
    ui->progressBar->setValue(value);
}
