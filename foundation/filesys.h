#ifndef VELK_FILESYS_H
#define VELK_FILESYS_H

// File and path helpers. Existence tests follow symbolic links.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace velk {

class FileSys
{
    Q_DECLARE_TR_FUNCTIONS(FileSys)
public:
    static bool directoryExists(const QString& path);
    static bool fileExists(const QString& path); // a directory is not a file
    // Creates the directory with every missing parent; true when it exists afterwards.
    static bool makePath(const QString& path);

    // "report" + "txt" -> "report.txt"; ".profile" + ".bak" -> ".profile.bak".
    static QString changeFileExt(const QString& fileName, const QString& ext);
    // "a/b/c/" -> "c".
    static QString extractFileName(const QString& path);
    // "x.tar.gz" -> "gz" (".gz" withDot); empty when the name has no dot.
    static QString extractFileExt(const QString& path, bool withDot = false);
    // "a/b/c" -> "a/b/"; empty when there is no separator.
    static QString extractFilePath(const QString& path, bool native = true);
    static QString applicationFullPath(bool withSeparator = true, bool native = true);

    // false with a Russian errorText on a missing or unreadable file, a parse
    // error or (array/object forms) a top-level value of the wrong kind.
    static bool readJsonFromFile(const QString& fileName, QJsonDocument& doc, QString& errorText);
    static bool readJsonFromFile(const QString& fileName, QJsonArray& array, QString& errorText);
    static bool readJsonFromFile(const QString& fileName, QJsonObject& object, QString& errorText);
    // Writes indented JSON, replacing the file's content.
    static bool writeJsonToFile(const QString& fileName, const QJsonDocument& doc, QString& errorText);
    static bool writeJsonToFile(const QString& fileName, const QJsonArray& array, QString& errorText);
    static bool writeJsonToFile(const QString& fileName, const QJsonObject& object, QString& errorText);
};

} // namespace velk

#endif // VELK_FILESYS_H
