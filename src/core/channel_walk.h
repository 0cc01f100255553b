// The speed of the pass in dispatcher.cpp: the flat copy of `channels` the
// sweep takes, the tree steps of its two-ended walk, walk positions that
// survive erasing hooks, and the jump over idle descriptors. Nothing here
// calls a hook or prints; the order of both is dispatcher.cpp's. Internal to
// the module and included by dispatcher.cpp alone, so the names stay in an
// unnamed namespace as they would in that file.
#ifndef SOCKDISPATCH_CORE_CHANNEL_WALK_H
#define SOCKDISPATCH_CORE_CHANNEL_WALK_H

#include <sys/select.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>

#include "sockdispatch/dispatcher.h"

namespace {

using channel_map = std::map<int, dispatcher*>;

// Every key must index an fd_set; select is always asked about all of them.
constexpr int descriptor_limit = FD_SETSIZE;

bool in_range(int fd) { return fd >= 0 && fd < descriptor_limit; }

// New keys entered by add_channel. With the map's size it tells a walk
// whether a hook erased anything, so the walk can keep its position
// instead of looking its key up again after every call.
std::size_t keys_inserted = 0;

// A walk's place in `channels` that survives hooks erasing entries. Erasing
// shrinks the map without a new key from add_channel, so the difference of
// the two stays put until something is erased; only then does the walk look
// its key up again.
class walk_position {
public:
    explicit walk_position(channel_map::iterator start) : it(start) {}

    // After a hook: true when the entry under `key` is still there, with `it`
    // on it; false when the hook erased it, with `it` on the next key.
    bool still_there(int key) {
        if (balance() == expected_) return true;
        it = dispatcher::channels.lower_bound(key);
        expected_ = balance();
        return it != dispatcher::channels.end() && it->first == key;
    }

    channel_map::iterator it;

private:
    static std::size_t balance() { return dispatcher::channels.size() - keys_inserted; }
    std::size_t expected_ = balance();
};

// The in-range entries of `channels` in key order, copied by the sweep's walk,
// which reads every entry anyway. The interest and dispatch walks step this
// flat array instead of the tree for as long as it matches the map. A hook
// changes the map by erasing, which shrinks it, or through add_channel, which
// discards the snapshot; either way the size no longer matches the one sealed.
// Static storage: no pass allocates.
class map_snapshot {
public:
    struct entry {
        int key;
        dispatcher* d;
    };

    entry* start_filling() {
        discard();
        return slots_;
    }
    void seal(const entry* end) {
        size_ = static_cast<std::size_t>(end - slots_);
        sealed_size_ = dispatcher::channels.size();
    }
    bool current() const { return dispatcher::channels.size() == sealed_size_; }
    void discard() { sealed_size_ = static_cast<std::size_t>(-1); }  // no map is that large

    const entry* begin() const { return slots_; }
    const entry* end() const { return slots_ + size_; }

    // The first entry at `fd` or above, from `from` on: by steps when the key
    // is near, else by halving.
    const entry* seek(const entry* from, int fd) const {
        constexpr int near = 4;
        if (from != end() && fd - from->key > near)
            return std::lower_bound(from, end(), fd, [](const entry& e, int key) { return e.key < key; });
        while (from != end() && from->key < fd) ++from;
        return from;
    }

private:
    entry slots_[descriptor_limit] = {};  // keys are distinct and in range: they fit
    std::size_t size_ = 0;
    std::size_t sealed_size_ = 0;
};

map_snapshot snapshot;

// ++it and --it for the sweep's walk, from one entry to the next, never to or
// from the end. libstdc++ takes each step in an out-of-line call, which keeps
// the compiler from interleaving the walk's two halves (below); its node links
// are public in <map>, so the steps are taken here.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
using tree_node = std::_Rb_tree_node_base;

channel_map::iterator next_entry(channel_map::iterator it) {
    tree_node* x = it._M_node;
    if (x->_M_right != nullptr) {  // the leftmost node of the right subtree
        x = x->_M_right;
        while (x->_M_left != nullptr) x = x->_M_left;
        return channel_map::iterator(x);
    }
    tree_node* up = x->_M_parent;  // else the first ancestor it is left of
    while (x == up->_M_right) {
        x = up;
        up = up->_M_parent;
    }
    return channel_map::iterator(up);
}

channel_map::iterator previous_entry(channel_map::iterator it) {
    tree_node* x = it._M_node;
    if (x->_M_left != nullptr) {  // the rightmost node of the left subtree
        x = x->_M_left;
        while (x->_M_right != nullptr) x = x->_M_right;
        return channel_map::iterator(x);
    }
    tree_node* up = x->_M_parent;  // else the first ancestor it is right of
    while (x == up->_M_left) {
        x = up;
        up = up->_M_parent;
    }
    return channel_map::iterator(up);
}
#else
channel_map::iterator next_entry(channel_map::iterator it) { return ++it; }
channel_map::iterator previous_entry(channel_map::iterator it) { return --it; }
#endif

void take_snapshot() {
    map_snapshot::entry* out = snapshot.start_filling();
    for (const auto& entry : dispatcher::channels)
        if (in_range(entry.first)) *out++ = {entry.first, entry.second};
    snapshot.seal(out);
}

// The sweep's walk while it finds nothing closed: true, with the snapshot
// taken and sealed, when no entry is closed; false at the first closed one.
// Out-of-range keys, which only a host writing into the map has, sort before
// 0 and from the limit on; the snapshot is the run between, walked from both
// ends at once: each step of a tree walk waits for the one before, and two
// walks overlap their waits.
bool snapshot_unless_closed() {
    channel_map& map = dispatcher::channels;
    const auto first = map.lower_bound(0);
    const auto past = map.lower_bound(descriptor_limit);
    std::size_t outside = 0;
    for (auto it = map.begin(); it != first; ++it, ++outside)
        if (it->second->closed) return false;
    for (auto it = past; it != map.end(); ++it, ++outside)
        if (it->second->closed) return false;

    map_snapshot::entry* low = snapshot.start_filling();
    map_snapshot::entry* const end = low + (map.size() - outside);
    map_snapshot::entry* high = end;
    if (low != high) {
        auto up = first;
        auto down = std::prev(past);
        for (;;) {  // both ends filled towards the middle, up and down on the entries for them
            if (up->second->closed) return false;
            *low++ = {up->first, up->second};
            if (low == high) break;
            if (down->second->closed) return false;
            *--high = {down->first, down->second};
            if (low == high) break;
            up = next_entry(up);
            down = previous_entry(down);
        }
    }
    snapshot.seal(end);
    return true;
}

// FD_SET for a key known to be in range: as unsigned, its word index needs
// no fix-up for negative numbers.
void mark(fd_set& set, int fd) { FD_SET(static_cast<unsigned>(fd), &set); }

// The descriptors select left in either set, in ascending order. Reading the
// sets word by word assumes the Linux layout (bit fd % W of word fd / W);
// it lets the walk jump over the idle entries instead of stepping through them.
class ready_descriptors {
public:
    void fill(const fd_set& readers, const fd_set& writers) {
        static_assert(sizeof(fd_set) == sizeof words_, "an fd_set is FD_SETSIZE bits");
        word w[word_count];
        std::memcpy(words_, &readers, sizeof words_);
        std::memcpy(w, &writers, sizeof w);
        for (int i = 0; i < word_count; ++i) words_[i] |= w[i];
    }
    // The next ready descriptor, or -1 once there is none.
    int next() {
        for (; at_ < word_count; ++at_) {
            if (words_[at_] != 0) {
                const int bit = __builtin_ctzl(words_[at_]);
                words_[at_] &= words_[at_] - 1;
                return at_ * word_bits + bit;
            }
        }
        return -1;
    }

private:
    using word = unsigned long;
    static constexpr int word_bits = 8 * sizeof(word);
    static constexpr int word_count = descriptor_limit / word_bits;
    word words_[word_count];  // filled only for a walk that jumps
    int at_ = 0;
};

// Moves `it` to the entry for `fd`, or to the first key above it: by steps
// from the held position when the key is near, else by one lookup. Keys are
// distinct, so a key at most `near` above the held one is at most `near` steps on.
channel_map::iterator seek(channel_map::iterator it, int fd) {
    constexpr int near = 4;
    channel_map& map = dispatcher::channels;
    if (it == map.end() || fd - it->first > near) return map.lower_bound(fd);
    while (it != map.end() && it->first < fd) ++it;
    return it;
}

}  // namespace

#endif
