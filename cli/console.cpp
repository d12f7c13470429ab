/*
 * Sends all of the tool's output through one path that flushes each write at once. In JSON mode
 * only objects reach standard output; in text mode only text does, plus the progress line on a
 * terminal. The progress line is drawn over itself with an erase-line sequence and erased before
 * any other text or error is written, so it never mixes with real output.
 */
#include "console.h"

#include <QJsonDocument>

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Erases the terminal's line and returns to its start.
constexpr char kEraseLine[] = "\r\033[2K";
constexpr int kDefaultColumns = 80;
} // namespace

// Whether output is a terminal is settled once, here.
Console::Console(bool json, FILE *out, FILE *err)
    : jsonMode(json), out(out), err(err), onTerminal(isatty(fileno(out)) == 1)
{
}

Console::~Console()
{
    // Erases a progress line left on screen, so the shell's prompt does not follow a half-drawn
    // line.
    clearProgress();
}

void Console::write(FILE *stream, const QByteArray &bytes)
{
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
}

int Console::columns() const
{
    winsize size{};
    // The ioctl fails when output is a pipe or file; 80 columns are assumed then.
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultColumns;
}

void Console::print(const QString &text, const QJsonObject &object)
{
    if (jsonMode)
        this->object(object);
    else
        this->text(text);
}

void Console::text(const QString &text)
{
    if (jsonMode)
        return;
    clearProgress();
    write(out, (text + QLatin1Char('\n')).toUtf8());
}

void Console::object(const QJsonObject &object)
{
    if (!jsonMode)
        return;
    write(out, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Console::raw(const QByteArray &bytes)
{
    clearProgress();
    write(out, bytes);
}

void Console::progress(const QString &text)
{
    if (jsonMode || !onTerminal)
        return;
    // One line and never more: a wrapped line could not be drawn over.
    QString line = text;
    // The last column is left empty. With 80 columns and a 100-character text, room is 79: 78
    // characters plus the ellipsis.
    const int room = columns() - 1;
    if (line.size() > room)
        line = line.left(std::max(0, room - 1)) + QChar(0x2026);
    write(out, QByteArray(kEraseLine) + line.toUtf8());
    progressShown = true;
}

void Console::clearProgress()
{
    if (!progressShown)
        return;
    progressShown = false;
    write(out, QByteArray(kEraseLine));
}

void Console::error(const QString &why)
{
    clearProgress();
    write(err, (QStringLiteral("commission-cli: ") + why + QLatin1Char('\n')).toUtf8());
}

QString Console::word(StepOutcome::Status status)
{
    return StepOutcome::statusName(status);
}
