// Hash table from key text to record pointer, the storage beneath the route lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// Maps NUL-terminated 8-bit key texts to record pointers. Neither the key
// texts nor the records are owned: an entry keeps the caller's key pointer,
// which must stay valid and unchanged while the entry is in the table.
//
// Storage: one array of `bucketCount` chain heads (fixed once chosen; the
// table never rehashes on growth), entries taken from blocks of ten and
// recycled through a free list, and a count. An entry is three fields
// {next, key, value} and stores no hash. Chains hold their entries newest
// first. When the last entry leaves, every block and the chain-head array are
// released; the next SetAt allocates a fresh array of the same size.
//
// Iteration visits chains in ascending index and each chain newest first; the
// table must not gain or lose entries while it is iterated.
template <class TYPE, class ARG_TYPE> class CMapSTR {
    struct CPosition; // never defined: positions are opaque to callers

public:
    using POSITION = CPosition *;

    static constexpr uint32_t kDefaultBucketCount = 17;
    static constexpr int kBlockSize = 10; // entries per allocation

    CMapSTR() = default;
    virtual ~CMapSTR() = default;
    CMapSTR(const CMapSTR &) = delete;
    CMapSTR &operator=(const CMapSTR &) = delete;

    // Sets the number of chains (0 means 17). Entries already in the table
    // are relinked into the new chains rather than lost, so the array is then
    // allocated whatever allocNow says.
    void InitHashTable(uint32_t size, bool allocNow = true)
    {
        const uint32_t count = size == 0 ? kDefaultBucketCount : size;
        std::unique_ptr<CAssoc *[]> old = std::move(heads_);
        const uint32_t oldCount = bucketCount_;
        bucketCount_ = count;
        if (allocNow || count_ > 0)
            heads_ = std::make_unique<CAssoc *[]>(bucketCount_);
        if (!old)
            return;
        for (uint32_t i = 0; i < oldCount; ++i) {
            CAssoc *assoc = old[i];
            while (assoc) {
                CAssoc *next = assoc->next;
                CAssoc *&head = heads_[ChainOf(assoc->key)];
                assoc->next = head;
                head = assoc;
                assoc = next;
            }
        }
    }

    // h = h * 33 + b over the key's bytes, each taken as a signed 8-bit value,
    // modulo 2^32. Bytes 0x80 and above therefore lower the hash.
    virtual uint32_t HashKey(const char *key) const
    {
        uint32_t h = 0;
        for (const char *p = key; *p != '\0'; ++p)
            h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        return h;
    }

    // Byte-wise, case-sensitive equality of two NUL-terminated texts.
    virtual bool CompareKeys(const char *stored, const char *key) const
    {
        for (;; ++stored, ++key) {
            if (*stored != *key)
                return false;
            if (*stored == '\0')
                return true;
        }
    }

    // true and the stored record in value; false leaves value untouched.
    bool Lookup(const char *key, TYPE &value) const
    {
        const CAssoc *assoc = Find(key);
        if (!assoc)
            return false;
        value = assoc->value;
        return true;
    }

    // Stores key pointer and record; an existing entry takes the new key pointer too.
    void SetAt(const char *key, ARG_TYPE value)
    {
        CAssoc *assoc = Find(key);
        if (!assoc) {
            if (!heads_)
                heads_ = std::make_unique<CAssoc *[]>(bucketCount_);
            assoc = NewAssoc();
            CAssoc *&head = heads_[ChainOf(key)];
            assoc->next = head;
            head = assoc;
        }
        assoc->key = key;
        assoc->value = value;
    }

    // Unlinks the key's entry and hands back its record, which the caller
    // still owns. false, with value untouched, when the key is absent.
    bool RemoveKey(const char *key, TYPE &value)
    {
        if (!heads_)
            return false;
        for (CAssoc **link = &heads_[ChainOf(key)]; *link; link = &(*link)->next) {
            CAssoc *assoc = *link;
            if (CompareKeys(assoc->key, key)) {
                value = assoc->value;
                *link = assoc->next;
                FreeAssoc(assoc);
                return true;
            }
        }
        return false;
    }

    int GetCount() const { return count_; }

    // The start marker when the table holds entries, else the end marker (null).
    POSITION GetStartPosition() const { return count_ == 0 ? nullptr : StartMarker(); }

    // Yields the entry at pos and advances pos (null after the last entry).
    // At the end marker, or on a table emptied since GetStartPosition, pos
    // becomes null and key and value are left untouched.
    void GetNextAssoc(POSITION &pos, const char *&key, TYPE &value) const
    {
        CAssoc *assoc = nullptr;
        if (pos == StartMarker())
            assoc = FirstFrom(0);
        else
            assoc = reinterpret_cast<CAssoc *>(pos);
        if (!assoc) {
            pos = nullptr;
            return;
        }
        CAssoc *next = assoc->next;
        if (!next)
            next = FirstFrom(ChainOf(assoc->key) + 1);
        pos = reinterpret_cast<POSITION>(next);
        key = assoc->key;
        value = assoc->value;
    }

    // Releases the chain heads, every block and the free list; the records
    // and key texts are not touched, and bucketCount stays.
    void RemoveAll()
    {
        heads_.reset();
        blocks_.clear();
        freeList_ = nullptr;
        count_ = 0;
    }

    uint32_t GetHashTableSize() const { return bucketCount_; }

private:
    struct CAssoc {
        CAssoc *next;
        const char *key;
        TYPE value;
    };
    using CBlock = std::array<CAssoc, kBlockSize>;

    static POSITION StartMarker()
    {
        // Any address that no entry can have serves as the start marker.
        static const char marker = 0;
        return reinterpret_cast<POSITION>(const_cast<char *>(&marker));
    }

    uint32_t ChainOf(const char *key) const { return HashKey(key) % bucketCount_; }

    CAssoc *Find(const char *key) const
    {
        if (!heads_)
            return nullptr;
        for (CAssoc *assoc = heads_[ChainOf(key)]; assoc; assoc = assoc->next)
            if (CompareKeys(assoc->key, key))
                return assoc;
        return nullptr;
    }

    // Head of the first non-empty chain at or after index, or null.
    CAssoc *FirstFrom(uint32_t index) const
    {
        if (!heads_)
            return nullptr;
        for (uint32_t i = index; i < bucketCount_; ++i)
            if (heads_[i])
                return heads_[i];
        return nullptr;
    }

    CAssoc *NewAssoc()
    {
        if (!freeList_) {
            blocks_.push_back(std::make_unique<CBlock>());
            CBlock &block = *blocks_.back();
            for (int i = kBlockSize - 1; i >= 0; --i) {
                block[i].next = freeList_;
                freeList_ = &block[i];
            }
        }
        CAssoc *assoc = freeList_;
        freeList_ = assoc->next;
        ++count_;
        assoc->next = nullptr;
        assoc->key = nullptr;
        assoc->value = TYPE();
        return assoc;
    }

    void FreeAssoc(CAssoc *assoc)
    {
        assoc->next = freeList_;
        freeList_ = assoc;
        if (--count_ == 0)
            RemoveAll();
    }

    std::unique_ptr<CAssoc *[]> heads_; // bucketCount_ chain heads, or null
    uint32_t bucketCount_ = kDefaultBucketCount;
    int count_ = 0;
    CAssoc *freeList_ = nullptr;
    std::vector<std::unique_ptr<CBlock>> blocks_;
};
