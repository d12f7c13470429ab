/*
 * Drives the main window through a fixed list of steps and saves PNG pictures of chosen states
 * into a folder. takeScreenshots finds the window's widgets by object name, builds Step entries
 * and hands them to a ScreenshotRun. A 50 ms timer polls the current step: once its ready
 * predicate holds, act runs and the run moves on, and a step that waits longer than timeoutMs
 * makes the application exit with 1. Modal dialogs that no step is about are rejected so they
 * cannot block the run, and the application exits with 0 after the last step.
 */
#include "screenshots.h"

#include "settingsstore.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// One state to reach: wait until `ready` holds, then run `act`. A step that
// is about a dialog leaves the open dialog to `act`.
struct Step
{
    // Printed in the message when the step times out.
    const char *what;
    std::function<bool()> ready;
    std::function<void()> act;
    // Counted from the moment the previous step's act ran, or from start() for the first step.
    int timeoutMs = 30000;
    // While this is the next step, poll leaves any open modal dialog alone instead of rejecting
    // it.
    bool aboutDialog = false;
};

// Owns the poll timer and the step list; next indexes the step being waited for and only ever
// grows.
class ScreenshotRun : public QObject
{
public:
    // The timer is connected here but only starts ticking in start().
    ScreenshotRun(QWidget *window, const QString &folder) : window(window), folder(folder)
    {
        connect(&tick, &QTimer::timeout, this, &ScreenshotRun::poll);
    }

    void add(Step step) { steps.push_back(std::move(step)); }

    void start()
    {
        clock.start();
        // The ticks also arrive inside the nested event loops of dialogs that a step's act opens,
        // which is how the steps about those dialogs are reached.
        tick.start(50);
    }

    // Recursive findChild by object name among the window's descendants; null when the child is
    // absent or of another type.
    template <typename T> T *find(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }

    // Saves a grab of widget under name; with over, its own grab is painted at its offset, so a
    // box at global (300, 200) over a window at (100, 50) lands at (200, 150). A failed save exits
    // with 1 and returns false so callers skip what follows.
    bool save(QWidget *widget, const char *name, QWidget *over = nullptr)
    {
        const QString path = QDir(folder).filePath(QLatin1String(name));
        QPixmap picture = widget->grab();
        // A box is a window of its own: drawn where it stands over this one.
        if (over) {
            QPainter painter(&picture);
            painter.drawPixmap(over->mapToGlobal(QPoint()) - widget->mapToGlobal(QPoint()),
                               over->grab());
        }
        if (!picture.save(path)) {
            std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
            QApplication::exit(1);
            return false;
        }
        std::printf("screenshots: %s\n", qPrintable(path));
        return true;
    }

    // Keys typed into the widget, as a technician's would be.
    static void type(QWidget *widget, const QString &text)
    {
        // Each character goes as a press and a release with key code 0 that carry only its text;
        // sendEvent delivers them synchronously.
        widget->setFocus();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(widget, &press);
            QApplication::sendEvent(widget, &release);
        }
    }

private:
    void poll()
    {
        // A dialog the pictures are not about (a note on the key) is closed,
        // so the window beneath shows.
        const bool dialogWanted = next < steps.size() && steps[next].aboutDialog;
        // Only QDialog subclasses, message boxes included, are rejected; the tick then returns so
        // the next tick sees the window without the dialog.
        if (QWidget *modal = QApplication::activeModalWidget(); modal && !dialogWanted) {
            if (auto *dialog = qobject_cast<QDialog *>(modal)) {
                std::printf("screenshots: closing \"%s\"\n", qPrintable(dialog->windowTitle()));
                dialog->reject();
                return;
            }
        }
        if (next >= steps.size()) {
            tick.stop();
            QApplication::exit(0);
            return;
        }
        Step &step = steps[next];
        if (step.ready()) {
            // next advances before act runs, so if act opens a dialog with its own loop, the polls
            // inside that loop wait for the following step instead of repeating this one.
            ++next;
            clock.restart();
            step.act();
        } else if (clock.elapsed() > step.timeoutMs) {
            std::fprintf(stderr, "screenshots: gave up waiting for %s\n", step.what);
            tick.stop();
            QApplication::exit(1);
        }
    }

    QWidget *window;
    QString folder;
    QTimer tick;
    QElapsedTimer clock;
    std::vector<Step> steps;
    // Index into steps of the step being waited for.
    size_t next = 0;
};

} // namespace

void takeScreenshots(QWidget *window, const QString &folder, const QString &password,
                     const std::function<void()> &plugKey,
                     const std::function<void()> &refuseNextCommand)
{
    QDir().mkpath(folder);
    auto *run = new ScreenshotRun(window, folder);
    // Parented to the window, so the run is deleted along with it.
    run->setParent(window);

    auto *form = run->find<QWidget>("keyInfoWidget");
    auto *profiles = run->find<QComboBox>("profilesBox");
    auto *busy = run->find<QProgressBar>("infoProgressBar");
    auto *user = run->find<QLineEdit>("UserLineEdit");
    auto *save = run->find<QPushButton>("setButton");
    auto *syncButton = run->find<QPushButton>("syncButton");
    auto *syncBar = run->find<QProgressBar>("progressBar");
    auto *status = run->find<QLabel>("keyStatusLine");
    // The exit is queued because the event loop has not started yet, and QApplication::exit does
    // nothing without a running loop.
    if (!form || !profiles || !busy || !user || !save || !syncButton || !syncBar || !status) {
        std::fprintf(stderr, "screenshots: the window lacks a widget they need\n");
        QTimer::singleShot(0, [] { QApplication::exit(1); });
        return;
    }
    // The key counts as shown once the form is enabled, the read's progress bar is hidden and at
    // least two profiles are listed.
    const auto keyShown = [=] {
        return form->isEnabled() && !busy->isVisible() && profiles->count() >= 2;
    };
    // One timer shared by every pause predicate, so only one pause can be pending at a time, which
    // holds because steps run one after another.
    auto settled = std::make_shared<QElapsedTimer>();
    // pause(ms) yields a predicate that starts the timer on its first call and returns false until
    // ms have passed, then resets the timer and returns true once.
    const auto pause = [settled](int ms) {
        return [settled, ms] {
            if (!settled->isValid())
                settled->start();
            if (settled->elapsed() < ms)
                return false;
            settled->invalidate();
            return true;
        };
    };

    // No key yet: the status line asks for one.
    run->add({"the window without a key",
              [=] { return window->isVisible() && !status->text().isEmpty() && pause(500)(); },
              [=] {
                  // The key is plugged only after the picture is saved; when the save fails, the
                  // run is already exiting.
                  if (run->save(window, "no-key.png"))
                      plugKey();
              }});

    // The key's arrival asks for the server's login, the demo user filled in.
    const auto login = [] {
        // Counts as the login only when the active modal widget is named AssetLoginDialog and is
        // visible.
        QWidget *modal = QApplication::activeModalWidget();
        return modal && modal->objectName() == QLatin1String("AssetLoginDialog") &&
                       modal->isVisible()
                   ? modal
                   : nullptr;
    };
    // Waits for the login without acting; because the step is about a dialog, poll does not reject
    // the login.
    Step loginShown{"the server login", [=] { return login() != nullptr; }, [] {}};
    loginShown.aboutDialog = true;
    run->add(loginShown);
    // Half a second after the login appears, the dialog alone is saved, then the password is typed
    // and the dialog accepted; if the dialog has gone or the save failed, nothing is accepted.
    Step loginSettled{"the login to settle", pause(500), [=] {
                          QWidget *dialog = login();
                          if (!dialog || !run->save(dialog, "server-login.png"))
                              return;
                          if (auto *field = dialog->findChild<QLineEdit *>("password"))
                              ScreenshotRun::type(field, password);
                          if (auto *dialogBox = qobject_cast<QDialog *>(dialog))
                              dialogBox->accept();
                      }};
    loginSettled.aboutDialog = true;
    run->add(loginSettled);
    // After the login the key is read, and this step waits until keyShown holds.
    run->add({"the key and its profiles", keyShown, [] {}});
    run->add(
        {"the window to settle", pause(500), [=] { run->save(window, "key-with-profiles.png"); }});
    // The active profile's access point gets a user name, ready to be saved.
    run->add({"the profile's user field", [=] { return user->isEnabled(); },
              [=] { ScreenshotRun::type(user, QStringLiteral("technician")); }});
    // Waits until the typed user name has enabled the save button.
    run->add({"the edit to be marked", [=] { return save->isEnabled(); },
              [=] { run->save(window, "edit-to-write.png"); }});
    // The panel part way through the sync, whatever the key's speed: the
    // first value past the middle, so the bar shows how far.
    auto caught = std::make_shared<bool>(false);
    // Connected with run as context, so the connection ends with the run. It saves once, at the
    // first value from 50 to 99, and caught takes the save's result.
    QObject::connect(syncBar, &QProgressBar::valueChanged, run, [=](int value) {
        if (!*caught && value >= 50 && value < 100)
            *caught = run->save(window, "sync-in-progress.png");
    });
    // Clicks sync as soon as the button is enabled.
    run->add(
        {"a sync to offer", [=] { return syncButton->isEnabled(); }, [=] { syncButton->click(); }});
    // Waits up to two minutes for the mid-sync picture.
    run->add({"the sync to start", [=] { return *caught; }, [] {}, 120000});
    // The sync counts as ended once its progress bar is hidden.
    run->add({"the sync to end", [=] { return !syncBar->isVisible(); }, [] {}, 120000});
    // The key, read again with its new software, turns the next write down:
    // the box says so beside its own text.
    run->add({"the key read again", keyShown,
              [=] { ScreenshotRun::type(user, QStringLiteral("technician")); }});
    run->add({"the edit to be written", [=] { return save->isEnabled(); },
              [=] {
                  // Armed before the click, so the write the click sends is the one refused.
                  refuseNextCommand();
                  save->click();
              }});
    // A failure box is the active modal QMessageBox with informative text set.
    const auto failureBox = [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        return box && box->isVisible() && !box->informativeText().isEmpty() ? box : nullptr;
    };
    Step failureShown{"the failure and its reason", [=] { return failureBox() != nullptr; }, [] {}};
    failureShown.aboutDialog = true;
    run->add(failureShown);
    // Saved over the window rather than alone, so the picture shows the box in place, which accept
    // then closes.
    Step failureSettled{"the failure to settle", pause(500), [=] {
                            QMessageBox *box = failureBox();
                            if (!box || !run->save(window, "failure-with-reason.png", box))
                                return;
                            box->accept();
                        }};
    failureSettled.aboutDialog = true;
    run->add(failureSettled);

    // Station mode with the demo's sample plan: the key in hand is its first.
    const auto modal = [](const char *className) -> QDialog * {
        // Matches the active modal widget by class name with inherits(), so subclasses of that
        // class also match.
        QWidget *open = QApplication::activeModalWidget();
        return open && open->isVisible() && open->inherits(className)
                   ? qobject_cast<QDialog *>(open)
                   : nullptr;
    };
    // Ready at once; if the action is missing, nothing opens and the plan chooser step times out
    // after 30 seconds.
    run->add({"File menu", [] { return true; },
              [=] {
                  // Queued: the dialog it opens runs its own loop.
                  if (auto *action = run->find<QAction>("actionStation_Mode"))
                      QTimer::singleShot(0, action, &QAction::trigger);
              }});
    // Puts the full path of the sample plan into the dialog's file name field, when that field
    // exists, and accepts.
    Step planChooser{"the plan chooser", [=] { return modal("QFileDialog") != nullptr; },
                     [=] {
                         auto *chooser = static_cast<QFileDialog *>(modal("QFileDialog"));
                         const QString plan =
                             SettingsStore().folder() + QStringLiteral("/sample-plan.json");
                         if (auto *name = chooser->findChild<QLineEdit *>("fileNameEdit"))
                             name->setText(plan);
                         static_cast<QDialog *>(chooser)->accept();
                     }};
    planChooser.aboutDialog = true;
    run->add(planChooser);
    // A plan that registers keys logs in once for the run.
    Step stationLogin{"the station's login", [=] { return login() != nullptr; },
                      [=] {
                          // dialog is not null here, because the ready predicate found it in the
                          // same poll.
                          QWidget *dialog = login();
                          if (auto *field = dialog->findChild<QLineEdit *>("password"))
                              ScreenshotRun::type(field, password);
                          if (auto *dialogBox = qobject_cast<QDialog *>(dialog))
                              dialogBox->accept();
                      }};
    stationLogin.aboutDialog = true;
    run->add(stationLogin);
    // Ready once stateLabel's text contains "pull the key", with a limit of three minutes.
    run->add({"the station to finish the key",
              [=] {
                  auto *state = run->find<QLabel>("stateLabel");
                  return state && state->text().contains(QLatin1String("pull the key"));
              },
              [] {}, 180000});
    run->add({"the station to settle", pause(500), [=] { run->save(window, "station.png"); }});
    // The first poll runs only once the application's event loop is running.
    run->start();
}
