#pragma once

#include <QString>
#include <optional>

// Texts another computer sends us (names, addresses, notes, error messages)
// are kept and shown, so each is cut to a length no person writes before it
// goes anywhere: a peer must not fill the saved state, the contact book or
// the screen with megabytes of text. Pure functions; any thread.
namespace PeerText {

// A person's or company's name, a project's title.
inline constexpr qsizetype nameLength = 200;
// A transfer's message from its sender.
inline constexpr qsizetype detailsLength = 10'000;
// An error text shown as a transfer's note.
inline constexpr qsizetype messageLength = 1'000;
// The longest e-mail address mail can carry.
inline constexpr qsizetype addressLength = 254;

// The text cut to at most `length` characters, with "…" in place of the rest,
// never splitting a character made of two code units.
QString clip(const QString& text, qsizetype length);
std::optional<QString> clip(const std::optional<QString>& text, qsizetype length);

// An e-mail address, or none when it is longer than any address can be: a
// cut address would name someone else.
std::optional<QString> address(const std::optional<QString>& text);

} // namespace PeerText
