/*
 * Builds the vocabulary choice dialog and turns the confirmed choice into a language pack. The
 * constructor lists the *.xml files of the settings folder's vocabulary folder as radio buttons
 * after a Default button, checking the one whose base name was stored last. On OK,
 * generateLanguagePack reads the chosen file through Vocabulary, checks and writes the pack,
 * stores the choice and sets file for the caller. Any failure goes through refuse, which logs the
 * failure and shows an error box while the dialog stays open.
 */
#include "languagewindow.h"

#include "csesssetvocabulary.h"
#include "settingsstore.h"
#include "vocabulary.h"
#include "vocabularylog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
const QString kChoiceKey = QStringLiteral("vocabulary");
const QString kDefault = QStringLiteral("Default");
const QString kPackName = QStringLiteral("lang.klp");
} // namespace

languageWindow::languageWindow(QWidget *parent) : QDialog(parent)
{
    // Stays the delete marker until a pack has actually been written.
    file = cSessSetVocabulary::deletePack();

    const SettingsStore settings;
    const QString stored = settings.readText(kChoiceKey);
    // Sorted by name ignoring case, with hidden files included and symbolic links left out; button
    // ids follow this order.
    const QFileInfoList listed =
        QDir(settings.folder() + QStringLiteral("/vocabulary"))
            .entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                           QDir::Name | QDir::IgnoreCase);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Select vocabulary:"), this));
    auto *choices = new QVBoxLayout;
    layout->addLayout(choices);
    group = new QButtonGroup(this);
    group->setExclusive(true);

    // Added without an id, so Qt gives it a negative one; generateLanguagePack treats any negative
    // id as Default.
    auto *byDefault = new QRadioButton(tr("Default"), this);
    byDefault->setChecked(true);
    choices->addWidget(byDefault);
    group->addButton(byDefault);

    int id = 0;
    for (const QFileInfo &info : listed) {
        files << info.absoluteFilePath();
        // A name is shown as it is: an '&' in it is no keyboard letter.
        auto *button =
            new QRadioButton(info.baseName().replace(QLatin1Char('&'), QLatin1String("&&")), this);
        // A match checks this button instead, and the exclusive group unchecks Default.
        if (info.baseName() == stored)
            button->setChecked(true);
        choices->addWidget(button);
        group->addButton(button, id++);
    }

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(tr("&OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    QPushButton *cancel = buttons->addButton(tr("&Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(buttons);
    connect(ok, &QPushButton::clicked, this, &languageWindow::generateLanguagePack);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    setMinimumWidth(250);
    setModal(true);
    // Fixed size, and nothing else in the title bar; a dialog with a parent
    // stays a window of its own rather than a widget drawn inside it.
    setWindowFlags(parent ? Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint
                          : Qt::WindowFlags(Qt::MSWindowsFixedSizeDialogHint));
    setWindowTitle(tr("Vocabulary"));
}

void languageWindow::generateLanguagePack()
{
    SettingsStore settings;
    const QString folder = settings.folder();
    const QString packPath = folder + QLatin1Char('/') + kPackName;
    const int id = group->checkedId();

    // Default, or no button checked (-1): the local pack is removed if present, and a failed
    // removal is only logged while the choice still goes through.
    if (id < 0 || id >= files.size()) {
        if (QFileInfo::exists(packPath) && !QFile::remove(packPath))
            qCWarning(lcVocabulary).noquote() << "languageWindow: could not delete" << packPath;
        settings.writeText(kChoiceKey, kDefault);
        file = cSessSetVocabulary::deletePack();
        accept();
        return;
    }

    // Nothing changes, here or on the key, unless the whole pack is written:
    // an empty or partial pack would replace the key's language.
    const QString source = files.at(id);
    const Vocabulary vocabulary(source);
    if (vocabulary.reading() != Vocabulary::Reading::Whole) {
        refuse(tr("The vocabulary file %1 cannot be read: %2.")
                   .arg(QFileInfo(source).fileName(), vocabulary.problem()));
        return;
    }
    const QByteArray pack = vocabulary.pack();
    // Checked before writing, so a pack the key cannot take never replaces the local one.
    if (!cSessSetVocabulary::fitsTheKey(pack.size())) {
        refuse(tr("The vocabulary file %1 makes a language pack of %2 bytes, which the key "
                  "cannot take.")
                   .arg(QFileInfo(source).fileName())
                   .arg(pack.size()));
        return;
    }
    if (!vocabulary.writePack(packPath)) {
        refuse(
            tr("The language pack %1 cannot be written.").arg(QDir::toNativeSeparators(packPath)));
        return;
    }
    // Stored only after the pack is on disk, so a refusal leaves the earlier choice in settings.
    settings.writeText(kChoiceKey, QFileInfo(source).baseName());
    file = packPath;
    accept();
}

void languageWindow::refuse(const QString &text)
{
    qCWarning(lcVocabulary).noquote() << "languageWindow:" << text;
    // The box is modal and the dialog is not accepted, so the user can pick another file or
    // cancel.
    QMessageBox box(QMessageBox::Critical, tr("Error"), text, QMessageBox::Ok, this);
    box.exec();
}
