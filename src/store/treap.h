/*
 * An intrusive treap: the ordered search structure behind every index of the store.
 *
 * Each index of the store is a sorted, doubly linked chain of notes (store/chains.h and the
 * segment chains in store/segment.cpp). Walking such a chain to find a place or a key costs
 * time in proportion to its length; the treap over the same notes finds both in O(log n)
 * expected time, whatever the order in which keys arrive. The chain stays the ground truth
 * for iteration; the treap is only used to find where a note goes and where a key's run of
 * equal keys starts, and can always be rebuilt from the chain.
 *
 * Order. Notes are ordered by (key, sequence): the key bytes as memcmp compares them (or,
 * for the alarm chain, the expiry time), then a creation sequence number that is unique in
 * the index. The sequence makes every element distinct, so a note is found and removed in
 * O(log n) even when thousands share one key (the CorrelId of requests is usually all
 * zeros), and it orders equal keys by creation, which is the order the chains keep.
 *
 * Priorities. A node's priority is a hash of its identity (address or handle), fixed for its
 * whole life in the tree and independent of the keys, so no order of keys can unbalance the
 * tree: the expected depth is about 2 ln n (some 28 at a million notes).
 *
 * The tree is intrusive: every note carries a left, a right and a parent link per tree; the
 * root is kept in the anchor record's left link and has no parent. The parent link makes
 * removal local: the note is rotated down to a leaf and cut off (expected fewer than two
 * rotations), with no descent from the root, so taking a note off costs O(1) expected link
 * reads and writes instead of a search. Insertion descends once, read-only, and hands back
 * the note's predecessor, which is where the note goes on its chain. A Policy adapts the
 * links (pointers in process memory, handles in a segment):
 *
 *   using Node = dockelCreateInstance_t;
 *   Node* left(const Node*) const;   void setLeft(Node*, Node*) const;
 *   Node* right(const Node*) const;  void setRight(Node*, Node*) const;
 *   Node* parent(const Node*) const; void setParent(Node*, Node*) const;
 *   Node* root() const;              void setRoot(Node*) const;
 *   int compare(const Node* a, const Node* b) const;        // by (key, sequence)
 *   int compareKey(const void* key, const Node* b) const;   // by key only
 *   uint64_t priority(const Node*) const;
 *
 * Thread safety: none of its own; the caller holds the lock that guards the index.
 */
#ifndef DOCKEL_STORE_TREAP_H
#define DOCKEL_STORE_TREAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace treap {

/* memcmp order of two keys of `length` bytes, as memcmp's sign: -1, 0 or 1. Inline and eight
 * bytes a step (identifiers are 24 and 48 bytes), because a descent compares once per level
 * and a call to memcmp costs more than the comparison. */
inline int compareBytes(const unsigned char* a, const unsigned char* b, std::size_t length) {
    std::size_t at = 0;
    for (; at + sizeof(uint64_t) <= length; at += sizeof(uint64_t)) {
        uint64_t x, y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
#endif
            return x < y ? -1 : 1;
        }
    }
    for (; at < length; ++at)
        if (a[at] != b[at])
            return a[at] < b[at] ? -1 : 1;
    return 0;
}

/* A well-mixed 64-bit hash (the splitmix64 finaliser). */
inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

template <class Policy>
class Tree {
  public:
    using Node = typename Policy::Node;

    explicit Tree(const Policy& policy) : p_(policy) {}

    /* Adds a node that is not in the tree; returns the node that now orders just before it
     * (null when it is the first). Its own links need not be cleared first. */
    Node* insert(Node* node) {
        Node* parent = nullptr;
        Node* before = nullptr;
        bool asLeft = false;
        for (Node* at = p_.root(); at != nullptr;) {
            parent = at;
            asLeft = p_.compare(node, at) < 0;
            if (asLeft) {
                at = p_.left(at);
            } else {
                before = at;
                at = p_.right(at);
            }
        }
        attachLeaf(parent, asLeft, node);
        return before;
    }

    /* Adds a node that is not in the tree and that orders directly between `before` (a node
     * in the tree) and `after` (before's successor, null when before is the last), as the
     * caller knows from the chain: as before's right child when it has none, else as after's
     * left child (the leftmost node of before's right subtree has none). No descent from the
     * root: O(1) expected. */
    void insertBetween(Node* before, Node* after, Node* node) {
        const bool underAfter = p_.right(before) != nullptr;
        attachLeaf(underAfter ? after : before, underAfter, node);
    }

    /* Removes a node that is in the tree; a node that is not (its parent does not lead back
     * to it) is left alone. The node's links are cleared. */
    void erase(Node* node) {
        Node* parent = p_.parent(node);
        if (parent == nullptr ? p_.root() != node
                              : p_.left(parent) != node && p_.right(parent) != node)
            return;
        for (;;) {
            Node* left = p_.left(node);
            Node* right = p_.right(node);
            if (left == nullptr || right == nullptr)
                break;
            rotateUp(p_.priority(left) > p_.priority(right) ? left : right);
        }
        Node* child = p_.left(node) != nullptr ? p_.left(node) : p_.right(node);
        parent = p_.parent(node);
        if (child != nullptr)
            p_.setParent(child, parent);
        replaceChild(parent, parent != nullptr && p_.left(parent) == node, child);
        p_.setLeft(node, nullptr);
        p_.setRight(node, nullptr);
        p_.setParent(node, nullptr);
    }

    /* The first node whose key is not less than key, or null. */
    Node* firstNotBefore(const void* key) const {
        Node* found = nullptr;
        for (Node* at = p_.root(); at != nullptr;) {
            if (p_.compareKey(key, at) <= 0) {
                found = at;
                at = p_.left(at);
            } else {
                at = p_.right(at);
            }
        }
        return found;
    }

    /* The first node that orders after `node` (which need not be in the tree), or null. */
    Node* firstAfter(const Node* node) const {
        Node* found = nullptr;
        for (Node* at = p_.root(); at != nullptr;) {
            if (p_.compare(at, node) > 0) {
                found = at;
                at = p_.left(at);
            } else {
                at = p_.right(at);
            }
        }
        return found;
    }

    /* Builds the tree from nodes already in order (first to last), replacing whatever the
     * links held; O(n) with a stack of the right spine. `scratch` holds at least count
     * pointers. */
    void buildSorted(Node* const* nodes, long count, Node** scratch) {
        long depth = 0;
        for (long i = 0; i < count; ++i) {
            Node* node = nodes[i];
            Node* last = nullptr;
            while (depth > 0 && p_.priority(scratch[depth - 1]) < p_.priority(node))
                last = scratch[--depth];
            p_.setLeft(node, last);
            if (last != nullptr)
                p_.setParent(last, node);
            p_.setRight(node, nullptr);
            p_.setParent(node, depth > 0 ? scratch[depth - 1] : nullptr);
            if (depth > 0)
                p_.setRight(scratch[depth - 1], node);
            scratch[depth++] = node;
        }
        p_.setRoot(depth > 0 ? scratch[0] : nullptr);
    }

    /* Checks the tree against the order, the heap property and the parent links, and counts
     * its nodes. False at the first fault (a loop is caught by limit, the most nodes there
     * may be). */
    bool check(long limit, long* countP) const {
        long count = 0;
        if (p_.root() != nullptr && p_.parent(p_.root()) != nullptr)
            return false;
        if (!checkAt(p_.root(), nullptr, nullptr, limit, &count))
            return false;
        *countP = count;
        return true;
    }

  private:
    /* Hangs node as a leaf at the parent's free left (asLeft) or right link (the root when
     * parent is null), then rotates it up while its priority beats its parent's. */
    void attachLeaf(Node* parent, bool asLeft, Node* node) {
        p_.setLeft(node, nullptr);
        p_.setRight(node, nullptr);
        p_.setParent(node, parent);
        replaceChild(parent, asLeft, node);
        while ((parent = p_.parent(node)) != nullptr && p_.priority(node) > p_.priority(parent))
            rotateUp(node);
    }

    /* Puts child where the parent's left (asLeft) or right link was, or at the root when
     * parent is null. */
    void replaceChild(Node* parent, bool asLeft, Node* child) {
        if (parent == nullptr)
            p_.setRoot(child);
        else if (asLeft)
            p_.setLeft(parent, child);
        else
            p_.setRight(parent, child);
    }

    /* Rotates node above its parent, keeping the order. */
    void rotateUp(Node* node) {
        Node* parent = p_.parent(node);
        Node* grand = p_.parent(parent);
        const bool parentWasLeft = grand != nullptr && p_.left(grand) == parent;
        if (p_.left(parent) == node) {
            Node* moved = p_.right(node);
            p_.setLeft(parent, moved);
            if (moved != nullptr)
                p_.setParent(moved, parent);
            p_.setRight(node, parent);
        } else {
            Node* moved = p_.left(node);
            p_.setRight(parent, moved);
            if (moved != nullptr)
                p_.setParent(moved, parent);
            p_.setLeft(node, parent);
        }
        p_.setParent(parent, node);
        p_.setParent(node, grand);
        replaceChild(grand, parentWasLeft, node);
    }

    bool checkAt(const Node* at, const Node* low, const Node* high, long limit,
                 long* countP) const {
        if (at == nullptr)
            return true;
        if (++*countP > limit)
            return false;
        if ((low != nullptr && p_.compare(low, at) >= 0) ||
            (high != nullptr && p_.compare(at, high) >= 0))
            return false;
        for (const Node* child : {p_.left(at), p_.right(at)})
            if (child != nullptr &&
                (p_.priority(child) > p_.priority(at) || p_.parent(child) != at))
                return false;
        return checkAt(p_.left(at), low, at, limit, countP) &&
               checkAt(p_.right(at), at, high, limit, countP);
    }

    Policy p_;
};

}  // namespace treap

#endif /* DOCKEL_STORE_TREAP_H */
