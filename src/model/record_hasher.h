/*
 * Folds the fields of a record into one running value that starts as the seed. The add overloads
 * take containers and optionals apart until a plain value reaches the general template, which
 * hashes it and passes it to mix. Each add returns the hasher, so calls chain, and value() ends
 * the chain.
 */
#pragma once

#include "index_set.h"
#include "platform/clock.h"

#include <QHashFunctions>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <map>
#include <optional>
#include <set>
#include <vector>

// Feeds record fields, in order, into one hash value. Records hash every field
// their equality compares so equal records hash equally; hash values live only
// inside one run and are never stored or sent.
class RecordHasher {
public:
    explicit RecordHasher(size_t seed)
        : value_(seed)
    {
    }

    template <typename T> RecordHasher& add(const T& v)
    {
        // Hashed with seed 0, since the caller's seed is already in the running value.
        mix(qHash(v, 0));
        return *this;
    }
    RecordHasher& add(platform::Date d) { return add(d.seconds); }
    RecordHasher& add(const QStringList& l)
    {
        // The size goes in first, so neighbouring lists keep their border: "a" then "b, c" feeds a
        // different sequence from "a, b" then "c".
        mix(size_t(l.size()));
        for (const auto& s : l)
            add(s);
        return *this;
    }
    template <typename T> RecordHasher& add(const std::optional<T>& v)
    {
        // The flag tells none from a present zero or empty value.
        add(bool(v));
        if (v)
            add(*v);
        return *this;
    }
    template <typename T> RecordHasher& add(const std::vector<T>& l)
    {
        mix(l.size());
        for (const auto& e : l)
            add(e);
        return *this;
    }
    template <typename T> RecordHasher& add(const std::set<T>& s)
    {
        mix(s.size());
        for (const auto& e : s)
            add(e);
        return *this;
    }
    RecordHasher& add(const IndexSet& s)
    {
        mix(s.size());
        for (const qint64 e : s)
            add(e);
        return *this;
    }
    template <typename K, typename V> RecordHasher& add(const std::map<K, V>& m)
    {
        mix(m.size());
        for (const auto& [k, v] : m)
            add(k).add(v);
        return *this;
    }
    template <typename K, typename V> RecordHasher& add(const QMap<K, V>& m)
    {
        mix(size_t(m.size()));
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            add(it.key()).add(it.value());
        return *this;
    }

    size_t value() const { return value_; }

private:
    // The shifted running value makes the result depend on the order of the fields.
    void mix(size_t h) { value_ ^= h + 0x9e3779b97f4a7c15ULL + (value_ << 6) + (value_ >> 2); }

    size_t value_;
};
