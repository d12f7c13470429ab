#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class AssetForm;
}

class JSONassetLink;
class KeyInfoForm;

// The "Commission" panel: registers the connected key with the key-management
// server in one click, and runs the connect and login flow around it.
class AssetForm : public QWidget
{
    Q_OBJECT

public:
    explicit AssetForm(QWidget *parent = nullptr);
    ~AssetForm() override;

    // The key details form whose record "Add key to System" sends; not owned.
    void setKeyForm(KeyInfoForm *form) { keyForm = form; }
    // Shortens the server deadlines; only tests and the demo change it.
    void setTimeScale(double scale);

signals:
    void setVARNserver(QString server, QString port);
    // "Add key to System" ran for the key: added (or else updated) on the
    // server at that address, and whether it went through; reason says why
    // not, in the technician's words.
    void keyRegistered(QString serial, QString server, bool added, bool ok, QString reason);

public slots:
    void usbConnectionChanged(bool state);
    void setupAssetSettings();
    void addKey();
    void downloadFirmware();
    // Logs in to the stored server again (asking for it first when none is
    // stored), whether or not a login is in place; "Log in…" in the menu.
    void logIn();

private:
    void connectToServer(QString server, int port, const QString &user);
    bool loginToServer(const QString &server, int port, const QString &user);
    void endProgress();
    // "Add key to System" enabled or not, with the reason in its tooltip
    // when it is not.
    void setAddEnabled(bool enabled, const QString &whyNot = QString());
    void critical(const QString &text, const QString &reason);
    QWidget *dialogParent();
    // The server client runs one call at a time. While one waits in its local
    // event loop, requests arriving through that loop are held here and run
    // when it ends.
    bool startOperation();
    void endOperation();

    Ui::AssetForm *ui;
    QString keyServer;
    QString keyPort;
    JSONassetLink *link;
    KeyInfoForm *keyForm = nullptr;
    bool busy = false;
    bool connectionPending = false;
    bool settingsPending = false;
    bool loginPending = false;
    // Why the last login did not go through; empty after one that did.
    QString loginProblem;
};
