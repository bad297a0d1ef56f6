// File and directory utilities: paths and extensions, existence checks,
// creating a path, JSON files.
#include "foundation/filesys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velk {

namespace {

// Index of the last native separator, or -1.
int lastSeparator(const QString& nativePath)
{
    return nativePath.lastIndexOf(QDir::separator());
}

} // namespace

// An empty path gives false without asking the file system; otherwise the answer is QFileInfo's,
// so a path naming a file gives false.
bool FileSys::directoryExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool FileSys::fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// The result of mkpath is not used: success is judged by whether a directory stands at the path
// afterwards, so a directory that already exists gives true and a path naming an existing file
// gives false.
bool FileSys::makePath(const QString& path)
{
    if (path.isEmpty())
        return false;
    QDir().mkpath(path);
    return directoryExists(path);
}

// Example: "report.old" with "txt" gives nameStart 0 and dot 6, so "report" + ".txt". For "a.b/c"
// with "txt" the only dot lies in the directory part (dot 1, nameStart 4), so the whole name is
// kept: "a.b/c.txt". An empty ext returns the name unchanged; it does not strip the extension.
QString FileSys::changeFileExt(const QString& fileName, const QString& ext)
{
    if (ext.isEmpty())
        return fileName;
    // Only a dot inside the file name itself starts an extension; a leading
    // dot (".profile") is part of the name.
    const int nameStart = lastSeparator(QDir::toNativeSeparators(fileName)) + 1;
    // The index found in the native copy fits fileName because toNativeSeparators swaps single
    // characters one for one, so positions do not shift.
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > nameStart ? fileName.left(dot) : fileName;
    // A leading dot in ext is kept and no dot is added; otherwise one dot is inserted between base
    // and ext.
    return ext.startsWith(QLatin1Char('.')) ? base + ext : base + QLatin1Char('.') + ext;
}

// Trailing separators are chopped first so a directory path yields its last component; an empty
// path, or one of separators only, yields an empty string.
QString FileSys::extractFileName(const QString& path)
{
    QString p = QDir::toNativeSeparators(path);
    while (p.endsWith(QDir::separator()))
        p.chop(1);
    return p.mid(lastSeparator(p) + 1);
}

QString FileSys::extractFileExt(const QString& path, bool withDot)
{
    const QString name = extractFileName(path);
    // Unlike changeFileExt, a leading dot counts here: ".profile" gives "profile".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QString();
    return name.mid(withDot ? dot : dot + 1);
}

QString FileSys::extractFilePath(const QString& path, bool native)
{
    const QString p = QDir::toNativeSeparators(path);
    const int sep = lastSeparator(p);
    if (sep < 0)
        return QString();
    // The directory keeps its trailing separator, so for a path without one, extractFilePath plus
    // extractFileName gives the path back in native form; native false turns the separators back
    // into '/'.
    const QString dir = p.left(sep + 1);
    return native ? dir : QDir::fromNativeSeparators(dir);
}

QString FileSys::applicationFullPath(bool withSeparator, bool native)
{
    QString dir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    // The separator is added only when missing, so a directory that already ends in one is not
    // doubled.
    if (withSeparator && !dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return native ? dir : QDir::fromNativeSeparators(dir);
}

// Existence is tested before opening so a missing file and an unreadable one get different texts;
// each text names only the last path component. On a parse error doc still receives the null
// result of fromJson.
bool FileSys::readJsonFromFile(const QString& fileName, QJsonDocument& doc, QString& errorText)
{
    errorText.clear();
    const QString name = extractFileName(fileName);
    if (!QFileInfo::exists(fileName)) {
        errorText = tr("Файл \"%1\" не существует.").arg(name);
        return false;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = tr("Не удалось открыть файл \"%1\" на чтение.").arg(name);
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    QJsonParseError parseError;
    doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        errorText = tr("Ошибка при разборе файла \"%1\".").arg(name) + QLatin1Char('\n') + parseError.errorString();
        return false;
    }
    return true;
}

// A failure of the document read passes through with its error text; array is left unchanged on
// any failure.
bool FileSys::readJsonFromFile(const QString& fileName, QJsonArray& array, QString& errorText)
{
    QJsonDocument doc;
    if (!readJsonFromFile(fileName, doc, errorText))
        return false;
    if (!doc.isArray()) {
        errorText = tr("Файл \"%1\" не является массивом JSON.").arg(extractFileName(fileName));
        return false;
    }
    array = doc.array();
    return true;
}

// Same as the array form, with object left unchanged on any failure.
bool FileSys::readJsonFromFile(const QString& fileName, QJsonObject& object, QString& errorText)
{
    QJsonDocument doc;
    if (!readJsonFromFile(fileName, doc, errorText))
        return false;
    if (!doc.isObject()) {
        errorText = tr("Файл \"%1\" не является объектом JSON.").arg(extractFileName(fileName));
        return false;
    }
    object = doc.object();
    return true;
}

// Truncate drops the old content. The text is written, flushed and the file closed before either
// result is judged, so the file is closed on every path after a successful open. A short or failed
// write (write returns -1) is reported ahead of a failed flush.
bool FileSys::writeJsonToFile(const QString& fileName, const QJsonDocument& doc, QString& errorText)
{
    errorText.clear();
    const QString name = extractFileName(fileName);
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        errorText = tr("Не удалось открыть файл \"%1\" на запись.").arg(name);
        return false;
    }
    const QByteArray data = doc.toJson(QJsonDocument::Indented);
    const qint64 written = file.write(data);
    const bool flushed = file.flush();
    file.close();
    if (written < data.size()) {
        errorText = tr("Не удалось записать все данные в файл \"%1\".").arg(name);
        return false;
    }
    if (!flushed) {
        errorText = tr("Не удалось сохранить данные в файл \"%1\".").arg(name);
        return false;
    }
    return true;
}

// Both wrappers put the value into a QJsonDocument and share the document form's checks and error
// texts.
bool FileSys::writeJsonToFile(const QString& fileName, const QJsonArray& array, QString& errorText)
{
    return writeJsonToFile(fileName, QJsonDocument(array), errorText);
}

bool FileSys::writeJsonToFile(const QString& fileName, const QJsonObject& object, QString& errorText)
{
    return writeJsonToFile(fileName, QJsonDocument(object), errorText);
}

} // namespace velk
