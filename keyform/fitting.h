#pragma once

#include <QCheckBox>
#include <QLayout>
#include <QList>
#include <QSize>

class QAbstractButton;
class QLineEdit;
class QWidget;

// Widgets and layouts that keep every text whole whatever the font: the
// window keeps its designed size while its texts fit, and grows only as far
// as a larger font needs.

// A check box whose text breaks into lines where its width ends, as a
// word-wrapped label does, so a long option does not widen its column.
class WrappingCheckBox : public QCheckBox
{
    Q_OBJECT

public:
    explicit WrappingCheckBox(QWidget *parent = nullptr);
    explicit WrappingCheckBox(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    // As wide as the box and the longest word, one line high.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // The rect the text is drawn in, for a box of the given size.
    QRect textRect(const QSize &size) const;
    // Flags the text is drawn with.
    int textFlags() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QSize textSize(int width) const;
};

// Lays out its widgets in one row, in order, and goes on in the next line
// where the width ends. A button is as wide as its text needs, or as wide as
// its minimum width when that is more; other widgets take their size hint.
class WrappingRow : public QLayout
{
public:
    explicit WrappingRow(QWidget *parent = nullptr);
    ~WrappingRow() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    QSize itemSize(QLayoutItem *item) const;
    int gap() const;
    // Places the items in rect (when apply) and returns the height they take.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> items;
};

// The width a push button needs for its text and frame, without a style's
// wish for wider buttons.
int buttonTextWidth(const QAbstractButton *button);

// Keeps the start of the field's text in view while the field is not being
// edited: after text set by the program and when the focus leaves it.
void showTextStart(QLineEdit *edit);

// Fixes a window's size at designed, or larger where its layout needs more
// at the current font (a width up to maximum, and the height the layout
// needs at that width). Later, when what the window shows needs more, the
// size grows; it never shrinks.
void fixSizeForFont(QWidget *window, const QSize &designed, const QSize &maximum);
