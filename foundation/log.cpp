// Per-request log files: one file per request under a directory per day,
// typed lines with their time, masked for the request's secrets, bounded in size.
#include "foundation/log.h"

#include "foundation/filesys.h"

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velk {

// Dark and light viewer colours for each line part; typeTable holds the addresses of these
// constants, so the colours are read when a line is rendered.
const char* const clLogDateDark = "#929292";
const char* const clLogDateLight = "#333333";
const char* const clLogPrefixDark = "#c88dee";
const char* const clLogPrefixLight = "#562873";
const char* const clLogInfDark = "#ffffff";
const char* const clLogInfLight = "#000000";
const char* const clLogWrnDark = "#ff9c54";
const char* const clLogWrnLight = "#8d3c00";
const char* const clLogErrDark = "#ff4040";
const char* const clLogErrLight = "#a50000";
const char* const clLogInDark = "#55d864";
const char* const clLogInLight = "#003706";
const char* const clLogOutDark = "#dd69bb";
const char* const clLogOutLight = "#53003b";
const char* const clLogTxtDark = "#d8d8d8";
const char* const clLogTxtLight = "#1f1f1f";
const char* const clLogDbgDark = "#00ddc6";
const char* const clLogDbgLight = "#006766";
const char* const clLogOtherDark = "#8f8f8f";
const char* const clLogOtherLight = "#888888";

namespace {

const int lineWidth = 100; // first and last lines are padded with '-' to this
// Room kept under the size limit for the line about the cut and the last line.
const qint64 tailReserve = 1024;

// Per line type: its tag and the viewer colours of its text. The viewer finds
// a type by the tag's first five characters.
struct TypeInfo {
    // Six characters with the trailing space, e.g. "[inf] "; typeByTag compares only the first
    // five.
    const char* tag;
    const char* const* dark;
    const char* const* light;
    int emphasis; // 0 none, 1 warning, 2 error
};

// Indexed by int(LogType) in logTag, so the order must follow the enum: LogWrn = 1 picks "[wrn] ".
const TypeInfo typeTable[] = {
    {"[inf] ", &clLogInfDark, &clLogInfLight, 0},
    {"[wrn] ", &clLogWrnDark, &clLogWrnLight, 1},
    {"[err] ", &clLogErrDark, &clLogErrLight, 2},
    {"[<<<] ", &clLogInDark, &clLogInLight, 0},
    {"[>>>] ", &clLogOutDark, &clLogOutLight, 0},
    {"[txt] ", &clLogTxtDark, &clLogTxtLight, 0},
    {"[dbg] ", &clLogDbgDark, &clLogDbgLight, 0},
};
// Bounds the index logTag accepts; a type outside 0..typeCount-1 gets an empty tag.
const int typeCount = int(sizeof(typeTable) / sizeof(typeTable[0]));

// Matches a five-character tag cut from a rendered line, e.g. "[wrn]", against each table entry;
// nullptr when none matches, and the line then gets the "other" colour.
const TypeInfo* typeByTag(const QString& tag)
{
    for (const TypeInfo& t : typeTable)
        if (tag == QLatin1String(t.tag, 5))
            return &t;
    return nullptr;
}

// Converts to native separators and adds one only when missing, so directory plus file name can be
// concatenated directly.
QString withSeparator(const QString& dir)
{
    QString d = QDir::toNativeSeparators(dir);
    if (!d.endsWith(QDir::separator()))
        d += QDir::separator();
    return d;
}

// Builds <base>/yyyy/MM/dd/ from the date, month and day zero-padded to two digits (a day in March
// gives month 03), always ending in a separator.
QString dayDirectory(const QString& base, const QDate& date)
{
    const QChar sep = QDir::separator();
    return withSeparator(base) + date.toString(QStringLiteral("yyyy")) + sep + date.toString(QStringLiteral("MM")) + sep
           + date.toString(QStringLiteral("dd")) + sep;
}

// Marks of one rendering format.
struct Marks {
    bool html = false;
    bool escapeAll = false; // the CSS form escapes date and body as well
    QString lineEnd;

    // Empty in the text form; the HTML form opens a font tag and the CSS form a span with a color
    // style.
    QString open(const char* colour) const
    {
        if (!html)
            return QString();
        if (escapeAll)
            return QStringLiteral("<span style=\"color: ") + QLatin1String(colour) + QStringLiteral(";\">");
        return QStringLiteral("<font color=\"") + QLatin1String(colour) + QStringLiteral("\">");
    }
    QString close() const
    {
        if (!html)
            return QString();
        return escapeAll ? QStringLiteral("</span>") : QStringLiteral("</font>");
    }
};

Marks marksOf(LogFormat format)
{
    Marks m;
    m.html = format == LogFormatHtml || format == LogFormatCss;
    m.escapeAll = format == LogFormatCss;
    m.lineEnd = m.html ? QStringLiteral("<br>") : QStringLiteral("\n");
    return m;
}

// Strips every trailing \n and \r, so CRLF and LF lines render alike.
QString chopLineEnds(QString s)
{
    while (s.endsWith(QLatin1Char('\n')) || s.endsWith(QLatin1Char('\r')))
        s.chop(1);
    return s;
}

} // namespace

// An invalid start becomes now. Registering LogType lets it travel as a queued signal argument.
// The day directory comes from the start date even when a name given later replaces it.
Log::Log(QObject* parent, QDateTime start, const QString& dir, bool autoStart)
    : QObject(parent), startTime(start.isValid() ? start : QDateTime::currentDateTime())
{
    qRegisterMetaType<velk::LogType>("velk::LogType");
    logDir = dayDirectory(dir.isEmpty() ? QDir::currentPath() : dir, startTime.date());
    if (autoStart)
        startLog(QString(), true);
}

// Writes the end line only when endLog has not, detaches the stream before closing, and announces
// the close.
Log::~Log()
{
    if (file.isOpen()) {
        if (!ended)
            writeLastLine();
        stream.setDevice(nullptr);
        file.close();
        emit closeFile(getFullPath());
    }
}

bool Log::openExclusive(const QString& path)
{
    // O_EXCL makes the creation itself the test: of two processes that pick the
    // same name, exactly one gets the file.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The QFile takes over the descriptor and closes it itself; only when it refuses is the
    // descriptor closed here.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// writeDebug is set even when the open fails. A named file is truncated, and its directory
// replaces logDir.
bool Log::startLog(const QString& name, bool debug)
{
    writeDebug = debug;
    if (file.isOpen()) {
        lastError = tr("Лог-файл уже открыт на запись.");
        return false;
    }
    if (!name.isEmpty()) {
        logDir = FileSys::extractFilePath(name, true);
        fileName = FileSys::extractFileName(name);
    }
    if (!logDir.isEmpty() && !FileSys::makePath(logDir)) {
        lastError = tr("Не удалось создать каталог для лог-файла.");
        return false;
    }

    bool opened = false;
    if (!name.isEmpty()) {
        file.setFileName(logDir + fileName);
        opened = file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    } else {
        // Counters from 99 down: the first run of a millisecond gets 99, the
        // next 98 and so on. An existing file is never reused, so the search
        // goes on below 10 rather than overwrite one.
        const QString stem = startTime.toString(QStringLiteral("HHmmsszzz"));
        // When all 100 names exist, opened stays false and the open fails.
        for (int counter = 99; counter >= 0 && !opened; --counter) {
            fileName = stem + QString::number(counter).rightJustified(2, QLatin1Char('0')) + QStringLiteral(".log");
            opened = openExclusive(logDir + fileName);
            // Any failure other than an existing name, such as missing permission, ends the search
            // at once.
            if (!opened && errno != EEXIST)
                break;
        }
    }
    if (!opened) {
        lastError = tr("Не удалось создать лог-файл.");
        return false;
    }
    // The path is announced before the first line is written.
    emit openFile(getFullPath());
    stream.setDevice(&file);
    return writeFirstLine();
}

QDateTime Log::currentTime() const
{
    // A start with offset 0, such as a local time on a UTC machine, takes UTC stamps; the clock
    // reading is the same either way.
    return startTime.offsetFromUtc() != 0 ? QDateTime::currentDateTime() : QDateTime::currentDateTimeUtc();
}

void Log::setMaxSize(qint64 bytes)
{
    // E.g. 100 becomes 4096, and 0 or -5 means no limit.
    maxSize = bytes <= 0 ? 0 : qMax(bytes, minMaxSize);
}

// After the end or a cut, lines are dropped but true is returned. A line that does not fit sets
// cut and is replaced by a warning written through writeLines, which goes into the tail reserve.
bool Log::write(LogType type, const QString& line)
{
    if (!file.isOpen()) {
        lastError = tr("Лог-файл не открыт для записи.");
        return false;
    }
    // cut is only set while a limit is on; setting the limit to 0 afterwards lets writes through
    // again.
    if (ended || (maxSize > 0 && cut))
        return true;
    // Every line from outside passes here: the one place that keeps the secrets out.
    const QString text = secrets.masked(line);
    if (fits(type, text, tailReserve))
        return writeLines(type, text);
    cut = true;
    return writeLines(LogWrn, tr("Размер лог-файла достиг предела в %1 байт, дальнейшие записи пропущены.")
                                  .arg(maxSize));
}

// Ignores ended and cut and checks only the limit itself, with no reserve.
bool Log::writeAfterEnd(LogType type, const QString& line)
{
    if (!file.isOpen()) {
        lastError = tr("Лог-файл не открыт для записи.");
        return false;
    }
    // The tail reserve held the end line; what follows it, the limit itself.
    const QString text = secrets.masked(line);
    return fits(type, text, 0) ? writeLines(type, text) : true;
}

// A one-line text of 10 ASCII bytes with a 20-byte prefix counts 10 + 21 = 31 bytes, compared with
// the file position against maxSize less the reserve.
bool Log::fits(LogType type, const QString& text, qint64 reserve) const
{
    if (maxSize <= 0)
        return true;
    // The UTF-8 size of the lines: the prefix and line end for each piece.
    const qint64 prefixBytes = getLogPrefix(type, currentTime()).toUtf8().size() + 1;
    const qint64 bytes = text.toUtf8().size() + (text.count(QLatin1Char('\n')) + 1) * prefixBytes;
    return file.pos() + bytes <= maxSize - reserve;
}

// Spans are found over the whole body so a secret split across lines is still found. Each line
// then goes through write, so it is masked again and counted against the limit. Every line is
// tried, and ok turns false once any line fails.
bool Log::writeBlocks(LogType type, const QByteArray& bytes, const QVector<int>& sizes)
{
    bool ok = true;
    for (const QString& line : LogMask::blockLines(bytes, sizes, secrets.byteSpans(bytes)))
        ok = write(type, line) && ok;
    return ok;
}

// All pieces share one prefix and so one time stamp. On any stream or file error the file is
// closed and the close announced, so every later write fails with "not open".
bool Log::writeLines(LogType type, const QString& text)
{
    const QString prefix = getLogPrefix(type, currentTime());
    for (const QString& piece : text.split(QLatin1Char('\n')))
        stream << prefix << piece << '\n';
    stream.flush();
    const bool flushed = file.flush();
    if (stream.status() != QTextStream::Ok || !flushed || file.error() != QFileDevice::NoError) {
        stream.setDevice(nullptr);
        file.close();
        lastError = tr("Ошибка при записи в лог-файл.");
        emit closeFile(getFullPath());
        return false;
    }
    return true;
}

bool Log::writeFirstLine()
{
    if (!file.isOpen()) {
        lastError = tr("Лог-файл не открыт для записи.");
        return false;
    }
    // The first line goes through write, so it is masked and counted against the limit like any
    // other line.
    return write(LogInf, tr("----- Начало работы -----").leftJustified(lineWidth, QLatin1Char('-')));
}

bool Log::writeLastLine()
{
    if (!file.isOpen()) {
        lastError = tr("Лог-файл не открыт для записи.");
        return false;
    }
    // Lets events already queued in this thread, such as queued onLog calls, run before the end
    // line.
    QCoreApplication::processEvents();
    const qint64 ms = currentTime().toMSecsSinceEpoch() - startTime.toMSecsSinceEpoch();
    const QString text = tr("----- Окончание. Время работы: ") + QString::number(ms) + tr(" мсек. -----");
    // Bypasses fits and masking; the tail reserve keeps room for this line.
    return writeLines(LogInf, text.leftJustified(lineWidth, QLatin1Char('-')));
}

// ended is set before writing, so a failed end line is neither retried here nor by the destructor.
bool Log::endLog()
{
    if (ended)
        return true;
    ended = true;
    return writeLastLine();
}

void Log::onLog(velk::LogType type, const QString& text)
{
    // Debug lines are filtered only on these slot paths; direct write calls with LogDbg are always
    // written.
    if (type == LogDbg && !writeDebug)
        return;
    write(type, text);
}

void Log::onBlocks(velk::LogType type, const QByteArray& bytes, const QVector<int>& sizes)
{
    if (type == LogDbg && !writeDebug)
        return;
    writeBlocks(type, bytes, sizes);
}

void Log::addSecrets(const QStringList& values)
{
    for (const QString& value : values)
        secrets.add(value);
}

QString Log::logTag(LogType type)
{
    const int t = int(type);
    return (t >= 0 && t < typeCount) ? QLatin1String(typeTable[t].tag) : QString();
}

QString Log::getLogPrefix(LogType type, const QDateTime& time)
{
    const QString tag = logTag(type);
    if (tag.isEmpty())
        return QString();
    // E.g. "[09:05:03.007][wrn] ": 14 characters of time plus the 6-character tag, 20 in all.
    return QLatin1Char('[') + time.toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char(']') + tag;
}

QStringList Log::logFiles(const QString& dir)
{
    // Bare file names, not paths, in no particular order; symbolic links are left out.
    return QDir(dir).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
}

QStringList Log::logFiles(const QString& dir, QDate date)
{
    return logFiles(dayDirectory(dir, date));
}

// Empty when the file cannot be opened. A NUL byte cuts off the rest of its line.
QString Log::readLog(LogFormat format, const QString& fileName, bool dark)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QString text;
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        text += chopLineEnds(QString::fromUtf8(line)) + QLatin1Char('\n');
    }
    return highlightLog(format, text, dark);
}

QString Log::highlightLog(LogFormat format, const QString& text, bool dark)
{
    const Marks m = marksOf(format);
    const auto colour = [dark](const char* const* darkColour, const char* const* lightColour) {
        return dark ? *darkColour : *lightColour;
    };
    QString out;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = chopLineEnds(raw);
        QString date, tag, body = line;
        // Recognises the 20-character prefix by its bracket positions; at least 21 characters are
        // needed, so a prefix with an empty body stays whole and is coloured as "other". The body
        // starts at index 19 and keeps the space after the tag.
        if (line.size() >= 21 && line.at(0) == QLatin1Char('[') && line.at(13) == QLatin1Char(']')
            && line.at(14) == QLatin1Char('[') && line.at(18) == QLatin1Char(']')) {
            date = line.left(14);
            tag = line.mid(14, 5);
            body = line.mid(19);
        }
        // The HTML form escapes only the tag, leaving date and body raw; the CSS form escapes all
        // three.
        if (!date.isEmpty())
            out += m.open(colour(&clLogDateDark, &clLogDateLight)) + (m.escapeAll ? date.toHtmlEscaped() : date) + m.close();
        if (!tag.isEmpty())
            out += m.open(colour(&clLogPrefixDark, &clLogPrefixLight)) + (m.html ? tag.toHtmlEscaped() : tag) + m.close();
        if (m.escapeAll)
            body = body.toHtmlEscaped();
        // An empty body is replaced by a space or &nbsp;, so the line still renders.
        if (body.isEmpty())
            body = m.html ? QStringLiteral("&nbsp;") : QStringLiteral(" ");

        // A missing header or an unknown tag gives the "other" colour and no emphasis.
        const TypeInfo* info = tag.isEmpty() ? nullptr : typeByTag(tag);
        const char* bodyColour = info ? colour(info->dark, info->light) : colour(&clLogOtherDark, &clLogOtherLight);
        QString emOpen, emClose;
        if (m.html && info && info->emphasis == 2) {
            emOpen = QStringLiteral("<b><i>");
            emClose = QStringLiteral("</i></b>");
        } else if (m.html && info && info->emphasis == 1) {
            emOpen = QStringLiteral("<i>");
            emClose = QStringLiteral("</i>");
        }
        out += m.open(bodyColour) + emOpen + body + emClose + m.close() + m.lineEnd;
    }
    return out;
}

// Each piece gets its own prefix and is rendered alone; its trailing line end is removed before
// the pieces are joined with one line end.
QString Log::highlightLogString(LogFormat format, QDateTime time, LogType type, const QString& text, bool dark)
{
    const QString prefix = getLogPrefix(type, time);
    const QString lineEnd = marksOf(format).lineEnd;
    QStringList rendered;
    for (const QString& piece : text.split(QLatin1Char('\n'))) {
        // One piece renders as one line; its own line end would double the
        // separator in the HTML forms.
        QString line = highlightLog(format, prefix + piece, dark);
        if (line.endsWith(lineEnd))
            line.chop(lineEnd.size());
        rendered += line.trimmed();
    }
    return rendered.join(lineEnd).trimmed();
}

// Stamps with the local current time, whatever form a Log instance would use.
QString Log::highlightLogString(LogFormat format, LogType type, const QString& text, bool dark)
{
    return highlightLogString(format, QDateTime::currentDateTime(), type, text, dark);
}

} // namespace velk
