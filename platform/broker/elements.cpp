// Element trees: navigation, search, creation, detach, copy, names, types and
// values of the thirteen value types.

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "broker/internal.h"

using namespace cni::detail;

namespace cni::detail {

// ------------------------------------------------------------ shared arrays

template <class T, std::size_t kInline>
void SharedArray<T, kInline>::assign(const T* items, std::size_t count) {
    // The new contents are built in a separate object and swapped in last. If the allocation
    // throws, this array is unchanged, and items may point into the array's own storage because
    // that is not replaced until the copy is done.
    SharedArray fresh;
    // The count alone picks the storage: 12 char16_t units stay inline, 13 go to a heap block with
    // the items behind its Rep header.
    if (count > kInline) {
        void* memory = ::operator new(sizeof(Rep) + count * sizeof(T));
        fresh.u_.rep = new (memory) Rep{{1}};
        std::memcpy(fresh.u_.rep->items(), items, count * sizeof(T));
    } else if (count > 0) {
        std::memcpy(fresh.u_.small, items, count * sizeof(T));
    }
    fresh.size_ = count;
    swap(fresh);
}

// The body of assign is in this source file, so the instantiations that other files link against
// must be listed here. A new element type or inline size needs its own line.
template class SharedArray<char16_t, 12>;
template class SharedArray<CciByte, 24>;

// ------------------------------------------------------------ tree helpers

CciElement* newElement(CciMessage* owner, Parser parser) {
    auto* e = new CciElement;
    e->owner = owner;
    e->parser = parser;
    return e;
}

// One allocation holding the slots of several elements: a count of the slots
// still in use (handed out and not yet freed, or not yet handed out by the
// batch that made the block), then the slots.
struct alignas(CciElement) ElementBlock {
    std::atomic<std::size_t> live;
    // Slots start right behind the header. The alignas on the struct makes its size a multiple of
    // the element alignment, so slot 0 and those after it are properly aligned.
    CciElement* slot(std::size_t i) { return reinterpret_cast<CciElement*>(this + 1) + i; }
};

namespace {

// Large enough that a message's descriptor fits one block, small enough that
// an element moved elsewhere keeps little memory alive.
constexpr std::size_t kBlockSlots = 64;

// Gives back count slots of block; the last one frees it.
void release(ElementBlock* block, std::size_t count) {
    // fetch_sub returns the count before the subtraction, so equality means it has just reached
    // zero. With 64 live, giving back 24 leaves 40, and a later release of 40 frees the block. The
    // acquire-release order makes work done on slots by other releasing threads visible before the
    // memory goes.
    if (block->live.fetch_sub(count, std::memory_order_acq_rel) != count)
        return;
    // The block was built by placement new in raw memory, so destruction and deallocation are two
    // separate steps.
    block->~ElementBlock();
    ::operator delete(block);
}

}  // namespace

// Returns the slots of the current block that were never handed out, for instance after a copy
// failed halfway. Without this the live count could not reach zero and the block would stay
// allocated. A fully used block belongs to its elements alone.
ElementBatch::~ElementBatch() {
    if (block_ && used_ < capacity_)
        release(block_, capacity_ - used_);
}

// Hands out the next slot, opening a new block when the current one is used up. With 100 slots
// remaining it makes blocks of 64 and 36. With 65 it makes one block of 64, and the last element
// gets its own allocation.
CciElement* ElementBatch::make(CciMessage* owner, Parser parser) {
    if (used_ == capacity_) {
        // A block for one element would only add a header, so a single leftover is allocated
        // alone. Requests beyond the planned number also end up here.
        if (remaining_ < 2) {
            remaining_ = 0;
            return newElement(owner, parser);
        }
        std::size_t slots = remaining_ < kBlockSlots ? remaining_ : kBlockSlots;
        // If this throws, the batch fields still describe the used-up block, so the destructor has
        // nothing to give back.
        void* memory = ::operator new(sizeof(ElementBlock) + slots * sizeof(CciElement));
        // The slots the previous block never handed out were given back when
        // its last slot was handed out (used_ == capacity_), so it can go.
        block_ = new (memory) ElementBlock{{slots}};
        capacity_ = slots;
        used_ = 0;
        remaining_ -= slots;
    }
    CciElement* e = new (block_->slot(used_++)) CciElement;
    e->owner = owner;
    e->parser = parser;
    // This pointer tells freeTree to return a slot to the block rather than delete the element.
    e->block = block_;
    return e;
}

// Frees top and its descendants; null is ignored. Unlinking top first keeps its former parent and
// siblings consistent. The loop needs no stack because it consumes the tree's own child links, so
// deep trees cannot exhaust the call stack.
void freeTree(CciElement* top) {
    if (!top)
        return;
    unlink(top);
    // Elements of one block usually come in a row: give their slots back with
    // one update of the block's count.
    ElementBlock* runBlock = nullptr;
    std::size_t run = 0;
    // Post-order without recursion: descend to a leaf, free it, repeat.
    CciElement* e = top;
    while (e) {
        if (e->firstChild) {
            e = e->firstChild;
            continue;
        }
        // The walk ends at top, whose parent link unlink has already cleared.
        CciElement* parent = (e == top) ? nullptr : e->parent;
        if (parent) {
            // The element being freed is its parent's first child at this point, so moving
            // firstChild on is enough to remove it. When no sibling is left the parent has become
            // a leaf and is freed next. The sibling's prev is left stale because this loop does
            // not read it.
            parent->firstChild = e->next;
            if (!e->next)
                parent->lastChild = nullptr;
        }
        // Read the block pointer now, since the destructor below ends the element's lifetime.
        ElementBlock* block = e->block;
        if (!block) {
            e->magic = kDeadMagic;
            delete e;
        } else {
            e->~CciElement();
            // The slot stays allocated until its block goes: a stale handle
            // to it still reads as dead.
            const uint32_t dead = kDeadMagic;
            // The mark goes into the first four bytes of the slot, so this depends on magic being
            // at the very start of CciElement.
            std::memcpy(static_cast<void*>(e), &dead, sizeof dead);
            // A run is given back when the walk enters another block. Until then the block is held
            // by the slots not yet released, so writing the dead mark cannot touch freed memory. A
            // fully used block of 64 freed in sequence costs one atomic update.
            if (block != runBlock) {
                if (runBlock)
                    release(runBlock, run);
                runBlock = block;
                run = 0;
            }
            ++run;
        }
        e = parent;
    }
    // The last run has no following block to trigger its release.
    if (runBlock)
        release(runBlock, run);
}

// Takes e out of its parent's child list together with its whole subtree. The end pointers of the
// parent are adjusted before e's own links are cleared, because they are computed from them. The
// owner is kept, so a detached element still belongs to its message. An element with no links
// passes through unchanged.
void unlink(CciElement* e) {
    if (e->parent) {
        if (e->parent->firstChild == e)
            e->parent->firstChild = e->next;
        if (e->parent->lastChild == e)
            e->parent->lastChild = e->prev;
    }
    if (e->prev)
        e->prev->next = e->next;
    if (e->next)
        e->next->prev = e->prev;
    e->parent = e->prev = e->next = nullptr;
}

// The child must be unlinked already, since its old links are overwritten without repairing former
// neighbours. Neither the owner nor the changed flag is touched; callers handle both.
void linkLastChild(CciElement* parent, CciElement* child) {
    child->parent = parent;
    child->prev = parent->lastChild;
    child->next = nullptr;
    if (parent->lastChild)
        parent->lastChild->next = child;
    else
        parent->firstChild = child;
    parent->lastChild = child;
}

// Mirror of linkLastChild: in an empty list the child also becomes lastChild, so both ends are set
// or both are null.
void linkFirstChild(CciElement* parent, CciElement* child) {
    child->parent = parent;
    child->next = parent->firstChild;
    child->prev = nullptr;
    if (parent->firstChild)
        parent->firstChild->prev = child;
    else
        parent->lastChild = child;
    parent->firstChild = child;
}

// If anchor was the last child, the parent's lastChild must move to e. An anchor without a parent
// would give a sibling chain with no parent, which create rules out beforehand.
void linkAfter(CciElement* anchor, CciElement* e) {
    e->parent = anchor->parent;
    e->prev = anchor;
    e->next = anchor->next;
    if (anchor->next)
        anchor->next->prev = e;
    else if (anchor->parent)
        anchor->parent->lastChild = e;
    anchor->next = e;
}

// Mirror of linkAfter: when anchor was the first child, the parent's firstChild moves to e.
void linkBefore(CciElement* anchor, CciElement* e) {
    e->parent = anchor->parent;
    e->next = anchor;
    e->prev = anchor->prev;
    if (anchor->prev)
        anchor->prev->next = e;
    else if (anchor->parent)
        anchor->parent->firstChild = e;
    anchor->prev = e;
}

// The flag is kept per message, not per element. An element without an owner has nothing to
// record.
void markChanged(CciElement* e) {
    if (e->owner)
        e->owner->changed = true;
}

namespace {

// Calls visit on top and each of its descendants, in pre-order, without recursion.
template <class Element, class Visit>
void forEachInTree(Element* top, Visit visit) {
    Element* e = top;
    while (e) {
        // The links are read after the visit, so visit must not free or unlink the element it is
        // given.
        visit(e);
        if (e->firstChild) {
            e = e->firstChild;
            continue;
        }
        while (e != top && !e->next) e = e->parent;
        // Arriving back at top ends the walk, so the siblings of top are not visited.
        e = e == top ? nullptr : e->next;
    }
}

}  // namespace

// The owner is stored in each element, so moving a subtree to another message means updating all
// of it. Otherwise later edits would mark the wrong message as changed.
void setOwner(CciElement* top, CciMessage* owner) {
    forEachInTree(top, [owner](CciElement* e) { e->owner = owner; });
}

// The count includes top itself; a lone element gives 1. cniCopyElementTree uses it to size its
// batch.
std::size_t treeSize(const CciElement* top) {
    std::size_t n = 0;
    forEachInTree(top, [&n](const CciElement*) { ++n; });
    return n;
}

namespace {
CciElement* copyTreeUnguarded(const CciElement* source, CciElement* top, ElementBatch& batch);
}

// Returns an unlinked copy of source and its descendants, owned by owner. The top is made outside
// the try because there is nothing to clean up if that allocation fails.
CciElement* copyTree(const CciElement* source, CciMessage* owner, ElementBatch& batch) {
    CciElement* top = batch.make(owner, source->parser);
    try {
        return copyTreeUnguarded(source, top, batch);
    } catch (...) {
        freeTree(top);  // a failed allocation leaves no half copy behind
        throw;
    }
}

namespace {
CciElement* copyTreeUnguarded(const CciElement* source, CciElement* top, ElementBatch& batch) {
    CciMessage* owner = top->owner;
    top->type = source->type;
    top->name = source->name;
    top->value = source->value;
    // Walk the source in pre-order, mirroring each step in the copy.
    const CciElement* s = source;
    // At the start of each round c is the copy of s. Take R with children A and B, where A has
    // child X. After X both pointers climb to A and its copy, s moves to B and c to the copy of R,
    // and B's copy is appended there.
    CciElement* c = top;
    while (s) {
        if (s->firstChild) {
            s = s->firstChild;
        } else {
            while (s != source && !s->next) {
                s = s->parent;
                c = c->parent;
            }
            // Back at the source after climbing, or a source with no children: the copy is
            // complete. Testing this before taking s->next keeps the source's own siblings out.
            if (s == source)
                break;
            s = s->next;
            c = c->parent;
        }
        CciElement* n = batch.make(owner, s->parser);
        // Link the new element before filling it, so that if a later step throws, freeTree on the
        // top also reaches this one.
        linkLastChild(c, n);
        n->type = s->type;
        n->name = s->name;
        n->value = s->value;
        c = n;
    }
    return top;
}
}  // namespace

// Looks at direct children only and returns the first of several with the same name, or null.
CciElement* firstChildNamed(CciElement* parent, std::u16string_view name) {
    for (CciElement* c = parent->firstChild; c; c = c->next)
        if (c->name == name)
            return c;
    return nullptr;
}

namespace {

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, which may exceed the buffer. The
    // append is capped at the 127 characters really written, and a negative result appends
    // nothing.
    if (n > 0)
        out->append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Writes two digits and, if not zero, milliseconds: 5.25 gives "05.250" and 5 gives "05".
void appendSeconds(std::string* out, float seconds) {
    double whole = std::floor(seconds);
    appendf(out, "%02d", static_cast<int>(whole));
    int millis = static_cast<int>(std::lround((seconds - whole) * 1000.0));
    // Rounding can reach a full second: 59.9999 leaves 999.9, which rounds to 1000. Capping at 999
    // keeps three digits and avoids a carry into the seconds.
    if (millis >= 1000)
        millis = 999;
    if (millis > 0)
        appendf(out, ".%03d", millis);
}

}  // namespace

// Renders a value as UTF-8 text. The caller supplies the words for booleans, and a type without a
// case gives an empty string.
std::string valueText(const Value& v, const char* falseText, const char* trueText) {
    std::string out;
    switch (v.type) {
        case CCI_VALUE_TYPE_BOOL:
            out = v.boolean ? trueText : falseText;
            break;
        case CCI_VALUE_TYPE_INTEGER:
            appendf(&out, "%lld", v.integer);
            break;
        case CCI_VALUE_TYPE_REAL:
            // Seventeen significant digits are enough to read the same double back, at the cost of
            // long forms such as 0.10000000000000001 for 0.1.
            appendf(&out, "%.17g", v.real);
            break;
        case CCI_VALUE_TYPE_DECIMAL:
        case CCI_VALUE_TYPE_CHAR:
            out = toUtf8(v.text);
            break;
        // Local and GMT times produce the same text, so the kind cannot be told from the result.
        // The same holds for the two timestamp types.
        case CCI_VALUE_TYPE_TIME:
        case CCI_VALUE_TYPE_GMTTIME:
            appendf(&out, "%02d:%02d:", v.time.hour, v.time.minute);
            appendSeconds(&out, v.time.seconds);
            break;
        case CCI_VALUE_TYPE_DATE:
            appendf(&out, "%04d-%02d-%02d", v.date.year, v.date.month, v.date.day);
            break;
        case CCI_VALUE_TYPE_TIMESTAMP:
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            appendf(&out, "%04d-%02d-%02dT%02d:%02d:", v.timestamp.year, v.timestamp.month,
                    v.timestamp.day, v.timestamp.hour, v.timestamp.minute);
            appendSeconds(&out, v.timestamp.seconds);
            break;
        case CCI_VALUE_TYPE_INTERVAL: {
            const CCI_INTERVAL& i = v.interval;
            // One sign covers the whole interval, which works because validInterval refuses mixed
            // signs. Years -1 and months -2 give "-P1Y2M0DT0H0M0S".
            bool negative = i.years < 0 || i.months < 0 || i.days < 0 || i.hours < 0 ||
                            i.minutes < 0 || i.seconds < 0;
            auto mag = [](int x) { return std::llabs(static_cast<long long>(x)); };  // INT_MIN too
            appendf(&out, "%sP%lldY%lldM%lldDT%lldH%lldM%gS", negative ? "-" : "", mag(i.years),
                    mag(i.months), mag(i.days), mag(i.hours), mag(i.minutes),
                    std::fabs(static_cast<double>(i.seconds)));
            break;
        }
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_BITARRAY:
            // Two lowercase hex digits per byte without separators, so 0x0A 0xFF becomes "0aff".
            for (CciByte b : v.bytes) appendf(&out, "%02x", b);
            break;
        default:
            break;
    }
    return out;
}

}  // namespace cni::detail

// ------------------------------------------------------------- C entry points

namespace {

inline void setRc(int* rc, int code) {
    if (rc)
        *rc = code;
}

// Handles are recognised by their magic number. freeTree overwrites it, so a handle to a freed
// slot is refused while its block still exists.
inline bool ok(const CciElement* e) {
    return e && e->magic == kElementMagic;
}

// Runs body with the return code preset to success; a failed allocation
// becomes CCI_FAILURE and the fallback result.
template <class F, class R>
R guarded(int* rc, R fallback, F body) {
    // Success is set before the body runs, so an error code the body stores is not overwritten
    // afterwards.
    setRc(rc, CCI_SUCCESS);
    try {
        return body();
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
        return fallback;
    }
}

template <class F>
void guardedVoid(int* rc, F body) {
    // Same order as in guarded. Bodies set their own error code and return early.
    setRc(rc, CCI_SUCCESS);
    try {
        body();
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
    }
}

// Copies text with its terminator into buffer when it fits; returns the size
// needed in units including the terminator.
int copyOut(int* rc, std::u16string_view text, CciChar* buffer, int bufferLength) {
    // Here the terminator is counted, unlike the lengths the code-page converters return: the name
    // "XML" needs 4.
    int needed = static_cast<int>(text.size()) + 1;
    // Nothing is written when the text does not fit. A null buffer with length 0 is a size query
    // and reports CCI_BUFFER_TOO_SMALL, while a null buffer with a positive length is a pointer
    // error. Success is not set here; callers must have done so.
    if (bufferLength < needed || !buffer) {
        if (!buffer && bufferLength > 0)
            setRc(rc, CCI_INV_DATA_POINTER);
        else
            setRc(rc, CCI_BUFFER_TOO_SMALL);
        return needed;
    }
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
    buffer[text.size()] = 0;
    return needed;
}

// Bytes carry no terminator, so the result is the plain byte count. An empty array succeeds even
// with a null buffer and length 0, while a non-empty one with length 0 reports the size needed.
int copyBytesOut(int* rc, const Bytes& bytes, CciByte* buffer, int bufferLength) {
    int needed = static_cast<int>(bytes.size());
    if (bufferLength < needed) {
        setRc(rc, CCI_BUFFER_TOO_SMALL);
        return needed;
    }
    if (needed > 0) {
        if (!buffer) {
            setRc(rc, CCI_INV_DATA_POINTER);
            return needed;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    return needed;
}

// The type matches when it has all the bits of wanted; extra bits do not matter. Actual 5 matches
// wanted 4, but actual 4 does not match wanted 5. A wanted type of 0 matches everything.
bool typeClassMatches(int actual, int wanted) {
    return (static_cast<uint32_t>(actual) & static_cast<uint32_t>(wanted)) ==
           static_cast<uint32_t>(wanted);
}

// -1: unknown mode.
int matches(const CciElement* e, int mode, int type, const std::u16string& name) {
    switch (mode) {
        case CCI_COMPARE_MODE_TYPE:
            return typeClassMatches(e->type, type);
        case CCI_COMPARE_MODE_NAME:
            return e->name == name;
        case CCI_COMPARE_MODE_EXACT:
            // Exact mode compares the whole type value, where the name-and-type mode below accepts
            // extra bits.
            return e->name == name && e->type == type;
        case CCI_COMPARE_MODE_NAME_AND_TYPE:
            return e->name == name && typeClassMatches(e->type, type);
        default:
            return -1;
    }
}

// Tests from itself and then its following siblings, without descending. When nothing matches, the
// result is null and the code stays success, so callers can tell "not found" from an error.
CciElement* search(int* rc, CciElement* from, int mode, int type, const CciChar* name) {
    if (mode < CCI_COMPARE_MODE_TYPE || mode > CCI_COMPARE_MODE_NAME_AND_TYPE) {
        setRc(rc, CCI_INV_OPERATION);
        return nullptr;
    }
    // A name is required in the modes that compare it; a search by type alone may pass null.
    if (mode != CCI_COMPARE_MODE_TYPE && !name) {
        setRc(rc, CCI_INV_DATA_POINTER);
        return nullptr;
    }
    std::u16string wanted = wide(name);
    for (CciElement* e = from; e; e = e->next)
        if (matches(e, mode, type, wanted) > 0)
            return e;
    return nullptr;
}

bool isLeapYear(int y) {
    // Century years count only when divisible by 400: 2000 is a leap year and 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool validDate(const CCI_DATE& d) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it is used as an index into days. The day's upper limit
    // follows below: 29 for February 2024, 28 for February 2023.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    int max = days[d.month - 1] + ((d.month == 2 && isLeapYear(d.year)) ? 1 : 0);
    return d.day <= max;
}

// Seconds may run up to, but not including, 61, which leaves room for a leap second.
bool validTime(int hour, int minute, float seconds) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && std::isfinite(seconds) &&
           seconds >= 0 && seconds < 61;
}

bool validInterval(const CCI_INTERVAL& i) {
    // NaN compares false with both signs and would pass the test below, so it is refused first.
    if (!std::isfinite(i.seconds))
        return false;
    bool anyNeg =
        i.years < 0 || i.months < 0 || i.days < 0 || i.hours < 0 || i.minutes < 0 || i.seconds < 0;
    bool anyPos =
        i.years > 0 || i.months > 0 || i.days > 0 || i.hours > 0 || i.minutes > 0 || i.seconds > 0;
    // Zero fields go with either sign, but positive and negative fields may not be mixed.
    return !(anyNeg && anyPos);
}

// [+-]digits[.digits] or [+-].digits, with an optional exponent.
bool validDecimal(std::u16string_view t) {
    // The empty test also protects the read of the first character. The limit of 64 counts the
    // sign, point and exponent as well.
    if (t.empty() || t.size() > 64)
        return false;
    std::size_t i = 0;
    if (t[i] == u'+' || t[i] == u'-')
        ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // a bare sign fail.
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++digits;
    if (i < t.size() && t[i] == u'.') {
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
            ++i;
        // An exponent mark must be followed by a digit: "1e5" and "1e-5" pass, "1e" and "1e+" do
        // not.
        std::size_t expDigits = 0;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    // Leftover characters make the text invalid, as in "12a" or "1.2.3".
    return i == t.size();
}

// Looks up the element for a getter of `type`; null (return code set) when the
// handle is bad or the value is of another type. The two time kinds and the
// two timestamp kinds are distinct types.
const Value* valueOf(int* rc, CciElement* e, int type, int altType = -1) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(e)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    if (e->value.type != type && e->value.type != altType) {
        setRc(rc, CCI_INV_VALUE_TYPE);
        return nullptr;
    }
    // The pointer refers to the value inside the element and is meant for immediate use by the
    // getter; a later setter replaces its contents.
    return &e->value;
}

// Prepares e for a new value of `type`; false (return code set) on a bad handle.
Value* settable(int* rc, CciElement* e) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(e)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    // The value is not altered here. Setters use the result only as a yes or no, so a value
    // rejected later leaves the old one in place.
    return &e->value;
}

// Replaces the whole value, so text or bytes of the previous type do not linger, then flags the
// message. Setters call this last, after their checks have passed.
void assign(CciElement* e, Value v) {
    e->value = std::move(v);
    markChanged(e);
}

// Shared by the four plain creation calls: child chooses between a place under the anchor and one
// beside it, after chooses the end or side.
CciElement* create(int* rc, CciElement* anchor, bool child, bool after) {
    return guarded(rc, static_cast<CciElement*>(nullptr), [&]() -> CciElement* {
        if (!ok(anchor)) {
            setRc(rc, CCI_INV_HANDLE);
            return nullptr;
        }
        if (!child && !anchor->parent) {
            setRc(rc, CCI_INV_OPERATION);  // a root or detached top has no siblings
            return nullptr;
        }
        CciElement* parent = child ? anchor : anchor->parent;
        // The element takes its parser from its future parent, even when created next to a sibling
        // with a different one. It is allocated before any link changes, so a failure leaves the
        // tree as it was.
        CciElement* e = newElement(anchor->owner, parent->parser);
        if (child)
            after ? linkLastChild(anchor, e) : linkFirstChild(anchor, e);
        else
            after ? linkAfter(anchor, e) : linkBefore(anchor, e);
        markChanged(e);
        return e;
    });
}

}  // namespace

extern "C" {

// For the navigation calls, null with success means there is no such relative, and null with
// CCI_INV_HANDLE means the handle was refused.
CciElement* cniFirstChild(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->firstChild : nullptr;
}

CciElement* cniLastChild(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->lastChild : nullptr;
}

CciElement* cniNextSibling(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->next : nullptr;
}

CciElement* cniPreviousSibling(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->prev : nullptr;
}

// The root and detached elements have no parent, so null with success is a normal answer for them.
CciElement* cniParent(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->parent : nullptr;
}

CciElement* cniSearchFirstChild(int* rc, CciElement* e, int mode, int type, const CciChar* name) {
    return guarded(rc, static_cast<CciElement*>(nullptr), [&]() -> CciElement* {
        if (!ok(e)) {
            setRc(rc, CCI_INV_HANDLE);
            return nullptr;
        }
        return search(rc, e->firstChild, mode, type, name);
    });
}

// The search starts behind e, so passing the previous hit again with the same criteria steps
// through the remaining matches.
CciElement* cniSearchNextSibling(int* rc, CciElement* e, int mode, int type, const CciChar* name) {
    return guarded(rc, static_cast<CciElement*>(nullptr), [&]() -> CciElement* {
        if (!ok(e)) {
            setRc(rc, CCI_INV_HANDLE);
            return nullptr;
        }
        return search(rc, e->next, mode, type, name);
    });
}

CciElement* cniCreateElementAsLastChild(int* rc, CciElement* parent) {
    return create(rc, parent, true, true);
}

CciElement* cniCreateElementAsFirstChild(int* rc, CciElement* parent) {
    return create(rc, parent, true, false);
}

CciElement* cniCreateElementAfter(int* rc, CciElement* element) {
    return create(rc, element, false, true);
}

CciElement* cniCreateElementBefore(int* rc, CciElement* element) {
    return create(rc, element, false, false);
}

CciElement* cniCreateElementAsLastChildUsingParser(int* rc, CciElement* parent,
                                                   const CciChar* parserName) {
    return guarded(rc, static_cast<CciElement*>(nullptr), [&]() -> CciElement* {
        if (!ok(parent)) {
            setRc(rc, CCI_INV_HANDLE);
            return nullptr;
        }
        if (!parserName) {
            setRc(rc, CCI_INV_DATA_POINTER);
            return nullptr;
        }
        std::u16string p = wide(parserName);
        CciElement* e = nullptr;
        // Parser names are compared exactly, including case. For this one, setting up and
        // attaching the folder is left to createDescriptorFolder, while the other branches do both
        // on the spot.
        if (p == u"MQMD") {
            e = createDescriptorFolder(parent);
        } else if (p == u"XML") {
            e = newElement(parent->owner, Parser::Xml);
            e->name = u"XML";
            e->type = CCI_ELEMENT_TYPE_XML_BODY;
            linkLastChild(parent, e);
        } else if (p == u"none" || p == u"BLOB") {
            e = newElement(parent->owner, Parser::Blob);
            e->name = u"BLOB";
            e->type = CCI_ELEMENT_TYPE_NAME;
            linkLastChild(parent, e);
        } else {
            // An unknown parser name is refused before anything is created, so the tree and the
            // changed flag stay as they were.
            setRc(rc, CCI_INV_PARSER);
            return nullptr;
        }
        markChanged(e);
        return e;
    });
}

// Takes e and its subtree out of the tree without freeing it and records it in the owner's
// detached list, from where cniAddAsLastChild can pick it up. The root cannot be detached, and
// detaching twice succeeds without effect.
void cniDetach(int* rc, CciElement* e) {
    guardedVoid(rc, [&] {
        if (!ok(e))
            return setRc(rc, CCI_INV_HANDLE);
        if (e->owner && e->owner->root == e)
            return setRc(rc, CCI_INV_OPERATION);
        if (!e->parent)
            return;  // already detached
        markChanged(e);
        // Reserve space while e is still linked. If this throws, the tree is unchanged; afterwards
        // push_back cannot fail and leave e in neither the tree nor the list.
        if (e->owner)
            e->owner->detached.reserve(e->owner->detached.size() + 1);
        unlink(e);
        if (e->owner)
            e->owner->detached.push_back(e);
    });
}

void cniAddAsLastChild(int* rc, CciElement* parent, CciElement* e) {
    guardedVoid(rc, [&] {
        if (!ok(parent) || !ok(e))
            return setRc(rc, CCI_INV_HANDLE);
        // Only a detached element can be added; one that still has a parent must go through
        // cniDetach first.
        if (e->parent || (e->owner && e->owner->root == e))
            return setRc(rc, CCI_INV_OPERATION);
        // Walk from the new parent to its top to make sure e is not among its ancestors or the
        // parent itself. Otherwise the link would close a cycle and the tree walks would not end.
        for (CciElement* a = parent; a; a = a->parent)
            if (a == e)
                return setRc(rc, CCI_INV_OPERATION);
        // This must come before setOwner, because the entry is in the list of the old owner.
        // Leaving it there would list an element that is back in a tree.
        if (e->owner) {
            auto& list = e->owner->detached;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (*it == e) {
                    list.erase(it);
                    break;
                }
        }
        if (e->owner != parent->owner)
            setOwner(e, parent->owner);
        linkLastChild(parent, e);
        // By now the owner is the parent's, so the receiving message is flagged; the previous one
        // was flagged when e was detached.
        markChanged(e);
    });
}

// Copies the children of source with their subtrees, not source itself, and appends them behind
// the children target already has.
void cniCopyElementTree(int* rc, CciElement* source, CciElement* target) {
    guardedVoid(rc, [&] {
        if (!ok(source) || !ok(target))
            return setRc(rc, CCI_INV_HANDLE);
        // Target may not be source or lie inside it.
        for (CciElement* a = target; a; a = a->parent)
            if (a == source)
                return setRc(rc, CCI_INV_OPERATION);
        // Build every copy first so that a failed allocation leaves target as it was.
        std::vector<CciElement*> copies;
        std::size_t size = 0;
        // The total lets the batch plan its blocks: child trees of 1, 40 and 30 elements need 71
        // slots, made as blocks of 64 and 7.
        for (CciElement* c = source->firstChild; c; c = c->next) size += treeSize(c);
        ElementBatch batch(size);
        try {
            for (CciElement* c = source->firstChild; c; c = c->next)
                copies.push_back(copyTree(c, target->owner, batch));
        } catch (...) {
            // These copies are not linked to target yet, so each is freed separately. The batch is
            // destroyed after this, during unwinding, and returns its unused slots.
            for (CciElement* c : copies) freeTree(c);
            throw;
        }
        // Linking only sets pointers and cannot fail, so target receives all the copies or none.
        for (CciElement* c : copies) linkLastChild(target, c);
        markChanged(target);
    });
}

int cniElementName(int* rc, CciElement* e, CciChar* buffer, int bufferLength) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(e)) {
        setRc(rc, CCI_INV_HANDLE);
        return 0;
    }
    return copyOut(rc, e->name, buffer, bufferLength);
}

void cniSetElementName(int* rc, CciElement* e, const CciChar* name) {
    guardedVoid(rc, [&] {
        if (!ok(e))
            return setRc(rc, CCI_INV_HANDLE);
        std::u16string n = wide(name);
        // The limit counts UTF-16 units and is inclusive. A longer name is refused before the
        // element is touched.
        if (n.size() > CCI_MAX_NAME_LENGTH)
            return setRc(rc, CCI_INV_NAME);
        e->name = std::move(n);
        markChanged(e);
    });
}

int cniElementType(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->type : CCI_ELEMENT_TYPE_UNKNOWN;
}

// The type is stored as given, without a check against known types.
void cniSetElementType(int* rc, CciElement* e, int type) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    if (!ok(e))
        return;
    e->type = type;
    markChanged(e);
}

int cniElementValueType(int* rc, CciElement* e) {
    setRc(rc, ok(e) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(e) ? e->value.type : CCI_VALUE_TYPE_UNKNOWN;
}

// ---------------------------------------------------------------- values

CciBool cniElementBooleanValue(int* rc, CciElement* e) {
    // A failed read also returns 0, so only the return code distinguishes it from a stored false.
    // The integer and real getters behave alike.
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_BOOL);
    return v ? v->boolean : 0;
}

void cniSetElementBooleanValue(int* rc, CciElement* e, CciBool value) {
    if (!settable(rc, e))
        return;
    Value v;
    v.type = CCI_VALUE_TYPE_BOOL;
    // Any non-zero input is stored as CCI_TRUE, so readers see just two values.
    v.boolean = value ? CCI_TRUE : CCI_FALSE;
    assign(e, std::move(v));
}

CciInt cniElementIntegerValue(int* rc, CciElement* e) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_INTEGER);
    return v ? v->integer : 0;
}

void cniSetElementIntegerValue(int* rc, CciElement* e, CciInt value) {
    if (!settable(rc, e))
        return;
    Value v;
    v.type = CCI_VALUE_TYPE_INTEGER;
    v.integer = value;
    assign(e, std::move(v));
}

CciReal cniElementRealValue(int* rc, CciElement* e) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_REAL);
    return v ? v->real : 0;
}

void cniSetElementRealValue(int* rc, CciElement* e, CciReal value) {
    if (!settable(rc, e))
        return;
    Value v;
    v.type = CCI_VALUE_TYPE_REAL;
    v.real = value;
    assign(e, std::move(v));
}

int cniElementDecimalValue(int* rc, CciElement* e, CciChar* buffer, int bufferLength) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_DECIMAL);
    return v ? copyOut(rc, v->text, buffer, bufferLength) : 0;
}

// Decimals are kept as text and not normalised, so "+1.50" reads back as "+1.50" with its sign and
// trailing zero. Invalid text leaves the old value in place.
void cniSetElementDecimalValue(int* rc, CciElement* e, const CciChar* value) {
    guardedVoid(rc, [&] {
        if (!settable(rc, e))
            return;
        if (!value)
            return setRc(rc, CCI_INV_DATA_POINTER);
        Value v;
        v.type = CCI_VALUE_TYPE_DECIMAL;
        v.text = wide(value);
        if (!validDecimal(v.text))
            return setRc(rc, CCI_INV_VALUE);
        assign(e, std::move(v));
    });
}

int cniElementCharacterValue(int* rc, CciElement* e, CciChar* buffer, int bufferLength) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_CHAR);
    return v ? copyOut(rc, v->text, buffer, bufferLength) : 0;
}

void cniSetElementCharacterValue(int* rc, CciElement* e, const CciChar* value, int length) {
    guardedVoid(rc, [&] {
        if (!settable(rc, e))
            return;
        // Null is accepted only with length 0, which stores an empty string.
        if (!value && length != 0)
            return setRc(rc, CCI_INV_DATA_POINTER);
        std::u16string text;
        // A negative length reads up to the terminator; otherwise length is an upper bound and a
        // zero unit still ends the text. "abcdef" with length 3 stores "abc".
        for (int i = 0; value && (length < 0 || i < length) && value[i]; ++i)
            text.push_back(static_cast<char16_t>(value[i]));
        Value v;
        v.type = CCI_VALUE_TYPE_CHAR;
        v.text = text;
        assign(e, std::move(v));
    });
}

// Generates a getter and setter pair for one date or time type. The check argument is an
// expression over the setter's parameter, which must therefore be called value. It runs before the
// old value is replaced, and a failed getter returns a zeroed record.
#define TIME_ACCESSORS(Getter, Setter, TYPE, Record, field, check) \
    Record Getter(int* rc, CciElement* e) {                        \
        const Value* v = valueOf(rc, e, TYPE);                     \
        return v ? v->field : Record{};                            \
    }                                                              \
    void Setter(int* rc, CciElement* e, Record value) {            \
        if (!settable(rc, e))                                      \
            return;                                                \
        if (!(check))                                              \
            return setRc(rc, CCI_INV_VALUE);                       \
        Value v;                                                   \
        v.type = TYPE;                                             \
        v.field = value;                                           \
        assign(e, std::move(v));                                   \
    }

// Plain and GMT times share the same field and check and differ only in the type tag. Reading one
// with the other's getter gives CCI_INV_VALUE_TYPE.
TIME_ACCESSORS(cniElementTimeValue, cniSetElementTimeValue, CCI_VALUE_TYPE_TIME, CCI_TIME, time,
               validTime(value.hour, value.minute, value.seconds))
TIME_ACCESSORS(cniElementGmtTimeValue, cniSetElementGmtTimeValue, CCI_VALUE_TYPE_GMTTIME, CCI_TIME,
               time, validTime(value.hour, value.minute, value.seconds))
TIME_ACCESSORS(cniElementDateValue, cniSetElementDateValue, CCI_VALUE_TYPE_DATE, CCI_DATE, date,
               validDate(value))
TIME_ACCESSORS(cniElementTimestampValue, cniSetElementTimestampValue, CCI_VALUE_TYPE_TIMESTAMP,
               CCI_TIMESTAMP, timestamp,
               validDate(CCI_DATE{value.year, value.month, value.day}) &&
                   validTime(value.hour, value.minute, value.seconds))
TIME_ACCESSORS(cniElementGmtTimestampValue, cniSetElementGmtTimestampValue,
               CCI_VALUE_TYPE_GMTTIMESTAMP, CCI_TIMESTAMP, timestamp,
               validDate(CCI_DATE{value.year, value.month, value.day}) &&
                   validTime(value.hour, value.minute, value.seconds))
TIME_ACCESSORS(cniElementIntervalValue, cniSetElementIntervalValue, CCI_VALUE_TYPE_INTERVAL,
               CCI_INTERVAL, interval, validInterval(value))

#undef TIME_ACCESSORS

int cniElementByteArrayValue(int* rc, CciElement* e, CciByte* buffer, int bufferLength) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_BYTEARRAY);
    return v ? copyBytesOut(rc, v->bytes, buffer, bufferLength) : 0;
}

int cniElementBitArrayValue(int* rc, CciElement* e, CciByte* buffer, int bufferLength) {
    const Value* v = valueOf(rc, e, CCI_VALUE_TYPE_BITARRAY);
    // Bit arrays are handled in whole bytes, so buffer length and result count bytes, not bits.
    return v ? copyBytesOut(rc, v->bytes, buffer, bufferLength) : 0;
}

// Common setter for both binary types, which differ only in the tag. A zero length stores an empty
// array and may come with a null pointer.
static void setBytes(int* rc, CciElement* e, const CciByte* value, int length, int type) {
    guardedVoid(rc, [&] {
        if (!settable(rc, e))
            return;
        if (length < 0)
            return setRc(rc, CCI_INV_VALUE);
        if (!value && length > 0)
            return setRc(rc, CCI_INV_DATA_POINTER);
        Value v;
        v.type = type;
        if (length > 0)
            v.bytes.assign(value, value + length);
        assign(e, std::move(v));
    });
}

void cniSetElementByteArrayValue(int* rc, CciElement* e, const CciByte* value, int length) {
    setBytes(rc, e, value, length, CCI_VALUE_TYPE_BYTEARRAY);
}

void cniSetElementBitArrayValue(int* rc, CciElement* e, const CciByte* value, int length) {
    setBytes(rc, e, value, length, CCI_VALUE_TYPE_BITARRAY);
}

}  // extern "C"
