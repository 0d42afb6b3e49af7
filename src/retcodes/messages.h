/*
 * messages: the plug-in's message catalogue, every number it raises (cciThrowException) or logs
 * (cciLog) under its message source "FLOWV2_dockel", with a name and the text it is written
 * with.
 *
 * A text is a format: its conversions (%s, %S for a wide text, %d ...) are filled by the caller
 * with the values named in the entry's comment, and the result is the record's trace text. The
 * inserts follow the text in the record; every message but 11 carries the broker name first.
 * Three messages are also logged with a second, fuller text (otherText); the number tells the
 * reader what happened, the text the details. docs/admin.md lists the same table (the
 * messages_test unit test compares them).
 *
 * Everything here is constant data; it may be used from any thread at any time.
 */
#ifndef DOCKEL_RETCODES_MESSAGES_H
#define DOCKEL_RETCODES_MESSAGES_H

#include <cstddef>

/* X(number, name, text, inserts, otherText, otherInserts): one entry per message, by number;
 * otherText and otherInserts are null when the message has one text only. */
#define DOCKEL_MESSAGES(X)                                                                        \
    /* A node class could not be defined; %s: DockelCreate, DockelApply or DockelDelete. */       \
    X(2, MSG_NODE_CLASS_FAILED, "Dockel Plugin Factory failed to create %s node",                 \
      "broker name, factory name, class name", nullptr, nullptr)                                  \
    /* A mutex or condition variable of the factory could not be made; %s: its name. */           \
    X(3, MSG_FACTORY_RESOURCE_FAILED, "Dockel Plugin Factory failed to create resource %s",       \
      "broker name, factory name, resource name", nullptr, nullptr)                               \
    /* %S: the node name the broker passed. */                                                    \
    X(4, MSG_UNKNOWN_NODE_EVALUATED, "Unrecognised node ('%S') passed to evaluate()",             \
      "broker name, node name in single quotes", nullptr, nullptr)                                \
    /* %S: the class name the broker passed. */                                                   \
    X(5, MSG_UNKNOWN_NODE_CLASS, "Unrecognised node ('%S') passed to createContext()",            \
      "broker name, class name in single quotes", nullptr, nullptr)                               \
    /* %s: the thread's reason, empty when it gave none. */                                       \
    X(6, MSG_ALARM_THREAD_FAILED, "Alarm thread failed to initialise.  Reason='%s'",              \
      "broker name, the text", nullptr, nullptr)                                                  \
    /* %S: the terminal name. */                                                                  \
    X(7, MSG_TERMINAL_DOES_NOT_EXIST, "Requested terminal %S does not exist in message flow",     \
      "broker name, terminal name", nullptr, nullptr)                                             \
    X(8, MSG_TERMINAL_NOT_ATTACHED, "Requested terminal %S is not attached in message flow",      \
      "broker name, terminal name", nullptr, nullptr)                                             \
    /* %d: the broker's return code. */                                                           \
    X(9, MSG_PROPAGATION_FAILED, "Failed to propagate message (rc=%d)",                           \
      "broker name, return code", nullptr, nullptr)                                               \
    /* %s (%s): class name and label. */                                                          \
    X(10, MSG_NODE_CONTEXT_DELETED, "Successfully deleted node context for %s (%s)",              \
      "broker name, class name, label", nullptr, nullptr)                                         \
    X(11, MSG_FACTORY_LOADING, "Dockel Plugin Factory loading", "factory name", nullptr, nullptr) \
    /* %S: the element path of CopyDataFrom or CopyDataTo. */                                     \
    X(12, MSG_ELEMENT_NOT_LOCATED, "Failed to locate specified syntax element '%S' in message",   \
      "broker name, path", nullptr, nullptr)                                                      \
    X(13, MSG_SERIALISATION_FAILED,                                                               \
      "Failed to serialise data from syntax element '%S' in message", "broker name, path",        \
      nullptr, nullptr)                                                                           \
    X(14, MSG_INFLATE_FAILED,                                                                     \
      "Failed to inflate serialised data at syntax element '%S' in message", "broker name, path", \
      nullptr, nullptr)                                                                           \
    /* %S %S(%S): property name, class name and label (or "null"). */                             \
    X(15, MSG_INVALID_COPY_DATA_FROM,                                                             \
      "The syntax element name specified in the %S property of node %S(%S) is invalid. Valid "    \
      "names must be either 'Root' or must begin with 'Root.'.",                                  \
      "broker name, property name, class name(label)", nullptr, nullptr)                          \
    X(16, MSG_INVALID_COPY_DATA_TO,                                                               \
      "The syntax element name specified in the %S property of node %S(%S) is invalid. Valid "    \
      "names must begin with 'Root.'.",                                                           \
      "broker name, property name, class name(label)", nullptr, nullptr)                          \
    /* The other text is the log of a note that could never fit the segment. */                   \
    X(17, MSG_NO_GLOBAL_STORAGE, "No available global storage", "broker name",                    \
      "No available global storage: a note larger than the segment can hold",                     \
      "broker name, the sizes")                                                                   \
    /* The other text is the log of a process that ends because an exception of shared memory     \
     * was raised before. */                                                                      \
    X(18, MSG_SHARED_MEMORY_FAILURE, "Fatal error in shared memory function", "broker name",      \
      "Shared memory exception already thrown - this process will now exit",                      \
      "broker name, the text")                                                                    \
    /* The other text is the log of a segment or semaphore set that another user could have       \
     * made; %s: segment or semaphore, then its key, owner and creator uids and mode. */          \
    X(19, MSG_ATTACH_FAILED, "Failed to attach shared memory segment", "broker name",             \
      "Shared memory %s with key 0x%08x is not this user's (owner uid %lld, creator uid %lld, "   \
      "mode %03o); not attached",                                                                 \
      "broker name, key, owner uid, mode")                                                        \
    X(20, MSG_COLLECTOR_THREAD_FAILED,                                                            \
      "Garbage collection thread failed to initialise.  Reason='%s'", "broker name, the text",    \
      nullptr, nullptr)                                                                           \
    /* %s: MessageId or CorrelId. */                                                              \
    X(21, MSG_IDENTIFIER_MISSING, "%s field missing in input message",                            \
      "broker name, MessageId or CorrelId", nullptr, nullptr)                                     \
    /* %s: what the heap found (heapErrorText in sharedscope). */                                 \
    X(22, MSG_HEAP_DAMAGED, "%s", "broker name, the text", nullptr, nullptr)                      \
    /* A property value the node does not know, and the value it uses instead: the given value,   \
     * property name, class name(label), why, the value used. */                                  \
    X(23, MSG_PROPERTY_FALLBACK,                                                                  \
      "The value '%s' of the %s property of node %s is %s; the node uses %s.",                    \
      "broker name, property name, class name(label), value given, value used", nullptr, nullptr) \
    /* %s: why the note store cannot be used or what it answered. */                              \
    X(24, MSG_NOTE_STORE_FAILURE, "Note store failure: %s", "broker name, the reason", nullptr,   \
      nullptr)

/* The message numbers, by name. */
enum dockelMessage_t : int {
#define DOCKEL_MESSAGE_ENUM(number, name, text, inserts, otherText, otherInserts) name = number,
    DOCKEL_MESSAGES(DOCKEL_MESSAGE_ENUM)
#undef DOCKEL_MESSAGE_ENUM
};

/* One message of the catalogue. inserts names the inserts that follow text, in order;
 * otherText and otherInserts are null when the message has one text only. */
struct dockelMessageEntry_t {
    dockelMessage_t number;
    const char* name;
    const char* text;
    const char* inserts;
    const char* otherText;
    const char* otherInserts;
};

inline constexpr dockelMessageEntry_t dockelMessageCatalogue[] = {
#define DOCKEL_MESSAGE_ENTRY(number, name, text, inserts, otherText, otherInserts) \
    {name, #name, text, inserts, otherText, otherInserts},
    DOCKEL_MESSAGES(DOCKEL_MESSAGE_ENTRY)
#undef DOCKEL_MESSAGE_ENTRY
};

/* The text of message number, or null when the catalogue has no such number. */
constexpr const char* messageText(dockelMessage_t number) {
    for (const dockelMessageEntry_t& entry : dockelMessageCatalogue)
        if (entry.number == number)
            return entry.text;
    return nullptr;
}

/* The second text of message number, or null when it has none. */
constexpr const char* messageOtherText(dockelMessage_t number) {
    for (const dockelMessageEntry_t& entry : dockelMessageCatalogue)
        if (entry.number == number)
            return entry.otherText;
    return nullptr;
}

/* How many values a text takes: its conversions, "%%" not counted. -1 when a '%' is not
 * followed by flags, width, an optional length (l, ll) and one of d, u, o, x, s, S. */
constexpr int messageConversions(const char* text) {
    int count = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p == '-' || *p == '0' || (*p >= '1' && *p <= '9')) ++p;
        while (*p == 'l') ++p;
        if (*p != 'd' && *p != 'u' && *p != 'o' && *p != 'x' && *p != 's' && *p != 'S')
            return -1;
        ++count;
    }
    return count;
}

/*
 * Formats the text of message `number` (its other text when `other`) into out (size bytes, cut
 * and terminated as the formatter does) with args, by formatter: snprintf, or UCsnprintf when
 * the text has a %S. The number of args must be the text's conversions (checked when compiled).
 * Returns what the formatter returns.
 */
template <dockelMessage_t number, bool other = false, typename Formatter, typename... Args>
int formatMessage(Formatter formatter, char* out, std::size_t size, Args... args) {
    constexpr const char* text = other ? messageOtherText(number) : messageText(number);
    static_assert(text != nullptr, "no such text in the message catalogue");
    static_assert(messageConversions(text) == sizeof...(Args),
                  "the values given do not match the message text's conversions");
    return formatter(out, size, text, args...);
}

#endif /* DOCKEL_RETCODES_MESSAGES_H */
