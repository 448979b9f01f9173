/*
 * Reads the stored company name and trims the blanks at its ends.
 */
#include "profile.h"

#include "platform/user_defaults.h"

namespace Profile {

QString trimBlanks(const QString& text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype from = 0, to = text.size();
    while (from < to && blank(text[from]))
        ++from;
    // Stops at `from`, so text made only of blanks gives an empty string.
    while (to > from && blank(text[to - 1]))
        --to;
    return text.mid(from, to - from);
}

QString company()
{
    return trimBlanks(platform::UserDefaults::string(QStringLiteral("kestrove.company")).value_or(QString()));
}

} // namespace Profile
