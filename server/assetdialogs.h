#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class AssetSettingsDialog;
class AssetLoginDialog;
class AssetProxyDialog;
} // namespace Ui

// Asks for the key-management server's address and port.
class AssetSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    AssetSettingsDialog(QWidget *parent, const QString &server, int port);
    ~AssetSettingsDialog() override;

    // The address with a scheme ("http://" put in front when it has none) and
    // the port, 0 when the text is no number.
    void getValues(QString &server, int &port) const;

private:
    Ui::AssetSettingsDialog *ui;
};

// Asks for the user name and password for one server.
class AssetLoginDialog : public QDialog
{
    Q_OBJECT

public:
    AssetLoginDialog(QWidget *parent, const QString &server, const QString &userName);
    ~AssetLoginDialog() override;

    void getValues(QString &userName, QString &password) const;

private:
    Ui::AssetLoginDialog *ui;
};

// No proxy, the platform's proxy, or one the technician defines. OK applies
// the choice to the whole process at once and stores it.
class AssetProxyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AssetProxyDialog(QWidget *parent = nullptr);
    ~AssetProxyDialog() override;

private slots:
    void loadProxy();
    void defineProxy(bool state);
    void systemProxy(bool state);

private:
    Ui::AssetProxyDialog *ui;
};
