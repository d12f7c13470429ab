#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QButtonGroup;

// Lets the technician choose the key's language: "Default" or one of the
// vocabulary files in the settings folder's "vocabulary" folder. Confirming
// builds the language pack "lang.klp" in the settings folder (or deletes it
// for "Default") and remembers the choice; the window then hands file to
// the worker.
class languageWindow : public QDialog
{
    Q_OBJECT

public:
    explicit languageWindow(QWidget *parent = nullptr);

    // The path of the pack built, or "delete" to remove the key's pack.
    QString file;

public slots:
    // Builds or deletes the pack, stores the choice and accepts. A vocabulary
    // that cannot be read or a pack that cannot be written is reported in an
    // "Error" box, and nothing changes.
    void generateLanguagePack();

private:
    void refuse(const QString &text);

    // Absolute paths of the listed files; entry i belongs to button id i.
    QStringList files;
    QButtonGroup *group;
};
