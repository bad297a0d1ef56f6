#pragma once
// The subscriber check of a request's caller, alone or in the same statement
// as a command's own selection, so that a command pays one round trip for both.
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

namespace ostrel {

class HttpOstrelServer;

class CallerCheck
{
public:
    // Columns of the caller's row ahead of a command's own, which start at this index.
    static constexpr int Columns = 6;

    // The subscriber of the request's login (its mail for a login with "@")
    // and password hash, as the subscriber program's checkAuthData takes it,
    // with `columns` (fixed text, each led by a comma) from `joins` (fixed
    // "LEFT JOIN ... ON true" text whose "?" take `values` in order) in the same
    // statement. The root user is taken without its row; with no columns asked
    // for nothing is read for it then. Fills the frame's caller and answers
    // nothing: 0 with `q` on the statement's one row, or ErrAbonentQuery (the
    // statement failed), ErrBadLogin, ErrAccountNotActivated, ErrUserDisabled.
    static quint16 run(HttpOstrelServer &frame, const QString &columns, const QString &joins,
                       const QVariantList &values, QSqlQuery &q);
};

} // namespace ostrel
