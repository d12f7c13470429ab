#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "assetdialogs.h"
#include "keyinfo.h"
#include "usbthread.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QScreen>

Q_LOGGING_CATEGORY(lcApp, "app")

QString MainWindow::versionText()
{
    return QStringLiteral("3.2.10");
}

MainWindow::MainWindow(UsbBackend &backend, double timeScale, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    ui->keyInfoWidget->setEnabled(false);
    ui->syncIconsWidget->setEnabled(false);
    ui->AssetWidget->setEnabled(false);
    ui->actionTRULY->setEnabled(false);

    registerKeyOpsMetaTypes();

    setFixedSize(size());
    setWindowTitle(tr("Commission Tool - ") + versionText());

    if (QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const int x = int((area.left() + area.right()) / 2 - width() * 0.5);
        const int y = int((area.top() + area.bottom()) / 2 - height() * 0.5);
        move(x, y);
    }

    usbThread = new USBthread(this, backend, timeScale);
    KeyInfoForm *keyForm = ui->keyInfoWidget;
    AssetForm *commissionForm = ui->AssetWidget;
    commissionForm->setTimeScale(timeScale);

    connect(usbThread, &USBthread::usbConnectionChanged, this, &MainWindow::usbConnectionChanged);
    connect(ui->actionProxy, &QAction::triggered, this, &MainWindow::setupProxy);
    connect(ui->actionAbout, &QAction::triggered, this, &MainWindow::showAbout);
    connect(ui->actionTRULY, &QAction::triggered, keyForm, &KeyInfoForm::setTrulyDisplay);
    connect(keyForm, &KeyInfoForm::setTrulyState, this, &MainWindow::setTrulyState);
    connect(usbThread, &USBthread::usbConnectionChanged, keyForm,
            &KeyInfoForm::usbConnectionChanged);
    connect(usbThread, SIGNAL(updateKeyInfo(KeyInfo)), keyForm, SLOT(updateKeyInfo(KeyInfo)));
    connect(keyForm, SIGNAL(writeKeyInfo(KeyInfo)), usbThread, SLOT(writeInfo(KeyInfo)));
    connect(usbThread, SIGNAL(writeInfoResult(bool)), keyForm, SLOT(writeInfoResult(bool)));
    connect(usbThread, SIGNAL(addProfile(NetProfile)), keyForm, SLOT(addProfile(NetProfile)));
    connect(usbThread, SIGNAL(deleteProfilesBox()), keyForm, SLOT(deleteProfilesBox()));
    connect(usbThread, SIGNAL(setActiveProfile(uint8_t)), keyForm, SLOT(setActiveProfile(uint8_t)));
    connect(usbThread, SIGNAL(enableProfiles(bool)), keyForm, SLOT(enableProfiles(bool)));
    connect(usbThread, SIGNAL(profileError()), keyForm, SLOT(profileError()));
    connect(keyForm, &KeyInfoForm::writeProfile, usbThread, &USBthread::writeProfile);
    connect(keyForm, &KeyInfoForm::writeActive, usbThread, &USBthread::writeActive);
    connect(keyForm, &KeyInfoForm::writeDeleteProfile, usbThread, &USBthread::writeDeleteProfile);
    connect(usbThread, &USBthread::usbConnectionChanged, commissionForm,
            &AssetForm::usbConnectionChanged);
    connect(ui->actionAsset_Settings, &QAction::triggered, commissionForm,
            &AssetForm::setupAssetSettings);
    connect(commissionForm, &AssetForm::setVARNserver, keyForm, &KeyInfoForm::setVARNserver);

    commissionForm->setKeyForm(keyForm);

    usbThread->start(QThread::NormalPriority);
}

MainWindow::~MainWindow()
{
    delete usbThread;
    delete ui;
}

void MainWindow::usbConnectionChanged(bool state)
{
    ui->keyInfoWidget->setEnabled(state);
    ui->syncIconsWidget->setEnabled(state);
    ui->AssetWidget->setEnabled(state);
    if (!ui->actionTRULY->isChecked())
        ui->actionTRULY->setEnabled(state);
}

void MainWindow::setupProxy()
{
    // The dialog applies and stores the choice itself.
    AssetProxyDialog dialog(nullptr);
    dialog.exec();
}

void MainWindow::showAbout()
{
    QMessageBox box(QMessageBox::Information, tr("About"),
                    tr("Version: ") + versionText() + tr("\nBuild date: ") +
                        QStringLiteral(__DATE__ " " __TIME__),
                    QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::setTrulyState(bool state)
{
    qCDebug(lcApp).noquote() << "MAIN set truly" << state;
    ui->actionTRULY->setChecked(state);
    ui->actionTRULY->setEnabled(!state);
}
