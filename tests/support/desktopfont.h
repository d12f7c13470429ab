#pragma once

#include <QApplication>
#include <QFont>

// The desktop's default font (the generic Unix theme's "Sans Serif" 9 pt)
// times scale. The offscreen platform the widget tests run on defaults to
// 12 pt, larger than any desktop's default; the tool's windows are laid out
// for the desktop's.
inline QFont desktopFont(double scale = 1.0)
{
    QFont font(QStringLiteral("Sans Serif"));
    font.setPointSizeF(9 * scale);
    return font;
}

// Gives the application the desktop's font, before any window is built.
inline void useDesktopFont(double scale = 1.0)
{
    QApplication::setFont(desktopFont(scale));
}
