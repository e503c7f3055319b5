#pragma once

#include "survey/calitem.h"

#include <QString>
#include <QWidget>

// Small helpers the window tests share.

inline QString u(const char *s)
{
    return QString::fromUtf8(s);
}

// The named child, or a fatal test failure: every test relies on the widget tree's names.
template <typename T>
T *child(QWidget &window, const char *name)
{
    T *w = window.findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no child %s", name);
    return w;
}

inline CalItem item(int channel, QVector<int> ports, int level, int stepBase = 0)
{
    CalItem it;
    it.channel = channel;
    it.ports = std::move(ports);
    it.level = level;
    it.stepBase = stepBase;
    it.pts = 201;
    it.ifbw = 1000;
    it.startHz = 300e3;
    it.stopHz = 8.5e9;
    return it;
}
