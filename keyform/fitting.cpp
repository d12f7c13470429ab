#include "fitting.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <climits>

// --- WrappingCheckBox --------------------------------------------------------

WrappingCheckBox::WrappingCheckBox(QWidget *parent) : WrappingCheckBox(QString(), parent) {}

WrappingCheckBox::WrappingCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    // A check box is one line high by default; this one takes the lines its
    // width leaves for the text.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::textFlags() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic | Qt::TextWordWrap;
    if (!style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this))
        flags |= Qt::TextHideMnemonic;
    return flags;
}

QRect WrappingCheckBox::textRect(const QSize &size) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = QRect(QPoint(0, 0), size);
    return style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
}

QSize WrappingCheckBox::textSize(int width) const
{
    return fontMetrics()
        .boundingRect(QRect(0, 0, std::max(width, 1), INT_MAX / 4), textFlags(), text())
        .size();
}

QSize WrappingCheckBox::sizeHint() const
{
    return QCheckBox::sizeHint();
}

QSize WrappingCheckBox::minimumSizeHint() const
{
    // The longest word decides how narrow the box can be.
    int longest = 0;
    for (const QString &word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        longest = std::max(longest, fontMetrics().size(Qt::TextShowMnemonic, word).width());
    QStyleOptionButton option;
    initStyleOption(&option);
    const QSize one = fontMetrics().size(Qt::TextShowMnemonic, text());
    const QSize box =
        style()->sizeFromContents(QStyle::CT_CheckBox, &option, QSize(longest, one.height()), this);
    // Its height follows from the width the layout gives (heightForWidth).
    return QSize(box.width(), QCheckBox::minimumSizeHint().height());
}

int WrappingCheckBox::heightForWidth(int width) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    const QSize text = textSize(textRect(QSize(width, 100)).width());
    return style()->sizeFromContents(QStyle::CT_CheckBox, &option, text, this).height();
}

void WrappingCheckBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool focused = option.state & QStyle::State_HasFocus;
    // The style draws the box alone; the text follows in as many lines as it
    // needs.
    option.text.clear();
    option.state &= ~QStyle::State_HasFocus;
    painter.drawControl(QStyle::CE_CheckBox, option);

    const QRect room = textRect(size());
    painter.drawItemText(room, textFlags(), palette(), isEnabled(), text(), QPalette::WindowText);
    if (focused) {
        QStyleOptionFocusRect frame;
        frame.initFrom(this);
        const QSize used = textSize(room.width());
        frame.rect = QRect(room.left(), room.top() + (room.height() - used.height()) / 2,
                           used.width(), used.height())
                         .adjusted(-1, 0, 1, 0);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, frame);
    }
}

bool WrappingCheckBox::hitButton(const QPoint &pos) const
{
    // Every line of the text is part of the button, not only the first.
    return rect().contains(pos);
}

// --- WrappingRow -------------------------------------------------------------

WrappingRow::WrappingRow(QWidget *parent) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
}

WrappingRow::~WrappingRow()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void WrappingRow::addItem(QLayoutItem *item)
{
    items.append(item);
}

int WrappingRow::count() const
{
    return items.size();
}

QLayoutItem *WrappingRow::itemAt(int index) const
{
    return items.value(index);
}

QLayoutItem *WrappingRow::takeAt(int index)
{
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

Qt::Orientations WrappingRow::expandingDirections() const
{
    return {};
}

bool WrappingRow::hasHeightForWidth() const
{
    return true;
}

int WrappingRow::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

int WrappingRow::gap() const
{
    if (spacing() >= 0)
        return spacing();
    const QWidget *owner = parentWidget();
    return owner ? owner->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, owner)
                 : 6;
}

QSize WrappingRow::itemSize(QLayoutItem *item) const
{
    QSize size = item->sizeHint();
    if (auto *button = qobject_cast<QPushButton *>(item->widget())) {
        // Styles ask for wide buttons; a row that wraps asks only what the
        // text needs, and at least what was designed.
        size.setWidth(std::max(buttonTextWidth(button), button->minimumWidth()));
    }
    return size.boundedTo(item->maximumSize());
}

QSize WrappingRow::sizeHint() const
{
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem *item : items) {
        if (item->isEmpty())
            continue;
        const QSize size = itemSize(item);
        width += size.width();
        height = std::max(height, size.height());
        ++shown;
    }
    const QMargins margins = contentsMargins();
    return QSize(width + std::max(shown - 1, 0) * gap() + margins.left() + margins.right(),
                 height + margins.top() + margins.bottom());
}

QSize WrappingRow::minimumSize() const
{
    QSize widest;
    for (QLayoutItem *item : items)
        if (!item->isEmpty())
            widest = widest.expandedTo(itemSize(item));
    const QMargins margins = contentsMargins();
    return widest + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void WrappingRow::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrappingRow::arrange(const QRect &rect, bool apply) const
{
    const QRect room = rect.marginsRemoved(contentsMargins());
    int x = room.left();
    int y = room.top();
    int lineHeight = 0;
    for (QLayoutItem *item : items) {
        if (item->isEmpty())
            continue;
        const QSize size = itemSize(item);
        if (x > room.left() && x + size.width() - 1 > room.right()) {
            x = room.left();
            y += lineHeight + gap();
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + gap();
        lineHeight = std::max(lineHeight, size.height());
    }
    return y + lineHeight - rect.top() + contentsMargins().bottom();
}

// --- helpers -----------------------------------------------------------------

int buttonTextWidth(const QAbstractButton *button)
{
    const QStyle *style = button->style();
    const int text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width();
    const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    return text + 2 * (margin + frame);
}

namespace {

// Brings the start of a field's text back into view when the program set its
// text, which leaves the cursor at its end and scrolls a long server name to
// its last letters (setting the same text again does so too, without any
// change of text to tell), and when the focus leaves the field.
class TextStartKeeper : public QObject
{
public:
    explicit TextStartKeeper(QLineEdit *edit) : QObject(edit), edit(edit)
    {
        connect(edit, &QLineEdit::cursorPositionChanged, this, [this](int, int now) {
            // Set text leaves the cursor at its end with nothing selected.
            if (now != 0 && now == this->edit->text().size() && !acting &&
                !this->edit->hasFocus() && !this->edit->hasSelectedText())
                this->edit->setCursorPosition(0);
        });
        edit->installEventFilter(this);
        edit->setCursorPosition(0);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A field being destroyed still loses its focus, when it is a plain
        // widget no more.
        if (!qobject_cast<QLineEdit *>(watched))
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
            acting = true;
            break;
        case QEvent::InputMethod:
            // Text from an input method comes without a release.
            acting = true;
            QTimer::singleShot(0, this, [this] { acting = false; });
            break;
        case QEvent::KeyRelease:
        case QEvent::MouseButtonRelease:
            acting = false;
            break;
        case QEvent::FocusOut:
            acting = false;
            edit->setCursorPosition(0);
            break;
        default:
            break;
        }
        return false;
    }

private:
    QLineEdit *edit;
    bool acting = false;
};

} // namespace

void showTextStart(QLineEdit *edit)
{
    new TextStartKeeper(edit);
}

namespace {

// The size the window's layout needs at the current font, at least designed,
// at most maximum.
QSize neededSize(QWidget *window, const QSize &designed, const QSize &maximum)
{
    window->ensurePolished();
    const QSize least = window->minimumSizeHint();
    const int width = std::min(std::max(designed.width(), least.width()), maximum.width());
    int height = std::max(designed.height(), least.height());

    // Lines that wrap need their height at the width they get.
    if (auto *main = qobject_cast<QMainWindow *>(window)) {
        QWidget *central = main->centralWidget();
        if (central && central->layout() && central->layout()->hasHeightForWidth()) {
            int needed = central->layout()->totalHeightForWidth(width);
            if (QWidget *menu = main->menuWidget())
                needed += menu->sizeHint().height();
            for (QToolBar *bar :
                 main->findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly))
                if (!bar->isHidden())
                    needed += bar->sizeHint().height();
            if (auto *status = main->findChild<QStatusBar *>(QString(), Qt::FindDirectChildrenOnly))
                if (!status->isHidden())
                    needed += status->sizeHint().height();
            height = std::max(height, needed);
        }
    } else if (QLayout *layout = window->layout()) {
        if (layout->hasHeightForWidth())
            height = std::max(height, layout->totalHeightForWidth(width));
    }
    return QSize(width, std::min(height, maximum.height()));
}

// Grows the window's fixed size when what it shows comes to need more (a
// longer text, a line that wraps at a larger font); never shrinks it, so the
// window does not jump with every key.
class SizeKeeper : public QObject
{
public:
    SizeKeeper(QWidget *window, const QSize &maximum) : QObject(window), maximum(maximum) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest) {
            auto *window = static_cast<QWidget *>(watched);
            const QSize size = neededSize(window, window->size(), maximum);
            if (size != window->size())
                window->setFixedSize(size);
        }
        return false;
    }

private:
    const QSize maximum;
};

} // namespace

void fixSizeForFont(QWidget *window, const QSize &designed, const QSize &maximum)
{
    window->setFixedSize(neededSize(window, designed, maximum));
    window->installEventFilter(new SizeKeeper(window, maximum));
}
