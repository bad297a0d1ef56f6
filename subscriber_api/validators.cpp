// Text validators of the profile and device commands. The patterns are read
// with the classic regular-expression syntax, where \w and \W know Cyrillic
// letters and the login's range "_-@" runs from '@' to '_'.
#include "subscriber_api/api.h"

#include <QRegExp>

#include "foundation/convert.h"

namespace abon {

namespace {

// One pattern and whether a text passes when it is found or when it is not.
struct TextRule
{
    const char *pattern;
    bool passWhenFound;
};

const TextRule nameRule{R"(((?![\. -]+)[\W]+)|([-]{2,}))", false};
const TextRule loginRule{R"(^([\W]+|\d+)|([^a-zA-Z0-9_-@.]+)|([-]{2,}))", false};
const TextRule mailRule{R"((\w+@[a-zA-Z]+\.[a-zA-Z]{2,6}))", true};
const TextRule phoneRule{R"(^(\+)?([- _():=+]?\d[- _():=+]?){4,14}(\s*)?$)", true};
const TextRule passwordRule{R"([\s]+)", false};

bool passes(const TextRule &rule, const QString &text, int maxLen)
{
    if (text.size() > maxLen)
        return false;
    QRegExp re(QLatin1String(rule.pattern), Qt::CaseSensitive, QRegExp::RegExp);
    return (re.indexIn(text) >= 0) == rule.passWhenFound;
}

} // namespace

bool Api::checkName(const QString &text, int maxLen)
{
    return passes(nameRule, text, maxLen);
}

bool Api::checkLogin(const QString &text, int maxLen)
{
    return passes(loginRule, text, maxLen);
}

bool Api::checkMail(const QString &text, int maxLen)
{
    return ostrel::HttpOstrelServer::fitsToken(text) && passes(mailRule, text, maxLen);
}

bool Api::checkPhone(const QString &text, int maxLen)
{
    return passes(phoneRule, text, maxLen);
}

bool Api::checkPassword(const QString &text, int maxLen)
{
    return passes(passwordRule, text, maxLen);
}

bool Api::checkNote(const QString &text, int maxLen)
{
    return passes(nameRule, text, maxLen);
}

quint16 Api::readId(const QString &text, quint16 missing, qint64 &id)
{
    if (text.isEmpty())
        return missing;
    // Ids of requests are 32-bit: a larger number names no row, it is a bad parameter.
    id = velk::Convert::strToIntDef<qint32>(text, -1);
    return id < 0 ? quint16(ostrel::ErrBadNumberParam) : quint16(0);
}

} // namespace abon
