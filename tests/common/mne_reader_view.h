#pragma once
// MNE-Python's view of a FIFF raw file for the reader's tests: tests/recording/fiff_reader_mne.py
// run with /usr/bin/python3 (see that script for the commands and what the view holds).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace SorvaneTest {

// The script's JSON output; null, with a test failure, when it failed.
inline nlohmann::json MneReaderView(const QStringList& arguments)
{
    const QString script =
        QString::fromLocal8Bit(qgetenv("SORVANE_SOURCE_DIR")) + "/tests/recording/fiff_reader_mne.py";
    QProcess python;
    python.start("/usr/bin/python3", QStringList{script} + arguments);
    if (!python.waitForFinished(120000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        ADD_FAILURE() << "MNE-Python failed on " << arguments.join(' ').toStdString() << ": "
                      << python.readAllStandardError().toStdString();
        return nullptr;
    }
    return nlohmann::json::parse(python.readAllStandardOutput().toStdString(), nullptr, false);
}

}  // namespace SorvaneTest
