#ifndef VELK_LOG_H
#define VELK_LOG_H

// One plain-text log file per program run, under <dir>/yyyy/MM/dd/, named by
// the run's start time and a two-digit counter. Every line carries the time
// and a tag of its kind, and shows none of the secrets it was given. Also
// static viewer helpers (list, read, colour).

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVector>

#include "foundation/log_mask.h"

namespace velk {

// Kind of a log line; tags "[inf] ", "[wrn] ", "[err] ", "[<<<] ", "[>>>] ",
// "[txt] ", "[dbg] ".
enum LogType {
    LogInf = 0,
    LogWrn = 1,
    LogErr = 2,
    LogIn = 3,  // incoming data
    LogOut = 4, // outgoing data
    LogTxt = 5, // plain text
    LogDbg = 6  // debug
};

// Rendering of the viewer functions.
enum LogFormat {
    LogFormatText = 0,
    LogFormatHtml = 1, // <font color=...>
    LogFormatCss = 2   // <span style="color: ...;">
};

// Viewer colours for a dark and a light background.
extern const char* const clLogDateDark;
extern const char* const clLogDateLight;
extern const char* const clLogPrefixDark;
extern const char* const clLogPrefixLight;
extern const char* const clLogInfDark;
extern const char* const clLogInfLight;
extern const char* const clLogWrnDark;
extern const char* const clLogWrnLight;
extern const char* const clLogErrDark;
extern const char* const clLogErrLight;
extern const char* const clLogInDark;
extern const char* const clLogInLight;
extern const char* const clLogOutDark;
extern const char* const clLogOutLight;
extern const char* const clLogTxtDark;
extern const char* const clLogTxtLight;
extern const char* const clLogDbgDark;
extern const char* const clLogDbgLight;
extern const char* const clLogOtherDark;
extern const char* const clLogOtherLight;

class Log : public QObject
{
    Q_OBJECT
public:
    // startTime also decides the line times: local when it has a non-zero
    // offset from UTC, else UTC. An empty dir means the current directory.
    // autoStart opens a file named by startTime at once (failure stays in
    // getLastError()).
    explicit Log(QObject* parent = nullptr, QDateTime startTime = QDateTime(),
                 const QString& dir = QString(), bool autoStart = true);
    ~Log() override;

    // Opens the log file: the given path, or (empty name) <logDir>HHmmsszzzNN.log
    // with the highest free counter NN from 99 down. Writes the first line.
    bool startLog(const QString& name = QString(), bool writeDebug = true);
    // One line, or one per "\n" of `text`, each with the prefix; the secrets
    // given to addSecrets are masked first, whoever wrote the text.
    bool write(LogType type, const QString& text);
    // The lines of a body's dump (LogMask::blockLines), its bytes looked at as
    // one text first: a secret whose bytes two lines share is masked in both.
    bool writeBlocks(LogType type, const QByteArray& bytes, const QVector<int>& sizes);
    bool writeFirstLine();
    bool writeLastLine();
    // The end line, written and flushed once. The file stays open, but lines
    // written after it are dropped, those of writeAfterEnd aside, and the
    // destructor writes no second one.
    bool endLog();
    bool isEnded() const { return ended; }
    // A line past the end line and past a cut: what became of the request once
    // its log had ended (an answer whose last byte could not be sent). Masked
    // as every line; dropped only where it would pass the size limit itself.
    bool writeAfterEnd(LogType type, const QString& text);

    bool isOpen() const { return file.isOpen(); }
    QString getLastError() const { return lastError; }
    QDateTime getStartTime() const { return startTime; }
    QString getFileName() const { return fileName; }
    QString getLogDir() const { return logDir; }
    QString getFullPath() const { return logDir + fileName; }
    bool getWriteDebug() const { return writeDebug; }
    void setWriteDebug(bool on) { writeDebug = on; }
    // Most bytes the file may take; 0 or less: no limit, else at least minMaxSize.
    // A line that would pass it is replaced by one line saying the rest was left
    // out; later lines are dropped (write still succeeds) but the last line.
    void setMaxSize(qint64 bytes);
    qint64 getMaxSize() const { return maxSize; }
    bool isCut() const { return cut; }
    static constexpr qint64 minMaxSize = 4096;

    // "[HH:mm:ss.zzz]" + tag, 20 characters; empty for an unknown type.
    static QString getLogPrefix(LogType type, const QDateTime& time);
    static QString logTag(LogType type);

    // Viewer helpers.
    static QStringList logFiles(const QString& dir);
    static QStringList logFiles(const QString& dir, QDate date);
    static QString readLog(LogFormat format, const QString& fileName, bool dark);
    static QString highlightLog(LogFormat format, const QString& text, bool dark);
    static QString highlightLogString(LogFormat format, QDateTime time, LogType type,
                                      const QString& text, bool dark);
    static QString highlightLogString(LogFormat format, LogType type, const QString& text, bool dark);

public slots:
    void onLog(velk::LogType type, const QString& text);
    void onBlocks(velk::LogType type, const QByteArray& bytes, const QVector<int>& sizes);
    // Values no line written from now on shows (see SecretSet): each is
    // replaced by "********" wherever it stands in a line.
    void addSecrets(const QStringList& values);

signals:
    void openFile(QString path);
    void closeFile(QString path);

private:
    QDateTime currentTime() const;
    bool openExclusive(const QString& path);
    // Writes without looking at the size limit.
    bool writeLines(LogType type, const QString& text);
    // Whether the lines of `text` keep the file `reserve` bytes under the size limit.
    bool fits(LogType type, const QString& text, qint64 reserve) const;

    QDateTime startTime;
    QString fileName;
    QString logDir; // always ends in a separator
    QFile file;
    QTextStream stream;
    QString lastError;
    bool writeDebug = true;
    qint64 maxSize = 0;
    bool cut = false;
    bool ended = false;
    SecretSet secrets;
};

} // namespace velk

Q_DECLARE_METATYPE(velk::LogType)

#endif // VELK_LOG_H
