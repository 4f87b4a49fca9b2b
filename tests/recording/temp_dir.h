#pragma once
// Helpers shared by the recorder tests.

#include <string>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace SorvaneTest {

inline QByteArray ReadFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

inline bool WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace SorvaneTest
