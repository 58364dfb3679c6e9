// The lookup cache of the mailbox index readers: whole index files in
// memory with an open-addressing table of each key's first record, or, for
// an index too big for that, its key table alone.
#include "mailindex/lookup_cache.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "frame/platform.h"
#include "mailindex/key_table.h"

namespace kvx {

namespace {

// What makes a file the one an entry read. The builder's rename always
// brings a new inode; an edit in place changes the size or the time.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
};

Identity identity_of(const FileInfo &info) {
    return Identity{info.device,
                    info.inode,
                    info.size,
                    static_cast<int64_t>(info.mtime.tv_sec),
                    static_cast<int64_t>(info.mtime.tv_nsec),
                    static_cast<int64_t>(info.ctime.tv_sec),
                    static_cast<int64_t>(info.ctime.tv_nsec)};
}

bool same(const Identity &a, const Identity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
           a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

// One table slot: the record's offset in the file plus one (0 = empty) and
// the key's hash, so that most probes compare no bytes.
struct Slot {
    uint32_t offset_plus_one;
    uint32_t hash;
};

struct Entry {
    bool live = false;
    bool too_big = false;  // known to exceed the budget: searched plainly
    bool keyed = false;    // answered through `table`, the records read from the file
    std::string path;
    Identity id;
    char *bytes = nullptr;  // the file, from the platform's allocator
    size_t size = 0;
    Slot *slots = nullptr;  // slot_count entries, a power of two; null when no record
    size_t slot_count = 0;
    KeyTable table;     // when keyed: the file's records by key, none of its bytes
    size_t charge = 0;  // bytes + slots, or the key table
    uint64_t used = 0;  // for choosing the least recently used
};

void drop(Entry &e) {
    if (e.bytes) platform().release(e.bytes);
    if (e.slots) platform().release(e.slots);
    e.bytes = nullptr;
    e.slots = nullptr;
    e.table = KeyTable();
    e.live = e.too_big = e.keyed = false;
    e.size = e.slot_count = e.charge = 0;
    e.path.clear();
}

struct Cache {
    Entry entries[kLookupCacheEntries];
    size_t budget = kLookupCacheBudget;
    uint64_t clock = 0;
    ~Cache() {
        for (Entry &e : entries) drop(e);
    }
};

Cache &cache() {
    // The platform is made first, so that it is still there when the entries
    // are released at unload.
    static Cache instance = (posix_platform(), Cache{});
    return instance;
}

size_t charged(const Cache &c) {
    size_t total = 0;
    for (const Entry &e : c.entries) total += e.live ? e.charge : 0;
    return total;
}

// Evicts the least recently used entries until one is free and `charge`
// more bytes stay within the budget.
void make_room(Cache &c, size_t charge) {
    for (;;) {
        bool free_entry = false;
        for (const Entry &e : c.entries) free_entry |= !e.live;
        if (free_entry && charged(c) + charge <= c.budget) return;
        Entry *oldest = nullptr;
        for (Entry &e : c.entries) {
            if (e.live && (!oldest || e.used < oldest->used)) oldest = &e;
        }
        if (!oldest) return;
        drop(*oldest);
    }
}

Entry *free_entry(Cache &c) {
    for (Entry &e : c.entries) {
        if (!e.live) return &e;
    }
    return nullptr;
}

uint32_t hash_key(const char *p, size_t n) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(std::string_view(p, n)));
}

// Calls f(offset, key_length) for every record a forward search from the
// start can deliver, in file order.
template <typename F>
void walk_records(const char *data, size_t size, F f) {
    size_t pos = 0;
    while (size - pos >= kRecordHeader) {
        MailIndexRecord r;
        decode_record_header(reinterpret_cast<const uint8_t *>(data + pos), &r);
        if (r.key_length < 0 || r.subject_length < 0) return;
        const size_t end = pos + kRecordHeader + static_cast<size_t>(r.key_length) +
                           static_cast<size_t>(r.subject_length);
        if (end > size) return;
        f(pos, static_cast<size_t>(r.key_length));
        pos = end;
    }
}

const char *key_at(const Entry &e, uint32_t offset) { return e.bytes + offset + kRecordHeader; }
size_t key_length_at(const Entry &e, uint32_t offset) {
    const auto *p = reinterpret_cast<const uint8_t *>(e.bytes + offset);
    return static_cast<size_t>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}

// The slot holding `key`, or the empty slot where it would go.
Slot *probe(const Entry &e, const char *key, size_t n, uint32_t h) {
    const size_t mask = e.slot_count - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        Slot *s = &e.slots[i];
        if (s->offset_plus_one == 0) return s;
        if (s->hash != h) continue;
        const uint32_t offset = s->offset_plus_one - 1;
        if (key_length_at(e, offset) == n && std::memcmp(key_at(e, offset), key, n) == 0) return s;
    }
}

int answer(const Entry &e, const char *key, MailIndexRecord *record) {
    if (!e.slots) return kIndexFailed;
    const size_t n = std::strlen(key);
    const Slot *s = probe(e, key, n, hash_key(key, n));
    if (s->offset_plus_one == 0) return kIndexFailed;
    const char *p = e.bytes + (s->offset_plus_one - 1);
    MailIndexRecord r;
    decode_record_header(reinterpret_cast<const uint8_t *>(p), &r);
    try {
        r.key.assign(p + kRecordHeader, static_cast<size_t>(r.key_length));
        r.subject.assign(p + kRecordHeader + r.key_length, static_cast<size_t>(r.subject_length));
    } catch (const std::bad_alloc &) {
        return kLookupNotCached;
    }
    *record = std::move(r);
    return kIndexOk;
}

// The key through the entry's key table, each candidate record read from
// `stream`, the file the table was made of.
int answer_keyed(const Entry &e, File *stream, const char *key, MailIndexRecord *record) {
    uint64_t end = 0;
    return e.table.find(
        key, 0,
        [stream](uint64_t offset, size_t n, char *out) {
            return stream->read_at(static_cast<int64_t>(offset), out, n) == n;
        },
        record, &end);
}

// Gives an entry the path and identity of the file it stands for; false
// when the memory is refused.
bool name_entry(Entry *e, const std::string &path, const Identity &id) {
    try {
        e->path = path;
    } catch (const std::bad_alloc &) {
        return false;
    }
    e->id = id;
    return true;
}

// Remembers that the file at `path` with this identity is searched plainly.
void remember_too_big(Cache &c, const std::string &path, const Identity &id) {
    make_room(c, 0);
    Entry *e = free_entry(c);
    if (!e || !name_entry(e, path, id)) return;
    e->live = e->too_big = true;
    e->used = ++c.clock;
}

// Puts `fresh`, made for the file at `path`, into the cache as a keyed
// entry charged at its key table's size, or, when `built` says the table
// could not be made within the budget, remembers the file as searched
// plainly. The entry in use or null.
Entry *keep_keyed(Cache &c, Entry &fresh, KeyTable::Build built, const std::string &path) {
    const Identity id = fresh.id;
    if (built == KeyTable::Build::done) {
        fresh.keyed = true;
        fresh.charge = fresh.table.memory_bytes();
        make_room(c, fresh.charge);
        if (Entry *e = free_entry(c)) {
            fresh.live = true;
            fresh.used = ++c.clock;
            *e = std::move(fresh);
            return e;
        }
    }
    drop(fresh);
    if (built == KeyTable::Build::too_many) remember_too_big(c, path, id);
    return nullptr;
}

// For a file larger than the budget: its key table, made by walking the
// file through a stream of its own, buffered (the caller's reads nothing
// through a buffer). The entry in use or null.
Entry *load_keyed(Cache &c, const std::string &path, const Identity &id) {
    std::unique_ptr<File> walk = File::open(path.c_str(), File::Mode::read);
    FileInfo before, after;
    if (!walk || platform().fstat_file(walk->descriptor(), &before) != 0 ||
        !same(identity_of(before), id))
        return nullptr;
    Entry fresh;
    if (!name_entry(&fresh, path, id)) return nullptr;
    KeyTable::Build built = fresh.table.build(walk.get(), c.budget / KeyTable::kBytesPerRecord);
    // The walk must have read the file to its end, and the same file.
    if (built == KeyTable::Build::done &&
        (walk->error() || platform().fstat_file(walk->descriptor(), &after) != 0 ||
         !same(identity_of(after), id))) {
        drop(fresh);
        return nullptr;
    }
    return keep_keyed(c, fresh, built, path);
}

// Reads the open file into a new entry; the entry in use or null.
Entry *load(Cache &c, const std::string &path, File *stream, const FileInfo &info) {
    const Identity id = identity_of(info);
    if (info.kind != FileKind::regular || info.size < 0) return nullptr;
    if (static_cast<uint64_t>(info.size) > c.budget) return load_keyed(c, path, id);
    const auto size = static_cast<size_t>(info.size);
    make_room(c, size);
    Entry fresh;
    if (!name_entry(&fresh, path, id)) return nullptr;
    fresh.size = size;
    fresh.bytes = static_cast<char *>(platform().allocate(size));
    if (!fresh.bytes) return nullptr;
    // The file must be read whole and still be the same file afterwards.
    FileInfo after;
    if (stream->read(fresh.bytes, size) != size || stream->error() ||
        platform().fstat_file(stream->descriptor(), &after) != 0 ||
        !same(identity_of(after), id)) {
        drop(fresh);
        return nullptr;
    }

    size_t records = 0;
    walk_records(fresh.bytes, size, [&](size_t, size_t) { ++records; });
    if (records > 0) {
        fresh.slot_count = 8;
        while (fresh.slot_count < 2 * records) fresh.slot_count *= 2;
    }
    fresh.charge = size + fresh.slot_count * sizeof(Slot);
    if (fresh.charge > c.budget) {
        // The key table alone, from the bytes at hand, which then go.
        KeyTable::Build built =
            fresh.table.build(fresh.bytes, size, c.budget / KeyTable::kBytesPerRecord);
        platform().release(fresh.bytes);
        fresh.bytes = nullptr;
        fresh.size = 0;
        return keep_keyed(c, fresh, built, path);
    }
    make_room(c, fresh.charge);
    if (records > 0) {
        fresh.slots = static_cast<Slot *>(platform().allocate(fresh.slot_count * sizeof(Slot)));
        if (!fresh.slots) {
            drop(fresh);
            return nullptr;
        }
        std::memset(fresh.slots, 0, fresh.slot_count * sizeof(Slot));
        walk_records(fresh.bytes, size, [&](size_t offset, size_t key_length) {
            const char *key = fresh.bytes + offset + kRecordHeader;
            const uint32_t h = hash_key(key, key_length);
            Slot *s = probe(fresh, key, key_length, h);
            if (s->offset_plus_one != 0) return;  // an earlier record has the key
            s->offset_plus_one = static_cast<uint32_t>(offset + 1);
            s->hash = h;
        });
    }
    Entry *e = free_entry(c);
    if (!e) {
        drop(fresh);
        return nullptr;
    }
    fresh.live = true;
    fresh.used = ++c.clock;
    *e = std::move(fresh);
    fresh.bytes = nullptr;
    fresh.slots = nullptr;
    return e;
}

// The entry that read the file at `path` with this identity; an entry of
// the path that read another file is dropped.
Entry *entry_for(Cache &c, const std::string &path, const FileInfo &info) {
    for (Entry &e : c.entries) {
        if (!e.live || e.path != path) continue;
        if (same(e.id, identity_of(info))) return &e;
        drop(e);
        return nullptr;
    }
    return nullptr;
}

}  // namespace

int cached_lookup(const std::string &path, File *stream, const char *key,
                  MailIndexRecord *record) {
    Cache &c = cache();
    FileInfo info;
    if (platform().fstat_file(stream->descriptor(), &info) != 0) return kLookupNotCached;
    Entry *e = entry_for(c, path, info);
    if (!e) e = load(c, path, stream, info);
    if (!e || e->too_big) return kLookupNotCached;
    e->used = ++c.clock;
    if (e->keyed) return answer_keyed(*e, stream, key, record);
    return answer(*e, key, record);
}

int cached_lookup_by_status(const std::string &path, const FileInfo &info, const char *key,
                            MailIndexRecord *record) {
    Cache &c = cache();
    if (info.kind != FileKind::regular) return kLookupNotCached;
    Entry *e = entry_for(c, path, info);
    // A keyed entry reads its records from the file, which is not open here.
    if (!e || e->too_big || e->keyed) return kLookupNotCached;
    e->used = ++c.clock;
    return answer(*e, key, record);
}

void clear_lookup_cache() {
    for (Entry &e : cache().entries) drop(e);
}

size_t lookup_cache_bytes() { return charged(cache()); }

size_t lookup_cache_entries() {
    size_t n = 0;
    for (const Entry &e : cache().entries) n += e.live ? 1 : 0;
    return n;
}

size_t set_lookup_cache_budget(size_t bytes) {
    Cache &c = cache();
    size_t previous = c.budget;
    // Offsets in the table are 32-bit.
    c.budget = bytes == 0 ? kLookupCacheBudget : (bytes < UINT32_MAX ? bytes : UINT32_MAX - 1);
    clear_lookup_cache();
    return previous;
}

}  // namespace kvx
