#pragma once

#include "net/frame_splitter.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"

#include <QByteArray>
#include <QByteArrayView>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Shared by the fuzz targets: the one key every link in a fuzz run knows,
// a sealer for arbitrary plaintext under it, and the checks that turn a
// broken property into a crash libFuzzer reports.
namespace fuzz {

// A property that must hold for every input; abort() so the input is kept.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                   \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// The transfer every fuzzed link is for: a fixed id and a key derived the way
// a receiver derives it from a transfer secret.
const WireCrypto& knownCrypto();

// A frame body (id, nonce, ciphertext, tag) sealing `plaintext` under the
// key, whatever the plaintext holds: a sender's frames are built the same
// way, and a plaintext no sender would make still has to authenticate.
QByteArray sealBody(const WireCrypto& crypto, QByteArrayView plaintext, quint8 nonceSeed);
// The same with its length field in front, ready for a link's stream.
QByteArray frame(QByteArrayView body);

// Reads the message's header as the record its kind carries, and as every
// other record too (a peer chooses the kind and the header independently);
// checks that each record read back survives being written and read again.
void decodeEveryHeader(const WireMessage& message);

} // namespace fuzz
