/*
 * File helpers for tests that compare what is on disk: two move whole files in and out of memory,
 * two list a directory tree recursively. Listed names are relative with forward slashes, so they
 * do not depend on where the directory lies.
 */
#pragma once
// Helpers shared by the recorder tests.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace SorvaneTest {

inline QByteArray ReadFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // An unreadable file gives the same empty array as an empty one.
        return {};
    }
    return file.readAll();
}

inline bool WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write also counts as failure; missing parent directories are not created.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every file below the directory with its content.
inline std::map<std::string, std::string> ContentBelow(const std::filesystem::path& directory)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = std::filesystem::relative(entry.path(), directory).generic_string();
        // Directories get a marker entry, so even an empty one shows up here, unlike in
        // FilesBelow.
        files[name] = entry.is_directory() ? "<directory>"
                                           : ReadFileBytes(QString::fromStdString(entry.path().string())).toStdString();
    }
    return files;
}

// Every file below the directory, relative to it.
inline std::set<std::string> FilesBelow(const std::filesystem::path& directory)
{
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.insert(std::filesystem::relative(entry.path(), directory).generic_string());
        }
    }
    return files;
}

}  // namespace SorvaneTest
