#pragma once

#include <QString>
#include <optional>

// Texts another computer sends us (names, addresses, notes, error messages)
// are kept and shown, so each is made plain and cut to a length no person
// writes before it goes anywhere: a peer must not fill the saved state, the
// contact book or the screen with megabytes of text, nor steer a terminal,
// forge lines of the debug log or turn the rest of a notification around
// with characters nobody types. Pure functions; any thread.
namespace PeerText {

// How much of one kind of text is kept: its length, and whether it may run
// over several lines (a sender's message does; a name is one line wherever
// it is shown). Reads as its length where a number is wanted.
struct Limit {
    qsizetype length = 0;
    bool lines = false;

    constexpr Limit(qsizetype length, bool lines = false)
        : length(length)
        , lines(lines)
    {
    }
    constexpr operator qsizetype() const { return length; }
};

// A person's or company's name, a project's title.
inline constexpr Limit nameLength { 200 };
// A transfer's message from its sender.
inline constexpr Limit detailsLength { 10'000, true };
// An error text shown as a transfer's note.
inline constexpr Limit messageLength { 1'000 };
// The longest e-mail address mail can carry.
inline constexpr qsizetype addressLength = 254;

// The text without control characters and without the marks that reorder
// the text after them: a line break or tab becomes one space (or, in a text
// of several lines, a line break and a tab stay), every other one goes.
// Letters of every script, emoji and their joiners stay.
QString plain(const QString& text, bool lines = false);

// The text made plain, then cut to at most `limit` characters with "…" in
// place of the rest, never splitting a character made of two code units.
QString clip(const QString& text, Limit limit);
std::optional<QString> clip(const std::optional<QString>& text, Limit limit);

// An e-mail address, or none when it is longer than any address can be: a
// cut address would name someone else.
std::optional<QString> address(const std::optional<QString>& text);

} // namespace PeerText
