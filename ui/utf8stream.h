#pragma once

#include <QTextStream>

// The run log and the printed plan are UTF-8 whatever the system's locale. Qt 6 streams are
// UTF-8 unless told otherwise; Qt 5 streams follow the locale.
inline void useUtf8(QTextStream &stream)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    stream.setCodec("UTF-8");
#else
    stream.setEncoding(QStringConverter::Utf8);
#endif
}
