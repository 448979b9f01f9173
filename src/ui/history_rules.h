#pragma once

#include "app/app_model.h"
#include "model/history_entry.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"

#include <QSet>
#include <QString>
#include <QUuid>
#include <array>
#include <functional>
#include <optional>
#include <vector>

// What the history window shows and offers, apart from drawing it: which
// entries pass the filter and the search, the texts of the columns, where a
// package can still be had, and the context menu of a set of rows. Reads its
// sources afresh on every call, so the answers follow the engines, the file
// system, the clock and the settings as they change. Main thread.
class HistoryRules {
public:
    // The segments of the window's header; the raw value is the title.
    enum class Filter { all, sent, received, cloud };
    static constexpr std::array<Filter, 4> filters { Filter::all, Filter::sent, Filter::received, Filter::cloud };
    static QString rawValue(Filter filter);
    static std::optional<Filter> filterFromRawValue(const QString& raw);

    // The "Available" column of one entry.
    struct Availability {
        QString text;
        bool available = false;
        friend bool operator==(const Availability&, const Availability&) = default;
    };

    // Where the rules read from. Tests hand in their own lists, file test and
    // keep-days setting; the clock is platform::Clock.
    struct Sources {
        std::function<const std::vector<HistoryEntry>&()> entries;
        std::function<const std::vector<OutgoingTransfer>&()> outgoing;
        std::function<const std::vector<IncomingTransfer>&()> incoming;
        // Whether anything (file or folder) exists at a path.
        std::function<bool(const QString&)> exists;
        // The stored "kestrove.cloudKeepDays" as it reads (0 when absent).
        std::function<qint64()> keepDaysSetting;
        // The one-line status of a received transfer.
        std::function<QString(const IncomingTransfer&)> incomingStatus;
    };

    explicit HistoryRules(Sources sources);
    // The application's history, engines, file system and settings.
    static HistoryRules forModel(AppModel& model);

    // The entries shown: the history's order, those passing the filter and
    // then the search (project, person, code in both forms, downloaders).
    std::vector<HistoryEntry> rows(Filter filter, const QString& search) const;
    bool historyEmpty() const;

    Availability availability(const HistoryEntry& entry) const;
    bool inCloud(const HistoryEntry& entry) const;

    // Days an own cloud copy stays, from the setting (below 1 counts as 15).
    qint64 keepDays() const;

    // The column texts.
    static QString projectText(const HistoryEntry& entry);
    static QString whoText(const HistoryEntry& entry);
    static QString codeText(const HistoryEntry& entry);
    static QString dateText(const HistoryEntry& entry);
    static QString sizeText(const HistoryEntry& entry);
    static QString downloadedBy(const HistoryEntry& entry);
    // The starting widths of the table's eight columns in `available`
    // pixels: each at its ideal width when they all fit, else every column
    // but the fixed first one given up in proportion to how far it may
    // shrink, none below its minimum.
    static std::array<int, 8> columnWidths(int available);

    // "0 packages", "1 package", "2 packages".
    static QString countText(size_t rows);
    // The text laid over an empty table, none while rows show.
    std::optional<QString> emptyText(size_t rows) const;
    // The web link of an entry's link id; none without one.
    static std::optional<QString> webLink(const HistoryEntry& entry);

    // One item of a row's context menu.
    struct MenuItem {
        enum class Action { show, copyCode, copyLink, showInFolder, downloadAgain, divider, remove };
        Action action;
        QString title;
        friend bool operator==(const MenuItem&, const MenuItem&) = default;
    };
    // The menu for the rows `ids`, built at the moment it opens.
    std::vector<MenuItem> menu(const QSet<QUuid>& ids) const;
    // The picked entries of `ids`, in the history's order.
    std::vector<HistoryEntry> picked(const QSet<QUuid>& ids) const;
    // The pane that shows the transfer of an entry; none when both engines
    // have let it go.
    std::optional<AppModel::Pane> paneFor(const QUuid& id) const;

private:
    const OutgoingTransfer* liveOutgoing(const QUuid& id) const;
    const IncomingTransfer* liveIncoming(const QUuid& id) const;

    Sources sources_;
};
