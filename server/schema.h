#pragma once
// The database schema of the server as SQL text, and the one routine that
// brings a database up to it.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "server/lookup.h"

class QSqlDatabase;

namespace dbconst {

// Tables examined on every connection, in the order they are created.
extern const QStringList tablesList;
// One creation script per table (searched by name, not indexed by position).
extern const QStringList sqlCreateTablesList;
// Yearly tables, with the placeholder %YEAR% in name, indexes and comment.
extern const QStringList yearTablesList;
extern const QStringList sqlCreateTablesYearList;
// The stored function get_archive, executed as one statement.
extern const QStringList sqlFunctionsList;
extern const QString sqlDropTable;

// The device program stores signal-strength blocks here; nothing else creates it.
extern const QString watchTableName;
extern const QString sqlCreateWatchTable;

// Body of get_archive between its dollar quotes (what the catalog keeps as prosrc).
extern const QString getArchiveBody;

extern const QString yearPlaceholder;

} // namespace dbconst

namespace ostrel {

// Outcome of one schema check.
struct SchemaResult
{
    quint16 code = 0;            // 0, ErrNoDbConnection or ErrQueryFailed (a statement failed)
    bool upgradeFailed = false;  // the failure was in reading or altering an existing table
    bool changed = false;        // creation/upgrade steps were run (the quick check found a gap)
    QString errorText;           // the database's text of the failed statement
    QString failedStatement;     // first line of that statement, for the log
};

class Schema
{
public:
    // Brings the database of `db` up to the schema, `year` being the current
    // year of the yearly tables (years year-1 .. year+2 are kept).
    // A quick catalog query decides whether anything is missing; only then the
    // creation and upgrade steps run, in one transaction under an advisory lock.
    static SchemaResult check(QSqlDatabase &db, int year);

    // True when the quick check finds every table, upgrade column, yearly
    // table and the current form of the function; false also when it fails.
    static bool upToDate(QSqlDatabase &db, int year);

    // Found when a table of exactly this name is visible on the connection's
    // search_path, missing when none is; failed when the catalog could not be
    // asked (ErrNoDbConnection on a closed connection).
    static Lookup tableExist(QSqlDatabase &db, const QString &name);

    // Script of the named table from `scripts` ("CREATE TABLE IF NOT EXISTS" + blank + quoted name).
    static QString findScript(const QStringList &scripts, const QString &name);
    // Splits a script into statements at ";", dropping pieces that hold only blanks.
    static QStringList splitScript(const QString &script);
    // Table name of a yearly template for a year.
    static QString yearTableName(const QString &templ, int year);

    // Every table the check keeps (fixed, watch and yearly ones), in creation order.
    static QStringList allTables(int year);
};

} // namespace ostrel
