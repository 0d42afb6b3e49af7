// requester: puts twenty request messages on a flow's input queue and reads
// one reply per request, matched by correlation identifier, in put order.
//
//   requester [<queueManagerName> <requestQueue> <replyQueue>]
//
// Defaults: queue manager NT_QM, request queue I1.Q, reply queue O1.Q. Exit
// status 0 on success (and after printing the usage line), 1 when a messaging
// call fails or a name does not fit its field.
//
// With DOCKEL_REQUESTER_SHOW_IDS=1 in the environment it also shows the
// identifiers: "Request <n> MsgId <hex>" after each put (standard output) and
// "Reply <n> MsgId <hex> CorrelId <hex> for request <n> MsgId <hex>" after each
// reply (standard error), so that the correlation a flow made can be seen.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messaging/mqi.h"

namespace {

constexpr int kRequests = 20;
constexpr int kBufferLength = 10000;
constexpr const char* kRequestText =
    "<outer><tag1><tuk value='xyz'>aaa</tuk></tag1><tag2>data2</tag2><tag3>data3</tag3>"
    "<inner><innerMost><tag5>data5</tag5></innerMost><anotherInnerMost></anotherInnerMost>"
    "</inner><tag4>data4</tag4></outer>";

// Names go into 48-character fields; a longer name would be cut and could
// name a different object, so it is refused instead.
bool fits(const char* what, const char* name) {
    if (std::strlen(name) <= MQ_Q_NAME_LENGTH) {
        return true;
    }
    std::printf("%s name '%s' is longer than %d characters\n", what, name, MQ_Q_NAME_LENGTH);
    return false;
}

void copyName(MQCHAR* field, const char* name) {
    std::strncpy(field, name, MQ_Q_NAME_LENGTH);  // zero padded; checked to fit
}

bool showIdentifiers() {
    const char* show = std::getenv("DOCKEL_REQUESTER_SHOW_IDS");
    return show != nullptr && std::strcmp(show, "1") == 0;
}

// An identifier in hexadecimal, as dockel-mq shows it.
struct HexId {
    explicit HexId(const MQBYTE* id) {
        for (int i = 0; i < 24; ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
    }
    char text[49];
};

}  // namespace

int main(int argc, char** argv) {
    const char* qmgrName = "NT_QM";
    const char* requestQueue = "I1.Q";
    const char* replyQueue = "O1.Q";
    if (argc == 4) {
        qmgrName = argv[1];
        requestQueue = argv[2];
        replyQueue = argv[3];
    } else if (argc != 1) {
        std::printf("Usage: %s < <queueManagerName> <requestQueue> <replyQueue>\n",
                    argc > 0 ? argv[0] : "requester");
        return 0;
    }

    std::printf("Queue manager: %s\n", qmgrName);
    std::printf("Request queue: %s\n", requestQueue);
    std::printf("Reply queue: %s\n", replyQueue);
    if (!fits("Queue manager", qmgrName) || !fits("Request queue", requestQueue) ||
        !fits("Reply queue", replyQueue)) {
        return 1;
    }

    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQCHAR48 qmgrField = {0};
    copyName(qmgrField, qmgrName);
    MQCONN(qmgrField, &hconn, &compCode, &reason);
    if (reason != MQRC_NONE) {
        std::printf("MQCONN failed with compcode=%d, reason=%d\n", compCode, reason);
        return 1;
    }

    MQOD od = {MQOD_DEFAULT};
    MQHOBJ requestHandle = MQHO_UNUSABLE_HOBJ;
    copyName(od.ObjectName, requestQueue);
    MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &requestHandle, &compCode, &reason);
    if (reason != MQRC_NONE) {
        std::printf("MQOPEN for input queue '%s' failed with compcode=%d, reason=%d\n",
                    requestQueue, compCode, reason);
        return 1;
    }
    MQHOBJ replyHandle = MQHO_UNUSABLE_HOBJ;
    copyName(od.ObjectName, replyQueue);
    MQOPEN(hconn, &od, MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING, &replyHandle, &compCode,
           &reason);
    if (reason != MQRC_NONE) {
        std::printf("MQOPEN for reply queue '%s' failed with compcode=%d, reason=%d\n", replyQueue,
                    compCode, reason);
        return 1;
    }

    const bool showIds = showIdentifiers();
    static char buffer[kBufferLength];
    const MQMD pristine = {MQMD_DEFAULT};
    MQBYTE24 msgIds[kRequests];
    for (int slot = 0; slot < kRequests; ++slot) {
        std::strcpy(buffer, kRequestText);
        std::printf("Putting request message '%s' on queue %s\n", buffer, requestQueue);
        MQMD md = pristine;
        copyName(md.ReplyToQ, replyQueue);
        MQPMO pmo = {MQPMO_DEFAULT};
        MQPUT(hconn, requestHandle, &md, &pmo, MQLONG(std::strlen(buffer)), buffer, &compCode,
              &reason);
        if (reason != MQRC_NONE) {
            std::printf("MQPUT failed with compcode=%d, reason=%d\n", compCode, reason);
            return 1;
        }
        std::memcpy(msgIds[slot], md.MsgId, sizeof msgIds[slot]);
        if (showIds) {
            std::printf("Request %d MsgId %s\n", slot + 1, HexId(md.MsgId).text);
        }
    }

    for (int slot = 0; slot < kRequests; ++slot) {
        std::fprintf(stderr, "about to read reply %d from queue %s\n", slot + 1, replyQueue);
        MQMD md = pristine;
        std::memcpy(md.CorrelId, msgIds[slot], sizeof md.CorrelId);
        MQGMO gmo = {MQGMO_DEFAULT};
        gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
        gmo.WaitInterval = MQWI_UNLIMITED;
        MQLONG dataLength = 0;
        MQGET(hconn, replyHandle, &md, &gmo, kBufferLength, buffer, &dataLength, &compCode,
              &reason);
        if (reason != MQRC_NONE) {
            std::printf("MQGET failed with compcode=%d, reason=%d\n", compCode, reason);
            return 1;
        }
        std::fprintf(stderr, "Reply message is:\n'%.*s'\n", int(dataLength), buffer);
        if (showIds) {
            std::fprintf(stderr, "Reply %d MsgId %s CorrelId %s for request %d MsgId %s\n",
                         slot + 1, HexId(md.MsgId).text, HexId(md.CorrelId).text, slot + 1,
                         HexId(msgIds[slot]).text);
        }
    }

    MQDISC(&hconn, &compCode, &reason);
    if (reason != MQRC_NONE) {
        std::printf("MQDISC failed with compcode=%d, reason=%d\n", compCode, reason);
        return 1;
    }
    return 0;
}
