#pragma once
// What a lookup in the database came to: a row, no row, or nothing known
// because its statement failed (a time-out, a refused lock, a lost
// connection, a refused permission). It converts to nothing: a caller names
// the outcome it handles, so that a failure never passes for "not there".
#include <QSqlRecord>

#include "metering/ostrel_errors.h"

namespace ostrel {

class Lookup
{
public:
    enum class Outcome { Found, Missing, Failed };

    static Lookup found(const QSqlRecord &row) { return Lookup(Outcome::Found, row, 0); }
    static Lookup missing() { return Lookup(Outcome::Missing, QSqlRecord(), 0); }
    // `code` says why: ErrQueryFailed for a failed statement, or a caller's own.
    static Lookup failed(quint16 code = ErrQueryFailed) { return Lookup(Outcome::Failed, QSqlRecord(), code); }

    Outcome outcome() const { return m_outcome; }
    bool isFound() const { return m_outcome == Outcome::Found; }
    bool isMissing() const { return m_outcome == Outcome::Missing; }
    bool isFailed() const { return m_outcome == Outcome::Failed; }
    // The row found; empty otherwise.
    const QSqlRecord &row() const { return m_row; }
    // The failure's code; 0 unless the lookup failed.
    quint16 failure() const { return m_code; }
    // 0 when found, `missingCode` when there is no row, else the failure's code.
    quint16 code(quint16 missingCode) const
    {
        return isFound() ? quint16(0) : isMissing() ? missingCode : m_code;
    }

private:
    Lookup(Outcome outcome, const QSqlRecord &row, quint16 code) : m_outcome(outcome), m_row(row), m_code(code) {}

    Outcome m_outcome;
    QSqlRecord m_row;
    quint16 m_code;
};

} // namespace ostrel
