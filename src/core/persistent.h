#pragma once

// Small persistent (immutable, structurally shared) containers for state that
// is snapshotted and compared often: the signal-flow state, parameter maps,
// descriptor lists, UI state.
//
// A value holds a shared pointer to immutable storage. Copies are O(1) and
// share storage; every edit returns a new value and leaves the old one intact.
// Equality compares storage identity first, so an unchanged part of a snapshot
// compares equal without looking at its elements. Edits copy the storage
// (O(n)); the collections held this way are small (a chain, a parameter map).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qdx::core
{

template <typename T>
class PersistentVector
{
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    PersistentVector() = default;
    PersistentVector(std::initializer_list<T> items) : PersistentVector(std::vector<T>(items)) {}
    explicit PersistentVector(std::vector<T> items)
        : storage(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items)))
    {
    }
    template <typename It>
    PersistentVector(It first, It last) : PersistentVector(std::vector<T>(first, last))
    {
    }

    std::size_t size() const { return storage ? storage->size() : 0; }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return (*storage)[i]; }
    const T& at(std::size_t i) const
    {
        if (i >= size())
            throw std::out_of_range("PersistentVector index out of range");
        return (*storage)[i];
    }
    const T& front() const { return at(0); }
    const T& back() const { return at(size() - 1); }
    const_iterator begin() const { return storage ? storage->begin() : emptyStorage().begin(); }
    const_iterator end() const { return storage ? storage->end() : emptyStorage().end(); }

    [[nodiscard]] PersistentVector push_back(T value) const
    {
        return edited([&](std::vector<T>& v) { v.push_back(std::move(value)); });
    }
    [[nodiscard]] PersistentVector set(std::size_t i, T value) const
    {
        checkIndex(i, size());
        return edited([&](std::vector<T>& v) { v[i] = std::move(value); });
    }
    // Inserts before position i (i == size() appends).
    [[nodiscard]] PersistentVector insert(std::size_t i, T value) const
    {
        checkIndex(i, size() + 1);
        return edited([&](std::vector<T>& v) { v.insert(v.begin() + static_cast<std::ptrdiff_t>(i), std::move(value)); });
    }
    [[nodiscard]] PersistentVector erase(std::size_t i) const
    {
        checkIndex(i, size());
        return edited([&](std::vector<T>& v) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(i)); });
    }
    [[nodiscard]] PersistentVector take(std::size_t n) const
    {
        return n >= size() ? *this : PersistentVector(std::vector<T>(begin(), begin() + static_cast<std::ptrdiff_t>(n)));
    }
    [[nodiscard]] PersistentVector drop(std::size_t n) const
    {
        return n == 0 ? *this
                      : PersistentVector(std::vector<T>(begin() + static_cast<std::ptrdiff_t>(std::min(n, size())), end()));
    }
    // Applies fn to a copy of element i and stores the result.
    template <typename Fn>
    [[nodiscard]] PersistentVector update(std::size_t i, Fn&& fn) const
    {
        return set(i, fn(at(i)));
    }

    // Same storage: equal without comparing elements.
    bool identical(const PersistentVector& other) const { return storage == other.storage; }

    friend bool operator==(const PersistentVector& a, const PersistentVector& b)
    {
        if (a.storage == b.storage)
            return true;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }

private:
    static void checkIndex(std::size_t i, std::size_t limit)
    {
        if (i >= limit)
            throw std::out_of_range("PersistentVector index out of range");
    }
    static const std::vector<T>& emptyStorage()
    {
        static const std::vector<T> empty;
        return empty;
    }
    template <typename Edit>
    PersistentVector edited(Edit&& edit) const
    {
        std::vector<T> copy = toVector();
        edit(copy);
        return PersistentVector(std::move(copy));
    }

    std::shared_ptr<const std::vector<T>> storage;
};

// An ordered map: iteration is in key order, whatever the order of edits.
template <typename K, typename V>
class PersistentMap
{
public:
    using Storage = std::map<K, V>;
    using const_iterator = typename Storage::const_iterator;
    using iterator = const_iterator;
    using value_type = typename Storage::value_type;

    PersistentMap() = default;
    PersistentMap(std::initializer_list<value_type> items) : PersistentMap(Storage(items)) {}
    explicit PersistentMap(Storage items)
        : storage(items.empty() ? nullptr : std::make_shared<const Storage>(std::move(items)))
    {
    }

    std::size_t size() const { return storage ? storage->size() : 0; }
    bool empty() const { return size() == 0; }
    std::size_t count(const K& key) const { return storage ? storage->count(key) : 0; }
    // Null when absent.
    const V* find(const K& key) const
    {
        if (!storage)
            return nullptr;
        auto it = storage->find(key);
        return it == storage->end() ? nullptr : &it->second;
    }
    const V& at(const K& key) const
    {
        if (const V* v = find(key))
            return *v;
        throw std::out_of_range("PersistentMap key not found");
    }
    const_iterator begin() const { return storage ? storage->begin() : emptyStorage().begin(); }
    const_iterator end() const { return storage ? storage->end() : emptyStorage().end(); }

    [[nodiscard]] PersistentMap set(const K& key, V value) const
    {
        Storage copy = toMap();
        copy.insert_or_assign(key, std::move(value));
        return PersistentMap(std::move(copy));
    }
    [[nodiscard]] PersistentMap erase(const K& key) const
    {
        if (!count(key))
            return *this;
        Storage copy = toMap();
        copy.erase(key);
        return PersistentMap(std::move(copy));
    }

    bool identical(const PersistentMap& other) const { return storage == other.storage; }

    friend bool operator==(const PersistentMap& a, const PersistentMap& b)
    {
        if (a.storage == b.storage)
            return true;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    Storage toMap() const { return storage ? *storage : Storage(); }

private:
    static const Storage& emptyStorage()
    {
        static const Storage empty;
        return empty;
    }

    std::shared_ptr<const Storage> storage;
};

} // namespace qdx::core
