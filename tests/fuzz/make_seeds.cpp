// Writes the seed corpora under the folder given (tests/fuzz/corpus): real
// frames, messages, codes and requests made by the same code that makes them
// in use, so every target starts from inputs that reach deep. Run by hand
// after a format changes: fuzz_seeds tests/fuzz/corpus
#include "cloud/cloud_manifest.h"
#include "fuzz_support.h"
#include "model/link_payload.h"
#include "net/sync_headers.h"
#include "net/transfer_headers.h"
#include "platform/wire_json.h"
#include "service/link_lookup.h"
#include "service/links.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Set in main before the first seed is written; write() builds its paths from it.
QString root;

// Replaces a seed of the same name but deletes nothing, so a seed that is renamed here leaves its
// old file in the corpus. The first failure ends the program with status 1, and seeds written
// before it stay.
void write(const char* target, const QString& name, const QByteArray& bytes)
{
    const QString folder = root + u'/' + QString::fromLatin1(target);
    QDir().mkpath(folder);
    QFile file(folder + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

// Sample messages paired with the file names they get in the corpus. The order matters at the
// front: wireSeeds takes the first entry as the hello, and cloudSeeds takes entry 1 as the
// manifest, so new entries belong after those two.
std::vector<std::pair<QString, WireMessage>> messages()
{
    const QUuid peer(QStringLiteral("{0b6f3a52-1c7d-4e8f-9a01-23456789abcd}"));
    ManifestHeader manifest;
    manifest.transferID = fuzz::knownCrypto().transferID();
    manifest.fromName = QStringLiteral("Ann");
    manifest.company = QStringLiteral("Studio");
    manifest.fromEmail = QStringLiteral("ann@example.test");
    manifest.project = QStringLiteral("Cut 3");
    manifest.details = QStringLiteral("final mix");
    // 1'048'577 bytes is 1 MiB and one byte: with the 524'288-byte pieces of the request below,
    // that makes two full pieces and a last one of a single byte. The second file is empty, the
    // other edge of the piece arithmetic.
    manifest.files
        = { FileEntry { 0, QStringLiteral("a/one.wav"), 1'048'577 }, FileEntry { 1, QStringLiteral("two"), 0 } };
    // A quarter of a second is exact in binary, so the fraction itself adds no rounding when the
    // date is written and read back.
    manifest.created = platform::Date::fromSecondsSince1970(1'760'000'000.25);
    manifest.logo = QByteArrayLiteral("\x89PNG");
    SyncListHeader list;
    list.files.insert(QStringLiteral("docs/a.txt"), FileState { 12, 1'760'000'000.5 });
    list.files.insert(QStringLiteral("b"), FileState { 0, 0 });
    // Optional fields are left out in sync_hello and sync_pair, so their absence is covered too.
    // The drop offer carries the largest signed 64-bit number, which a reader going through a
    // double would round up to 2^63.
    return {
        { "hello",
            WireMessage(WireKind::hello, HelloHeader { peer, QStringLiteral("Bob"), QStringLiteral("b@x.test"), 1 }) },
        { "manifest", WireMessage(WireKind::manifest, manifest) },
        { "start", WireMessage(WireKind::start, EmptyHeader {}) },
        { "queued", WireMessage(WireKind::queued, QueuedHeader { 2, QStringLiteral("Cut 2") }) },
        { "request", WireMessage(WireKind::request, RequestHeader { 0, { 0, 1, 7 }, 524'288 }) },
        { "piece", WireMessage(WireKind::piece, PieceHeader { 0, 1 }, QByteArray(64, 'p')) },
        { "progress", WireMessage(WireKind::progress, ProgressHeader { 1024, 1'048'577, 1, 2, 1.5e6 }) },
        { "done", WireMessage(WireKind::done, EmptyHeader {}) },
        { "stopped", WireMessage(WireKind::stopped, StoppedHeader { true, QStringLiteral("Ann"), true }) },
        { "ping", WireMessage(WireKind::ping, PingHeader { true, peer }) },
        { "dial_back",
            WireMessage(WireKind::dialBack,
                DialBackHeader { 4, { QStringLiteral("192.168.1.20"), QStringLiteral("fe80::1") }, 50'123 }) },
        { "error", WireMessage(WireKind::error, ErrorHeader { QStringLiteral("The transfer was cancelled.") }) },
        { "drop_offer",
            WireMessage(WireKind::dropOffer,
                DropOfferHeader { QStringLiteral("ks1:eyJ0IjoiIn0"), QStringLiteral("ABCDEFGHJKMN"),
                    QStringLiteral("Ann"), QStringLiteral("Plans"), 9'223'372'036'854'775'807, 3 }) },
        { "drop_ack",
            WireMessage(WireKind::dropAck,
                DropAckHeader {
                    false, QStringLiteral("Ann’s receiving folders are offline or full. It will try again.") }) },
        { "sync_hello",
            WireMessage(WireKind::syncHello, SyncHelloHeader { peer, QStringLiteral("Bob"), std::nullopt, 1 }) },
        { "sync_info",
            WireMessage(WireKind::syncInfo,
                SyncInfoHeader { QStringLiteral("Shared"), true, QStringLiteral("Ann"), QStringLiteral("Studio") }) },
        { "sync_list", WireMessage(WireKind::syncList, list) },
        { "sync_get",
            WireMessage(WireKind::syncGet,
                SyncGetHeader { QStringLiteral("docs/a.txt"), FileState { 12, 1'760'000'000.5 }, 0, 524'288 }) },
        { "sync_piece",
            WireMessage(WireKind::syncPiece, SyncPieceHeader { QStringLiteral("docs/a.txt"), 0, true },
                QByteArrayLiteral("hello world!")) },
        { "drop_hello", WireMessage(WireKind::dropHello, EmptyHeader {}) },
        { "sync_pair",
            WireMessage(WireKind::syncPair,
                SyncPairHeader { QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="), std::nullopt, std::nullopt }) },
    };
}

// Puts the same messages into two corpora: as bare plaintext for the message target, and sealed,
// one after another in a single stream, for the link target. The seeds that follow spoil one thing
// at a time, so that each leads to a different refusal.
void wireSeeds()
{
    const WireCrypto& crypto = fuzz::knownCrypto();
    QByteArray all;
    for (const auto& [name, message] : messages()) {
        write("wire_messages", name, message.plaintext());
        all += crypto.seal(message);
    }
    // Plaintexts no sender makes: a header length past the end, an unknown kind.
    write("wire_messages", QStringLiteral("header_past_end"), QByteArray::fromHex("0100000100") + "{}");
    // The bytes are one for the kind, then a four-byte big-endian header length. Here the kind is
    // 0x15 and the length 2 matches the two braces; the seed above announces 0x100, or 256, with
    // the same two bytes behind it.
    write("wire_messages", QStringLiteral("unknown_kind"), QByteArray::fromHex("1500000002") + "{}");

    // Streams: one frame, every frame back to back, a frame for another
    // transfer, a bad length after a good frame. The link target reads its
    // read sizes from the last bytes; a trailing 0 asks for none.
    const WireMessage hello = messages().front().second;
    write("link_frames", QStringLiteral("one_frame"), crypto.seal(hello) + '\0');
    write("link_frames", QStringLiteral("all_frames"), all + '\0');
    // Sizes are taken from the end. The last byte, 06, asks for six reads; a size from 1 to 300
    // then takes two bytes, so 05 ff is 1535 and gives 1 + 1535 % 300 = 36, 40 30 gives 233, and
    // 20 10 gives 109.
    write("link_frames", QStringLiteral("all_frames_in_reads"), all + QByteArray::fromHex("0710203040ff0506"));
    // Keeps the known key and changes just the id, so the target turns the frame away by its
    // transfer before it tries to open the box.
    const WireCrypto other(QUuid(QStringLiteral("{00000000-0000-4000-8000-000000000001}")), crypto.key());
    write("link_frames", QStringLiteral("other_transfer"), other.seal(hello) + '\0');
    write("link_frames", QStringLiteral("bad_length"), crypto.seal(hello) + QByteArray::fromHex("ffffffff") + '\0');
    QByteArray altered = crypto.seal(hello);
    // Flips the lowest bit of the tag's last byte. The id still matches, so the frame gets as far
    // as decryption and fails there.
    altered[altered.size() - 1] = char(altered[altered.size() - 1] ^ 1);
    write("link_frames", QStringLiteral("altered_tag"), altered + '\0');
}

// Writes one payload as three kinds of long code, then one link id in several spellings. The same
// record follows each text, but the target returns before reading it when the text is itself a
// long code, so it counts for the id seeds.
void codeSeeds()
{
    LinkPayload payload;
    payload.t = fuzz::knownCrypto().transferID();
    // Twenty-four base64 characters with two pad signs hold 16 bytes, the least that checkPayload
    // accepts from a decoded secret.
    payload.s = QStringLiteral("q83vEjRWeJq83vEjRWeJqw==");
    payload.h = { QStringLiteral("192.168.1.20"), QStringLiteral("2001:db8::7") };
    payload.p = 50'123;
    payload.q = 61'000;
    payload.u = QStringLiteral("u-ann");
    payload.d = QUuid(QStringLiteral("{0b6f3a52-1c7d-4e8f-9a01-23456789abcd}"));
    payload.n = QStringLiteral("Ann");
    payload.c = QStringLiteral("Studio");
    payload.j = QStringLiteral("Cut 3");
    payload.b = 1'048'577;
    payload.f = 2;
    // The copies are taken once the shared fields are set; a field assigned to payload further
    // down would be missing from both.
    LinkPayload sync = payload;
    sync.k = QStringLiteral("sync");
    sync.rw = true;
    LinkPayload cloud = payload;
    cloud.o = CloudInfo { QStringLiteral("drive"), QStringLiteral("m-1"), 1'760'000'000, 4'194'304, true };
    cloud.r = QStringLiteral("g");

    // Twelve characters, the length the target demands of a recognised id.
    const QString id = QStringLiteral("ABCD2345EFGH");
    // The record holds the plain payload's code, so a record that is read leads on to a payload
    // check as well.
    const Links::Entry entry { QStringLiteral("u-ann"), payload.code(), QStringLiteral("Ann"), QStringLiteral("Cut 3"),
        1'760'000'000.5, QStringLiteral("kestrove") };
    const QByteArray record = wirejson::encode(entry.toJson());
    // The pasted text ends at a backslash and a letter; the record follows.
    const auto seed = [&](const char* name, const QString& text) {
        // FuzzedDataProvider ends a string at a backslash followed by anything but another
        // backslash, and drops both characters. The text must therefore hold no backslash of its
        // own, and must stay within the 1024 characters the target asks for, or its tail would be
        // read as part of the record.
        write("link_codes", QString::fromLatin1(name), text.toUtf8() + "\\n" + record);
    };
    seed("long_code", payload.code());
    seed("long_code_sync", sync.code());
    seed("long_code_cloud", cloud.code());
    seed("short_code", id);
    // Lower case and grouping change the spelling but not the id.
    seed("short_code_grouped", Links::pretty(id).toLower());
    seed("short_code_in_sentence", QStringLiteral("Here it is: ") + Links::pretty(id) + QStringLiteral(". Thanks!"));
    seed("web_link", QStringLiteral("https://kestrove.app/get/") + Links::pretty(id) + QStringLiteral("?ref=mail"));
    // %2D is an escaped hyphen, so once unescaped this spells the same id in groups, inside the
    // angle brackets that often surround a link in mail text.
    seed("web_link_escaped", QStringLiteral("<https://kestrove.app/get/ABCD%2D2345%2DEFGH>"));
}

// Writes request scripts for the link server. The target starts a fresh server with no data for
// each input, so a script that needs an account signs up first, and the later $ names are filled
// from the answers to earlier requests.
void requestSeeds()
{
    // Lines end in a bare newline, because the target's parser looks for "\n\n" between head and
    // body. The tokens and user id in the answer become $TOKEN, $REFRESH and $UID.
    const char* signUp
        = "POST /v1/accounts:signUp HTTP/1.1\nContent-Type: application/json\n\n"
          R"({"email":"ann@example.test","password":"secret1","displayName":"Ann","returnSecureToken":true})";
    const auto script = [&](const char* name, std::initializer_list<const char*> requests) {
        QByteArray text;
        for (const char* r : requests) {
            // The separator goes between requests and brings its own leading newline, so a request
            // without a body keeps the empty line that ends its head.
            if (!text.isEmpty())
                text += "\n%%\n";
            text += r;
        }
        write("linkd_requests", QString::fromLatin1(name), text);
    };
    // Follows one entry from creation to removal. The read carries no token, unlike the writes,
    // and the patch mixes a plain value, a key with a slash set to null, and a nested object.
    script("publish_link",
        { signUp,
            "PUT /links/ABCD2345EFGH.json?auth=$TOKEN HTTP/1.1\n\n"
            R"({"owner":"$UID","code":"ks1:e30","from":"Ann","title":"Cut 3","updated":1760000000.5,"app":"kestrove"})",
            "GET /links/ABCD2345EFGH.json HTTP/1.1\n\n",
            "PATCH /links/ABCD2345EFGH.json?auth=$TOKEN HTTP/1.1\n\n"
            R"({"code":"ks1:y","hosts/0":null,"extra":{"n":1}})",
            "DELETE /links/ABCD2345EFGH.json?auth=$TOKEN HTTP/1.1\n\n" });
    // The stream is opened before the writes, so it is there while they happen. %20 in the third
    // write's path is decoded to a space before the server sees it.
    script("stream_callbacks",
        { signUp, "GET /callbacks/$UID.json?auth=$TOKEN HTTP/1.1\nAccept: text/event-stream\n\n",
            "POST /callbacks/$UID.json?auth=$TOKEN HTTP/1.1\n\n"
            R"({"at":1,"from":"Bob"})",
            "PUT /callbacks/$UID/a%20b.json?auth=$TOKEN HTTP/1.1\n\n"
            R"({"at":2})",
            "DELETE /callbacks/$UID.json?auth=$TOKEN HTTP/1.1\n\n" });
    // The order carries the values along: the token request can replace $TOKEN with a refreshed
    // one, and the mail must be asked for before the action page, since $OOB is read from the mail
    // file after an answer. The inbox path writes the dot of the address as a comma.
    script("identity",
        { signUp,
            "POST /v1/accounts:signInWithPassword HTTP/1.1\n\n"
            R"({"email":"ann@example.test","password":"secret1","returnSecureToken":true})",
            "POST /v1/accounts:update HTTP/1.1\n\n"
            R"({"idToken":"$TOKEN","displayName":"Ann B"})",
            "POST /v1/accounts:lookup HTTP/1.1\n\n"
            R"({"idToken":"$TOKEN"})",
            "POST /v1/token HTTP/1.1\nContent-Type: application/x-www-form-urlencoded\n\n"
            "grant_type=refresh_token&refresh_token=$REFRESH",
            "POST /v1/accounts:sendOobCode HTTP/1.1\nHost: 127.0.0.1:9000\n\n"
            R"({"requestType":"VERIFY_EMAIL","idToken":"$TOKEN"})",
            "GET /__/auth/action?mode=verifyEmail&oobCode=$OOB HTTP/1.1\n\n",
            "GET /kestrove_inbox/ann@example,test.json?auth=$TOKEN HTTP/1.1\nAccept: text/event-stream\n\n",
            "POST /kestrove_inbox/ann@example,test.json?auth=$TOKEN HTTP/1.1\n\n"
            R"({"link":"ABCD2345EFGH"})" });
    // Both action requests use the same mailed code, first to show the page and then to submit the
    // new password, as no further mail comes between them.
    script("reset_password",
        { signUp,
            "POST /v1/accounts:sendOobCode HTTP/1.1\n\n"
            R"({"requestType":"PASSWORD_RESET","email":"ann@example.test"})",
            "GET /__/auth/action?mode=resetPassword&oobCode=$OOB HTTP/1.1\n\n",
            "POST /__/auth/action HTTP/1.1\nContent-Type: application/x-www-form-urlencoded\n\n"
            "mode=resetPassword&oobCode=$OOB&newPassword=secret2" });
    // No sign-up here, so the requests come without an account. $key is not among the names the
    // target replaces and reaches the server with its dollar sign.
    script("refusals",
        { "GET /links.json HTTP/1.1\n\n", "GET /.json HTTP/1.1\nAccept: text/event-stream\n\n",
            "PUT /links/NEW.json HTTP/1.1\n\n{}", "GET /links/bad$key.json HTTP/1.1\n\n",
            "GET /callbacks/x.json?auth=kl1.e30.AAAA HTTP/1.1\n\n", "POST /v1/accounts:signUp HTTP/1.1\n\n{not json",
            "GET /nothing HTTP/1.1\n\n" });
}

// Bytes that FuzzedDataProvider reads back as these integers, in this order,
// from the end of an input.
QByteArray fdpIntegers(std::initializer_list<qint64> values)
{
    // The reader takes values from the end of the input, so the first value has to end up last in
    // this tail.
    QByteArray tail;
    for (qint64 v : values) {
        // The provider adds what it reads to the type's minimum, so the bytes must hold the
        // value's distance from -2^63; flipping the top bit gives that. The value 4 becomes
        // 0x8000000000000004.
        quint64 raw = quint64(v) ^ (quint64(1) << 63);
        QByteArray bytes(8, '\0');
        for (int i = 7; i >= 0; --i) {
            // The last byte is read first and becomes the most significant, so the bytes are laid
            // out lowest first: 4 is stored as 04, six zeros, 80.
            bytes[i] = char(raw >> 56);
            raw <<= 8;
        }
        // Prepending puts later values further from the end, where the reader reaches them later.
        tail.prepend(bytes);
    }
    return tail;
}

// Writes manifest JSON followed by four numbers. The target takes the numbers from the end, in the
// order piece size, pieces per part, file size and piece, and seals what remains itself, so the
// JSON goes in unencrypted.
void cloudSeeds()
{
    CloudManifest manifest;
    // Entry 1 of messages() is the manifest; value() throws if another message takes its place and
    // does not decode as one.
    manifest.header = std::get<WireMessage>(messages()[1]).decode<ManifestHeader>().value();
    // Two lists for the manifest's two files; the empty file's list is empty.
    manifest.parts = std::vector<QStringList> { { QStringLiteral("p-0-0") }, {} };
    manifest.y = 4;
    const QByteArray json = wirejson::encode(manifest.toJson());
    const qint64 mib = 1 << 20;
    // A file of 10 MiB and 3 bytes in 4 MiB pieces has three, the last of 2 MiB and 3 bytes, and
    // piece 2 is that one. Four pieces make a 16 MiB part, so they share the first part.
    write("cloud_parts", QStringLiteral("manifest"), json + fdpIntegers({ 4 * mib, 4, 10 * mib + 3, 2 }));
    // The same header with files set in place of parts. Without y, the target falls back on the
    // pieces per part from the input, here 1, and the numbers describe a one-byte file with a
    // single piece.
    CloudManifest old = manifest;
    old.parts.reset();
    old.y.reset();
    old.files = { QStringLiteral("f-0"), QStringLiteral("f-1") };
    write("cloud_parts", QStringLiteral("manifest_without_parts"),
        wirejson::encode(old.toJson()) + fdpIntegers({ 4 * mib, 1, 1, 0 }));
}

// What a browser sends the sign-in's listener: the redirect with a code or
// an error, an icon request; and another program's bytes.
void oauthSeeds()
{
    // Starts with the line end that completes the request line, so a seed is just its request line
    // plus this. The target checks that what comes after that line end changes nothing.
    const QByteArray headers = "\r\nHost: 127.0.0.1:53689\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
    // State stands before the code here and after it in the next seed, and the code holds an
    // escaped slash, %2F.
    write("cloud_oauth", QStringLiteral("google_code"),
        "GET "
        "/?state=Zm9vYmFyYmF6cXV4&code=4%2F0AfJohXk-example&scope=email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
        "drive.file HTTP/1.1"
            + headers);
    write("cloud_oauth", QStringLiteral("dropbox_code"),
        "GET /dropbox?code=sl.example-code_123&state=Zm9vYmFyYmF6cXV4 HTTP/1.1" + headers);
    write("cloud_oauth", QStringLiteral("refused"),
        "GET /dropbox?error=access_denied&error_description=The+user+chose+not+to+give+your+app+access"
        "&state=Zm9vYmFyYmF6cXV4 HTTP/1.1"
            + headers);
    write("cloud_oauth", QStringLiteral("favicon"), "GET /favicon.ico HTTP/1.1" + headers);
    // The length is given because the bytes include zeros; without it the array would stop at the
    // first one, after four bytes. With no line end among them, the request line never completes.
    write("cloud_oauth", QStringLiteral("not_http"), QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
}

// Sync messages as the folder-sync target reads them: each may carry the
// next in its payload. Four lists are the other side's list, this side's
// list and the two baselines.
void syncSeeds()
{
    // Puts next into the payload of the new message, which is how one seed carries a chain of
    // lists.
    const auto list = [](std::initializer_list<std::pair<const char*, FileState>> files, const QByteArray& next = {}) {
        SyncListHeader h;
        for (const auto& [path, state] : files)
            h.files.insert(QString::fromUtf8(path), state);
        return WireMessage(WireKind::syncList, h, next).plaintext();
    };
    const FileState a { 12, 1'760'000'000.5 }, b { 20, 1'760'000'100 }, c { 0, 0 };
    // Built from the innermost list outwards, since each needs the finished bytes of the next.
    // Read from the outside, the order is the other side, this side, the other side's baseline,
    // this side's baseline.
    const QByteArray baseLocal = list({ { "gone.txt", a }, { "mine.txt", a }, { "both.txt", a } });
    const QByteArray baseRemote = list({ { "gone.txt", a }, { "both.txt", a }, { "deleted.txt", a } }, baseLocal);
    const QByteArray local
        = list({ { "gone.txt", a }, { "mine.txt", b }, { "both.txt", b }, { "new here.txt", c } }, baseRemote);
    // Against the lists above, gone.txt is missing on the other side, mine.txt changed here,
    // both.txt changed on both sides, and z is new over there. The two café names look alike but
    // differ in bytes: one has a single é, the other an e with a combining accent.
    write("sync_lists", QStringLiteral("lists"),
        list({ { "both.txt", { 30, 1'760'000'500 } }, { "deleted.txt", b }, { "docs/caf\xc3\xa9", a },
                 { "docs/cafe\xcc\x81", a }, { "z", c } },
            local));
    // One plain path next to a dot file, a .kspart name, a climb out of the folder, and a path
    // with an empty component and a trailing slash.
    write("sync_lists", QStringLiteral("list_refused"),
        list({ { "a", a }, { ".hidden", a }, { "x.kspart", a }, { "../up", a }, { "d//e/", a } }));
    write("sync_lists", QStringLiteral("list_bad_numbers"), list({ { "a", { -1, 0 } } }));
    const auto get = [](const char* path, FileState state, qint64 index, qint64 pieceSize,
                         const QByteArray& next = {}) {
        return WireMessage(WireKind::syncGet, SyncGetHeader { QString::fromUtf8(path), state, index, pieceSize }, next)
            .plaintext();
    };
    const QByteArray piece
        = WireMessage(WireKind::syncPiece, SyncPieceHeader { QStringLiteral("f.bin"), 2, true }, QByteArray(1808, 'p'))
              .plaintext();
    write("sync_lists", QStringLiteral("get_small"), get("docs/a.txt", a, 0, 524'288));
    // At 524'288 bytes a piece, 1'000'000 bytes make two; index 1 is the last, with 475'712 bytes.
    write("sync_lists", QStringLiteral("get_last_piece"), get("big.bin", { 1'000'000, 1'760'000'000 }, 1, 524'288));
    write("sync_lists", QStringLiteral("get_through_link"), get("link/secret", { 6, 0 }, 0, 4'194'304));
    // The doubled slash tests how the path is read, and the 12-byte file would take three pieces
    // of 4 bytes. The piece message travels in the payload as the next one.
    write("sync_lists", QStringLiteral("get_then_piece"), get("docs//a.txt", a, 0, 4, piece));
    write("sync_lists", QStringLiteral("piece"), piece);
    // Same header as the piece seed; only the payload grows, from 1808 to 4096 bytes.
    write("sync_lists", QStringLiteral("piece_too_long"),
        WireMessage(WireKind::syncPiece, SyncPieceHeader { QStringLiteral("f.bin"), 2, true }, QByteArray(4096, 'p'))
            .plaintext());
}

} // namespace

// Returns 2 when the folder argument is missing, while a failed write exits with 1. The seed
// functions share nothing but root, so they may run in any order once it is set.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds CORPUS-FOLDER\n");
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    wireSeeds();
    codeSeeds();
    requestSeeds();
    cloudSeeds();
    oauthSeeds();
    syncSeeds();
    return 0;
}
