#pragma once
// The subscriber check of a request's caller, alone or in the same statement
// as a command's own selection, so that a command pays one round trip for both;
// and the rule of a device's current installation that decides whose it is.
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

namespace ostrel {

class HttpOstrelServer;

// Which installation of a device is its current one: the latest by its date,
// of one day the row made last. A device belongs to the object of that row
// alone, whatever older rows of other objects say.
class CurrentInstall
{
public:
    // A condition (fixed text) true when the "InstallTable" row of `alias`, a
    // fixed alias, is its device's current installation. Read through the
    // index of "DeviceId".
    static QString condition(const char *alias);
};

class CallerCheck
{
public:
    // The subscriber of the request's login (for a login with "@" its mail,
    // else, or when no mail matches, its login) and password hash, as the
    // subscriber program's checkAuthData takes it,
    // with `columns` (fixed text, each led by a comma) from `joins` (fixed
    // "LEFT JOIN ... ON true" text whose "?" take `values` in order) in the same
    // statement. The root user is taken without its row; with no columns asked
    // for nothing is read for it then. Fills the frame's caller and answers
    // nothing: 0 with `q` on the statement's one row, or ErrAbonentQuery (the
    // statement failed or gave no row: never read as nobody), ErrBadLogin,
    // ErrAccountNotActivated, ErrUserDisabled.
    static quint16 run(HttpOstrelServer &frame, const QString &columns, const QString &joins,
                       const QVariantList &values, QSqlQuery &q);
};

} // namespace ostrel
