/*
 * Measures a shown window's widgets against the room Qt's style gives them and reports texts that
 * do not fit, children outside their parents, keyboard letters that are missing or shared, and Tab
 * steps against the reading order, one readable line per fault. The public checks walk only the
 * widgets that belong to the window itself, skip whatever sits inside a scroll area, and hand each
 * widget to a helper chosen by its class. Helpers return an empty string or list when nothing is
 * wrong. Every message names widgets through pathOf, so the object names set on widgets shape the
 * output.
 */
#include "widgetchecks.h"

#include "fitting.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOption>
#include <QTextDocument>
#include <QToolButton>

#include <climits>

namespace widgetchecks {

namespace {

// Formats a size as width x height, e.g. a 120 by 24 size becomes 120x24.
QString sizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Works on a copy, so the caller's text is untouched; line breaks become a literal backslash-n so
// each reported problem stays on a single line.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('\n'), QLatin1String("\\n")) +
           QLatin1Char('"');
}

bool inScrollArea(const QWidget *widget)
{
    // Starts at the parent and stops before the window, so a widget that is itself a window, or
    // whose only ancestor is the window, is never counted as scrolled.
    for (const QWidget *up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        if (qobject_cast<const QAbstractScrollArea *>(up))
            return true;
    return false;
}

// A text that needs more than its room.
QString tooBig(const QWidget *widget, const QString &text, const QSize &need, const QRect &room)
{
    // Either dimension over its room is enough to report: a need of 130x16 in a room of 120x20
    // fails on width alone.
    if (need.width() <= room.width() && need.height() <= room.height())
        return QString();
    return QStringLiteral("%1 (%2): %3 needs %4, has %5")
        .arg(pathOf(widget), QString::fromLatin1(widget->metaObject()->className()), quoted(text),
             sizeText(need), sizeText(room.size()));
}

QString labelProblem(const QLabel *label)
{
    const QString text = label->text();
    // Rich text is laid out by a text document, not by plain font metrics, so such labels and
    // empty ones are not measured.
    if (text.isEmpty() || Qt::mightBeRichText(text))
        return QString();
    const int margin = label->margin();
    // The margin comes off all four sides: a 100x20 contents rect with margin 2 leaves a 96x16
    // room.
    const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
    // Without a buddy the ampersand is drawn as a character and counts toward the width; with one
    // it becomes an underline and takes no room.
    const int mnemonic = label->buddy() ? Qt::TextShowMnemonic : 0;
    const QFontMetrics metrics = label->fontMetrics();
    // A wrapping label is laid out at the room's width with a very large height, so the returned
    // height grows with the number of lines and is what gets compared against the room.
    const QSize need = label->wordWrap() ? metrics
                                               .boundingRect(QRect(0, 0, room.width(), INT_MAX / 4),
                                                             Qt::TextWordWrap | mnemonic, text)
                                               .size()
                                         : metrics.size(mnemonic, text);
    return tooBig(label, text, need, room);
}

QString buttonProblem(QAbstractButton *button)
{
    const QString text = button->text();
    if (text.isEmpty())
        return QString();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    // Button texts draw & as an underline, so the text is measured with TextShowMnemonic.
    QSize need = button->fontMetrics().size(Qt::TextShowMnemonic, text);
    // Some platforms put an icon beside the text of a dialog's buttons.
    if (!button->icon().isNull())
        need.rwidth() += button->iconSize().width() + 4;
    QRect room;
    // This check box reports its own text rectangle and flags, so its need is re-measured by
    // wrapping at that rectangle's width, as for a word-wrapped label.
    if (auto *wrapping = qobject_cast<WrappingCheckBox *>(button)) {
        room = wrapping->textRect(wrapping->size());
        need =
            button->fontMetrics()
                .boundingRect(QRect(0, 0, room.width(), INT_MAX / 4), wrapping->textFlags(), text)
                .size();
    } else if (qobject_cast<QCheckBox *>(button)) {
        room = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    } else if (qobject_cast<QRadioButton *>(button)) {
        room = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    } else if (auto *push = qobject_cast<QPushButton *>(button)) {
        // The option must carry the default feature before the contents rect is asked for, since
        // the style can set aside extra frame for such buttons.
        if (push->isDefault() || push->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    } else {
        return QString(); // tool buttons of Qt's own widgets
    }
    return tooBig(button, text, need, room);
}

QString groupBoxProblem(const QGroupBox *box)
{
    if (box->title().isEmpty())
        return QString();
    // The option is filled as the group box would fill it, so the style places the label where it
    // is drawn.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isFlat())
        option.features |= QStyleOptionFrame::Flat;
    const QRect label =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    const QSize need = box->fontMetrics().size(Qt::TextShowMnemonic, box->title());
    // The title's room is the box's width, less the label's own start.
    const QRect room(label.topLeft(), QSize(box->width() - label.left(), label.height()));
    return tooBig(box, box->title(), need, room);
}

QString progressProblem(const QProgressBar *bar)
{
    if (!bar->isTextVisible() || bar->text().isEmpty())
        return QString();
    QStyleOptionProgressBar option;
    option.initFrom(bar);
    option.text = bar->text();
    option.textVisible = true;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.progress = bar->value();
    const QRect room = bar->style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, bar);
    // Measured with no flags: an ampersand in a progress text counts as a character.
    return tooBig(bar, bar->text(), bar->fontMetrics().size(0, bar->text()), room);
}

QStringList lineEditProblems(const QLineEdit *edit)
{
    QStringList problems;
    const QString text = edit->displayText();
    QStyleOptionFrame option;
    option.initFrom(edit);
    // The frame width only applies when the edit has a frame; without one the contents rect is
    // computed with a zero line width.
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    // Height is checked before width and independently of it, so one edit can report two problems.
    if (contents.height() < edit->fontMetrics().height())
        problems << QStringLiteral("%1 (QLineEdit): its text needs %2 pixels of height, has %3")
                        .arg(pathOf(edit))
                        .arg(edit->fontMetrics().height())
                        .arg(contents.height());
    // QLineEdit keeps two pixels on either side of its text.
    const int room = contents.width() - 4;
    const int width = edit->fontMetrics().horizontalAdvance(text);
    if (width <= room)
        return problems;
    // One to five digits counts as a port; a port is short, so any shortfall in width is reported
    // even though line edits scroll.
    static const QRegularExpression port(QStringLiteral("^[0-9]{1,5}$"));
    if (port.match(text).hasMatch())
        problems << QStringLiteral("%1 (QLineEdit): the port %2 needs %3 pixels, has %4")
                        .arg(pathOf(edit), text)
                        .arg(width)
                        .arg(room);
    else if (!edit->hasFocus() && edit->cursorPosition() != 0)
        problems << QStringLiteral("%1 (QLineEdit): %2 shows its end, not its start")
                        .arg(pathOf(edit), quoted(text));
    return problems;
}

QStringList menuBarProblems(const QMenuBar *bar)
{
    QStringList problems;
    const QRect room = bar->rect();
    for (QAction *action : bar->actions()) {
        if (!action->isVisible())
            continue;
        const QRect place = bar->actionGeometry(action);
        // An empty geometry or one reaching past the bar's rect means the title is not shown
        // whole; hidden actions are skipped above.
        if (place.isEmpty() || !room.contains(place))
            problems << QStringLiteral("%1 (QMenuBar): the menu %2 does not fit in the bar")
                            .arg(pathOf(bar), quoted(action->text()));
    }
    return problems;
}

QChar mnemonicOf(const QString &text)
{
    // Finds the first single ampersand followed by a character; a doubled && is a literal
    // ampersand and is skipped as a pair. The letter is upper-cased so f and F clash. Example:
    // "Save && &Quit" gives Q; "A&" or text with no ampersand gives a null QChar.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1) == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text.at(i + 1).toUpper();
    }
    return QChar();
}

// The widgets of the window itself, not of a window inside it.
QList<QWidget *> ownWidgets(QWidget *window)
{
    QList<QWidget *> out;
    // findChildren is recursive, so widgets of dialogs or other windows parented here are dropped
    // by comparing their window().
    for (QWidget *widget : window->findChildren<QWidget *>())
        if (widget->window() == window)
            out << widget;
    return out;
}

} // namespace

QString pathOf(const QWidget *widget)
{
    QStringList names;
    // Walks from the widget up to its window, keeping object names but skipping empty ones and
    // Qt's internal qt_ names; only the widget itself falls back to its class name. Example: an
    // edit named port in an unnamed frame in a group named server gives server/port. Passing the
    // window itself gives an empty path.
    for (const QWidget *w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            names.prepend(w->objectName());
        else if (w == widget)
            names.prepend(QString::fromLatin1(w->metaObject()->className()));
    }
    return names.join(QLatin1Char('/'));
}

QStringList fitProblems(QWidget *window)
{
    QStringList problems;
    // Geometry is only settled once the window is shown, so an unshown window yields this single
    // line and nothing else.
    if (!window->isVisible())
        return {QStringLiteral("the window is not shown")};
    for (QWidget *widget : ownWidgets(window)) {
        if (!widget->isVisibleTo(window) || inScrollArea(widget))
            continue;
        const QWidget *parent = widget->parentWidget();
        // Geometry is in parent coordinates, so the parent's rect from 0,0 is the room;
        // overflowing by one pixel on any side is reported.
        const QRect inside(QPoint(0, 0), parent->size());
        if (!inside.contains(widget->geometry()))
            problems << QStringLiteral("%1 (%2): at %3,%4 %5, outside %6 of %7")
                            .arg(pathOf(widget),
                                 QString::fromLatin1(widget->metaObject()->className()))
                            .arg(widget->x())
                            .arg(widget->y())
                            .arg(sizeText(widget->size()),
                                 parent == window ? QStringLiteral("the window") : pathOf(parent),
                                 sizeText(parent->size()));

        QString problem;
        // The first matching class wins. Line edits and menu bars can give several lines and are
        // appended directly; the others give at most one, collected in problem.
        if (auto *label = qobject_cast<QLabel *>(widget))
            problem = labelProblem(label);
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            problem = buttonProblem(button);
        else if (auto *box = qobject_cast<QGroupBox *>(widget))
            problem = groupBoxProblem(box);
        else if (auto *bar = qobject_cast<QProgressBar *>(widget))
            problem = progressProblem(bar);
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            problems << lineEditProblems(edit);
        else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            // The minimum size hint's height comes from the combo box's font and style, so a
            // shorter combo clips its entry.
            if (combo->height() < combo->minimumSizeHint().height())
                problem = QStringLiteral("%1 (QComboBox): %2 high, its font needs %3")
                              .arg(pathOf(combo))
                              .arg(combo->height())
                              .arg(combo->minimumSizeHint().height());
        } else if (auto *menus = qobject_cast<QMenuBar *>(widget))
            problems << menuBarProblems(menus);
        if (!problem.isEmpty())
            problems << problem;
    }
    return problems;
}

QStringList mnemonicProblems(QWidget *window, const QList<QWidget *> &exempt)
{
    QStringList problems;
    // Letter -> who has it, in the window's set.
    QHash<QChar, QString> taken;
    // Records the upper-cased letter of a text in the given set; a text without a letter is
    // reported, and a repeated letter is reported naming the first owner, which keeps the letter.
    const auto claim = [&problems](QHash<QChar, QString> &set, const QString &text,
                                   const QString &who) {
        const QChar letter = mnemonicOf(text);
        if (letter.isNull()) {
            problems << QStringLiteral("%1 %2 has no keyboard letter").arg(who, quoted(text));
            return;
        }
        if (set.contains(letter))
            problems << QStringLiteral("%1 %2 has the letter %3 of %4")
                            .arg(who, quoted(text), letter, set.value(letter));
        else
            set.insert(letter, who + QLatin1Char(' ') + quoted(text));
    };

    for (QWidget *widget : ownWidgets(window)) {
        if (exempt.contains(widget) || inScrollArea(widget))
            continue;
        // Menu titles, hidden or not, share the window's set with buttons; each menu's entries get
        // a fresh set, so the same letter may appear in two different menus.
        if (auto *bar = qobject_cast<QMenuBar *>(widget)) {
            for (QAction *action : bar->actions()) {
                claim(taken, action->text(), QStringLiteral("the menu"));
                if (!action->menu())
                    continue;
                QHash<QChar, QString> entries;
                for (QAction *entry : action->menu()->actions())
                    if (!entry->isSeparator() && entry->isVisible())
                        claim(entries, entry->text(),
                              QStringLiteral("%1 → entry").arg(action->text().remove('&')));
            }
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            // Qt's own buttons inside its widgets (a combo box's arrow, a
            // scroll bar's) have no text to carry a letter.
            if (qobject_cast<QToolButton *>(button) && button->text().isEmpty())
                continue;
            claim(taken, button->text(), pathOf(button));
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            // Only a label with a buddy moves focus on its letter, so labels without one are not
            // required to have a letter.
            if (label->buddy())
                claim(taken, label->text(), pathOf(label));
        }
    }
    return problems;
}

QList<QWidget *> tabChain(QWidget *window)
{
    QList<QWidget *> chain;
    QWidget *widget = window;
    do {
        // Follows the focus chain until it comes back round to the window, keeping widgets of this
        // window that take Tab focus, have no focus proxy, are visible and lie outside scroll
        // areas; the contains test keeps the order of first visit.
        widget = widget->nextInFocusChain();
        if (widget != window && widget->window() == window &&
            (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
            widget->isVisibleTo(window) && !inScrollArea(widget) && !chain.contains(widget))
            chain << widget;
    } while (widget != window);
    return chain;
}

QStringList tabOrderProblems(QWidget *window)
{
    // The nearest group box above the widget, or the window when there is none, is the group whose
    // reading order applies.
    const auto group = [window](const QWidget *widget) -> const QWidget * {
        for (const QWidget *up = widget->parentWidget(); up && up != window;
             up = up->parentWidget())
            if (qobject_cast<const QGroupBox *>(up))
                return up;
        return window;
    };
    QStringList problems;
    const QList<QWidget *> chain = tabChain(window);
    for (int i = 1; i < chain.size(); ++i) {
        const QWidget *from = chain.at(i - 1);
        const QWidget *to = chain.at(i);
        // Steps that cross from one group to another are not judged here.
        if (group(from) != group(to))
            continue;
        // Both rectangles are mapped into window coordinates, so widgets with different parents
        // compare directly.
        const QRect a(from->mapTo(window, QPoint(0, 0)), from->size());
        const QRect b(to->mapTo(window, QPoint(0, 0)), to->size());
        // Rows are judged by vertical overlap: a spanning y 10..29 and b starting at 28 share a
        // row, so b must not start further left than a.
        const bool sameRow = b.top() <= a.bottom() && a.top() <= b.bottom();
        const bool below = b.top() > a.bottom() - 2;
        // Off the row, b fails only when it lies wholly above a: with a at y 10..29 and b at y
        // 0..8, below is false.
        if (sameRow ? b.left() < a.left() : !below)
            problems << QStringLiteral("Tab goes from %1 to %2, against the reading order")
                            .arg(pathOf(from), pathOf(to));
    }
    return problems;
}

} // namespace widgetchecks
