#pragma once

#include "model/sync_share.h"
#include "sync/syncer.h"

#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

// What the sync view shows for one share and its status, apart from
// drawing it. Widget-free; the view only follows it.
namespace SyncViewRules {

struct Blocks {
    bool acceptBox = false;
    bool statusBox = false;
    bool shareBox = false;
    bool showFolder = false; // "Show in Folder"
    bool pause = false; // "Pause"
    bool resume = false; // "Resume Syncing"
};
Blocks blocks(const SyncShare& share);

// The header's lines.
QString mode(const SyncShare& share);
QString otherSide(const SyncShare& share);
// The accept box's first line.
QString invitation(const SyncShare& share);

// The status box's headline.
struct Headline {
    QString text;
    QString symbol;
    bool green = false;
};
Headline headline(const Syncer::Status& status);

// The progress lines: shown only while files are pending in a batch of
// some bytes.
struct Progress {
    double value = 0;
    QString line; // "40%  ·  2 files to go"
    std::optional<QString> readout;
};
std::optional<Progress> progress(const Syncer::Status& status);

// The text copied by the share box: the web link of the share's code.
QString webLink(const QString& linkID);

} // namespace SyncViewRules
