#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

// Checks of a window as a technician sees it and reaches it from the
// keyboard. Each returns one line per fault, naming the widget by its path of
// object names below the window.
namespace widgetchecks {

// Every visible widget of the window: inside its parent (a child outside its
// parent is cut off), and its text whole in the room the widget gives it.
//  - Labels, buttons, check boxes, radio buttons, group box titles, progress
//    bar texts and menu titles: the whole text, in as many lines as the
//    widget wraps it into, within the widget's text area.
//  - Line edits hold values of any length and scroll them by nature: a field
//    must be tall enough for its font, show the start of its value while it
//    is not being edited, and show a port number (up to five digits) whole.
//  - Combo boxes show the start of their entry and the whole entry in their
//    list; they must be tall enough for their font.
//  - Whatever lies in a scroll area (a table's cells) scrolls by nature.
QStringList fitProblems(QWidget *window);

// Menu titles and the window's buttons share one set of keyboard letters;
// each menu's entries share another. Every one needs a letter, unique in its
// set. exempt: buttons whose texts are data (a list of files).
QStringList mnemonicProblems(QWidget *window, const QList<QWidget *> &exempt = {});

// The widgets Tab visits, in order, from the first one in the window's chain.
QList<QWidget *> tabChain(QWidget *window);

// Where Tab moves against the reading order of the group it stays in: up, or
// left on the same row. Moving between groups is left to tabChain's order.
QStringList tabOrderProblems(QWidget *window);

// The widget's path of object names below its window.
QString pathOf(const QWidget *widget);

} // namespace widgetchecks
