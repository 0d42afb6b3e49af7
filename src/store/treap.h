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
 * The tree is intrusive: every note carries a left and a right link per tree; the root is
 * kept in the anchor record's left link. A Policy adapts the links (pointers in process
 * memory, handles in a segment):
 *
 *   using Node = dockelCreateInstance_t;
 *   Node* left(const Node*) const;   void setLeft(Node*, Node*) const;
 *   Node* right(const Node*) const;  void setRight(Node*, Node*) const;
 *   Node* root() const;              void setRoot(Node*) const;
 *   int compare(const Node* a, const Node* b) const;        // by (key, sequence)
 *   int compareKey(const void* key, const Node* b) const;   // by key only
 *   uint64_t priority(const Node*) const;
 *
 * Thread safety: none of its own; the caller holds the lock that guards the index.
 */
#ifndef DOCKEL_STORE_TREAP_H
#define DOCKEL_STORE_TREAP_H

#include <cstdint>

namespace treap {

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

    /* Adds a node that is not in the tree. */
    void insert(Node* node) { p_.setRoot(insertAt(p_.root(), node)); }

    /* Removes a node that is in the tree; a node that is not is left alone. */
    void erase(Node* node) { p_.setRoot(eraseAt(p_.root(), node)); }

    /* The last node whose key is not greater than key, or null. */
    Node* lastNotAfter(const void* key) const {
        Node* found = nullptr;
        for (Node* at = p_.root(); at != nullptr;) {
            if (p_.compareKey(key, at) >= 0) {
                found = at;
                at = p_.right(at);
            } else {
                at = p_.left(at);
            }
        }
        return found;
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

    /* The last node that orders before `node` (which need not be in the tree), or null. */
    Node* lastBefore(const Node* node) const {
        Node* found = nullptr;
        for (Node* at = p_.root(); at != nullptr;) {
            if (p_.compare(at, node) < 0) {
                found = at;
                at = p_.right(at);
            } else {
                at = p_.left(at);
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
            p_.setRight(node, nullptr);
            if (depth > 0)
                p_.setRight(scratch[depth - 1], node);
            scratch[depth++] = node;
        }
        p_.setRoot(depth > 0 ? scratch[0] : nullptr);
    }

    /* Checks the tree against the order and the heap property, and counts its nodes.
     * False at the first fault (a loop is caught by limit, the most nodes there may be). */
    bool check(long limit, long* countP) const {
        long count = 0;
        if (!checkAt(p_.root(), nullptr, nullptr, limit, &count))
            return false;
        *countP = count;
        return true;
    }

  private:
    Node* insertAt(Node* at, Node* node) {
        if (at == nullptr) {
            p_.setLeft(node, nullptr);
            p_.setRight(node, nullptr);
            return node;
        }
        if (p_.priority(node) > p_.priority(at)) {
            Node* less = nullptr;
            Node* more = nullptr;
            split(at, node, &less, &more);
            p_.setLeft(node, less);
            p_.setRight(node, more);
            return node;
        }
        if (p_.compare(node, at) < 0)
            p_.setLeft(at, insertAt(p_.left(at), node));
        else
            p_.setRight(at, insertAt(p_.right(at), node));
        return at;
    }

    /* Splits the subtree at `at` into the nodes before `pivot` and the others. */
    void split(Node* at, const Node* pivot, Node** lessP, Node** moreP) {
        if (at == nullptr) {
            *lessP = *moreP = nullptr;
            return;
        }
        if (p_.compare(at, pivot) < 0) {
            Node* rest = nullptr;
            split(p_.right(at), pivot, &rest, moreP);
            p_.setRight(at, rest);
            *lessP = at;
        } else {
            Node* rest = nullptr;
            split(p_.left(at), pivot, lessP, &rest);
            p_.setLeft(at, rest);
            *moreP = at;
        }
    }

    /* Joins two subtrees, every node of `less` ordering before every node of `more`. */
    Node* merge(Node* less, Node* more) {
        if (less == nullptr)
            return more;
        if (more == nullptr)
            return less;
        if (p_.priority(less) > p_.priority(more)) {
            p_.setRight(less, merge(p_.right(less), more));
            return less;
        }
        p_.setLeft(more, merge(less, p_.left(more)));
        return more;
    }

    Node* eraseAt(Node* at, Node* node) {
        if (at == nullptr)
            return nullptr;
        if (at == node)
            return merge(p_.left(node), p_.right(node));
        if (p_.compare(node, at) < 0)
            p_.setLeft(at, eraseAt(p_.left(at), node));
        else
            p_.setRight(at, eraseAt(p_.right(at), node));
        return at;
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
            if (child != nullptr && p_.priority(child) > p_.priority(at))
                return false;
        return checkAt(p_.left(at), low, at, limit, countP) &&
               checkAt(p_.right(at), at, high, limit, countP);
    }

    Policy p_;
};

}  // namespace treap

#endif /* DOCKEL_STORE_TREAP_H */
