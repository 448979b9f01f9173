#pragma once

#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

// A set of file indices held as one sorted array. The finished files of a
// transfer are copied for every save; for 100,000 files a tree cost as many
// allocations on the main thread, and as many frees on the thread that writes
// the state, each time. Files finish nearly in order, so an insertion lands
// at or near the end.
class IndexSet {
public:
    using value_type = qint64;
    using const_iterator = std::vector<qint64>::const_iterator;
    using iterator = const_iterator;

    IndexSet() = default;
    IndexSet(std::initializer_list<qint64> values)
        : IndexSet(std::set<qint64>(values))
    {
    }
    IndexSet(const std::set<qint64>& values) // NOLINT: a set converts implicitly
        : values_(values.begin(), values.end())
    {
    }

    std::pair<const_iterator, bool> insert(qint64 value)
    {
        if (values_.empty() || values_.back() < value) {
            values_.push_back(value);
            return { values_.end() - 1, true };
        }
        const auto at = std::lower_bound(values_.begin(), values_.end(), value);
        if (*at == value)
            return { at, false };
        return { values_.insert(at, value), true };
    }
    // Many at once: one merge rather than one insertion each.
    template <class It> void insert(It first, It last)
    {
        const auto middle = std::ptrdiff_t(values_.size());
        values_.insert(values_.end(), first, last);
        std::sort(values_.begin() + middle, values_.end());
        std::inplace_merge(values_.begin(), values_.begin() + middle, values_.end());
        values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    }
    size_t erase(qint64 value)
    {
        const auto at = find(value);
        if (at == end())
            return 0;
        values_.erase(at);
        return 1;
    }
    const_iterator find(qint64 value) const
    {
        const auto at = std::lower_bound(values_.begin(), values_.end(), value);
        return at != values_.end() && *at == value ? at : values_.end();
    }
    size_t count(qint64 value) const { return find(value) != end() ? 1 : 0; }
    bool contains(qint64 value) const { return count(value) != 0; }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    void clear() { values_.clear(); }
    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    std::set<qint64> toSet() const { return std::set<qint64>(values_.begin(), values_.end()); }

    friend bool operator==(const IndexSet&, const IndexSet&) = default;
    friend bool operator==(const IndexSet& a, const std::set<qint64>& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<qint64> values_;
};
