/*
 * The messaging interface: connect to a queue manager, open queues, put and
 * get messages, and commit or back out units of work.
 *
 * This is a C interface. Every call has C linkage and is exported by the
 * messaging library (libdockelmq.so). The records and constants follow the
 * published messaging API: a record is started from its default initialiser
 * (`MQMD md = {MQMD_DEFAULT};`), character fields are fixed width, padded
 * with blanks (a zero byte also ends a name), and identifiers are 24 bytes.
 *
 * Conventions
 *  - Every call reports a completion code (MQCC_OK, MQCC_WARNING, MQCC_FAILED)
 *    and a reason code (MQRC_*) through its last two out-parameters. A call
 *    whose completion or reason pointer is null does nothing.
 *  - A failed call (MQCC_FAILED) changes no queue and no output parameter other
 *    than the two codes, except the connection handle of MQCONN and MQDISC,
 *    which is left unusable.
 *  - Handles belong to the process that made them. A connection handle may be
 *    used from several threads; its calls then run one after the other.
 *  - The queue manager lives in a directory below the messaging root: the
 *    environment variable DOCKEL_MQ_ROOT, else $XDG_STATE_HOME/dockel/mq, else
 *    $HOME/.local/state/dockel/mq. `dockel-mq` creates queue managers and
 *    queues there.
 *
 * Semantics of this queue manager
 *  - Messages are delivered in arrival order; priority is kept and returned
 *    but does not reorder a queue.
 *  - A persistent message is stored in the queue manager's database and
 *    flushed to disk before its put (or its commit) returns. A non-persistent
 *    message survives the end of any process but not a restart of the machine.
 *  - A queue manager may also be remote, on a RabbitMQ broker (see
 *    platform/messaging/README.md); the calls are the same.
 *  - Work done under syncpoint is committed by MQCMIT and by a normal MQDISC,
 *    and backed out by MQBACK and when the process ends without MQDISC. A
 *    message got under syncpoint and backed out returns to its place on the
 *    queue with its BackoutCount raised by one.
 *  - Waiting gets are woken by puts and commits from any process.
 *  - Queues are always shared: MQOO_INPUT_EXCLUSIVE is accepted but does not
 *    keep other handles out.
 */
#ifndef DOCKEL_MESSAGING_MQI_H
#define DOCKEL_MESSAGING_MQI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MQ_API __attribute__((visibility("default")))

/* ---- Elementary types ---------------------------------------------------- */

typedef int32_t MQLONG;
typedef char MQCHAR;
typedef unsigned char MQBYTE;
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef void MQVOID;
typedef MQLONG* PMQLONG;
typedef MQCHAR* PMQCHAR;
typedef MQBYTE* PMQBYTE;
typedef MQHCONN* PMQHCONN;
typedef MQHOBJ* PMQHOBJ;
typedef MQVOID* PMQVOID;

typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];

/* Lengths of names and identifiers. */
#define MQ_Q_NAME_LENGTH 48
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_MSG_ID_LENGTH 24
#define MQ_CORREL_ID_LENGTH 24
#define MQ_FORMAT_LENGTH 8
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_USER_ID_LENGTH 12

/* ---- Completion and reason codes ------------------------------------------ */

#define MQCC_OK 0
#define MQCC_WARNING 1
#define MQCC_FAILED 2
#define MQCC_UNKNOWN (-1)

#define MQRC_NONE 0
#define MQRC_BACKED_OUT 2003          /* commit failed; the unit of work was backed out */
#define MQRC_BUFFER_ERROR 2004        /* buffer pointer null with a positive length */
#define MQRC_BUFFER_LENGTH_ERROR 2005 /* negative buffer length */
#define MQRC_CONNECTION_BROKEN 2009   /* the queue manager went away (deleted, damaged) */
#define MQRC_DATA_LENGTH_ERROR 2010   /* data-length pointer null */
#define MQRC_EXPIRY_ERROR 2013        /* Expiry neither positive nor unlimited */
#define MQRC_HCONN_ERROR 2018         /* connection handle not valid in this process */
#define MQRC_HOBJ_ERROR 2019          /* object handle not valid for this connection */
#define MQRC_MD_ERROR 2026            /* descriptor null or not a message descriptor */
#define MQRC_MISSING_REPLY_TO_Q 2027  /* a request message without a reply-to queue */
#define MQRC_MSG_TYPE_ERROR 2029      /* MsgType not valid */
#define MQRC_MSG_TOO_BIG_FOR_Q 2030   /* longer than the queue's maximum message length */
#define MQRC_NO_MSG_AVAILABLE 2033    /* no matching message (within the wait interval) */
#define MQRC_NOT_AUTHORIZED 2035      /* the queue manager's files may not be written */
#define MQRC_NOT_OPEN_FOR_BROWSE 2036
#define MQRC_NOT_OPEN_FOR_INPUT 2037  /* MQGET on a handle opened without an input option */
#define MQRC_NOT_OPEN_FOR_OUTPUT 2039 /* MQPUT on a handle opened without MQOO_OUTPUT */
#define MQRC_OBJECT_TYPE_ERROR 2043   /* only queues can be opened */
#define MQRC_OD_ERROR 2044            /* object descriptor null or not one */
#define MQRC_OPTIONS_ERROR 2046       /* unknown or contradictory options */
#define MQRC_PERSISTENCE_ERROR 2047
#define MQRC_PRIORITY_EXCEEDS_MAXIMUM 2049 /* warning: priority above 9, stored as 9 */
#define MQRC_PRIORITY_ERROR 2050
#define MQRC_PUT_INHIBITED 2051
#define MQRC_Q_DELETED 2052           /* the queue was deleted after it was opened */
#define MQRC_Q_FULL 2053              /* the queue holds its maximum depth */
#define MQRC_Q_NOT_EMPTY 2055         /* a queue that holds messages cannot be deleted */
#define MQRC_Q_MGR_NAME_ERROR 2058    /* no queue manager of that name, or a bad name */
#define MQRC_Q_MGR_NOT_AVAILABLE 2059 /* the queue manager's files cannot be used */
#define MQRC_STORAGE_NOT_AVAILABLE 2071
#define MQRC_SYNCPOINT_NOT_AVAILABLE 2072
#define MQRC_TRUNCATED_MSG_ACCEPTED 2079 /* warning: message removed, data cut */
#define MQRC_TRUNCATED_MSG_FAILED 2080   /* warning: message kept, DataLength is its length */
#define MQRC_UNKNOWN_OBJECT_NAME 2085    /* no queue of that name */
#define MQRC_UNKNOWN_REMOTE_Q_MGR 2087   /* ObjectQMgrName names another queue manager */
#define MQRC_WAIT_INTERVAL_ERROR 2090
#define MQRC_RESOURCE_PROBLEM 2102  /* the store failed (disk full, I/O error) */
#define MQRC_OBJECT_NAME_ERROR 2152 /* bad characters in a queue name */
#define MQRC_Q_MGR_QUIESCING 2161   /* quiescing and the call asked to fail then */
#define MQRC_PMO_ERROR 2173
#define MQRC_GMO_ERROR 2186
#define MQRC_UNEXPECTED_ERROR 2195

/* ---- Handles ---------------------------------------------------------------- */

#define MQHC_DEF_HCONN 0
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_NONE 0
#define MQHO_UNUSABLE_HOBJ (-1)

/* ---- Object descriptor -------------------------------------------------------- */

#define MQOD_STRUC_ID "OD  "
#define MQOD_VERSION_1 1
#define MQOT_Q 1
#define MQOT_Q_MGR 5

typedef struct tagMQOD {
    MQCHAR4 StrucId;          /* "OD  " */
    MQLONG Version;           /* MQOD_VERSION_1 */
    MQLONG ObjectType;        /* MQOT_Q */
    MQCHAR48 ObjectName;      /* queue name */
    MQCHAR48 ObjectQMgrName;  /* blank, or the connected queue manager's name */
    MQCHAR48 DynamicQName;    /* not used (no model queues) */
    MQCHAR12 AlternateUserId; /* not used */
} MQOD, *PMQOD;

#define MQ_BLANK4 ' ', ' ', ' ', ' '
#define MQ_BLANK8 MQ_BLANK4, MQ_BLANK4
#define MQ_BLANK12 MQ_BLANK8, MQ_BLANK4
#define MQ_BLANK28 MQ_BLANK8, MQ_BLANK8, MQ_BLANK8, MQ_BLANK4
#define MQ_BLANK32 MQ_BLANK8, MQ_BLANK8, MQ_BLANK8, MQ_BLANK8
#define MQ_BLANK48 MQ_BLANK8, MQ_BLANK8, MQ_BLANK8, MQ_BLANK8, MQ_BLANK8, MQ_BLANK8

/* clang-format off */
#define MQOD_DEFAULT                                            \
    {'O', 'D', ' ', ' '},   /* StrucId */                       \
    MQOD_VERSION_1,         /* Version */                       \
    MQOT_Q,                 /* ObjectType */                    \
    {0},                    /* ObjectName */                    \
    {0},                    /* ObjectQMgrName */                \
    {MQ_BLANK48},           /* DynamicQName */                  \
    {MQ_BLANK12}            /* AlternateUserId */
/* clang-format on */

/* Open options. */
#define MQOO_INPUT_AS_Q_DEF 0x00000001
#define MQOO_INPUT_SHARED 0x00000002
#define MQOO_INPUT_EXCLUSIVE 0x00000004
#define MQOO_BROWSE 0x00000008
#define MQOO_OUTPUT 0x00000010
#define MQOO_INQUIRE 0x00000020
#define MQOO_SET 0x00000040
#define MQOO_SAVE_ALL_CONTEXT 0x00000080
#define MQOO_PASS_IDENTITY_CONTEXT 0x00000100
#define MQOO_PASS_ALL_CONTEXT 0x00000200
#define MQOO_SET_IDENTITY_CONTEXT 0x00000400
#define MQOO_SET_ALL_CONTEXT 0x00000800
#define MQOO_ALTERNATE_USER_AUTHORITY 0x00001000
#define MQOO_FAIL_IF_QUIESCING 0x00002000

/* Close options. */
#define MQCO_NONE 0x00000000

/* ---- Message descriptor --------------------------------------------------------- */

#define MQMD_STRUC_ID "MD  "
#define MQMD_VERSION_1 1
#define MQMD_VERSION_2 2

/* Report options, message types, feedback. */
#define MQRO_NONE 0x00000000
#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8
#define MQMT_APPL_FIRST 65536
#define MQMT_APPL_LAST 999999999
#define MQFB_NONE 0

/* Expiry in tenths of a second. */
#define MQEI_UNLIMITED (-1)

/* Encoding and character sets. */
#define MQENC_NATIVE 0x00000222
#define MQCCSI_Q_MGR 0
#define MQCCSI_UTF8 1208

/* Formats (8 characters, blank padded). */
#define MQFMT_NONE "        "
#define MQFMT_STRING "MQSTR   "

/* Priority and persistence. */
#define MQPRI_PRIORITY_AS_Q_DEF (-1)
#define MQPRI_MAX 9
#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
#define MQPER_PERSISTENCE_AS_Q_DEF 2

/* Put-application types. */
#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6

/* Message flags and original length (version 2). */
#define MQMF_NONE 0x00000000
#define MQOL_UNDEFINED (-1)

typedef struct tagMQMD {
    MQCHAR4 StrucId;           /* "MD  " */
    MQLONG Version;            /* MQMD_VERSION_1 or MQMD_VERSION_2 */
    MQLONG Report;             /* report options (kept, not acted on) */
    MQLONG MsgType;            /* MQMT_* */
    MQLONG Expiry;             /* tenths of a second, or MQEI_UNLIMITED; remaining time on get */
    MQLONG Feedback;           /* MQFB_* */
    MQLONG Encoding;           /* numeric encoding of the data */
    MQLONG CodedCharSetId;     /* character set of the data */
    MQCHAR8 Format;            /* format name of the data */
    MQLONG Priority;           /* 0..9, or MQPRI_PRIORITY_AS_Q_DEF */
    MQLONG Persistence;        /* MQPER_* */
    MQBYTE24 MsgId;            /* message identifier */
    MQBYTE24 CorrelId;         /* correlation identifier */
    MQLONG BackoutCount;       /* times the message was got under syncpoint and backed out */
    MQCHAR48 ReplyToQ;         /* queue for replies */
    MQCHAR48 ReplyToQMgr;      /* queue manager of that queue */
    MQCHAR12 UserIdentifier;   /* identity context */
    MQBYTE32 AccountingToken;  /* identity context */
    MQCHAR32 ApplIdentityData; /* identity context */
    MQLONG PutApplType;        /* origin context: MQAT_* */
    MQCHAR28 PutApplName;      /* origin context: program that put the message */
    MQCHAR8 PutDate;           /* origin context: YYYYMMDD, UTC */
    MQCHAR8 PutTime;           /* origin context: HHMMSSTH, UTC */
    MQCHAR4 ApplOriginData;    /* origin context */
    /* Version 2 */
    MQBYTE24 GroupId;
    MQLONG MsgSeqNumber;
    MQLONG Offset;
    MQLONG MsgFlags;
    MQLONG OriginalLength;
} MQMD, *PMQMD;

#define MQMD_LENGTH_1 324
#define MQMD_LENGTH_2 364

/* clang-format off */
#define MQMD_DEFAULT                                            \
    {'M', 'D', ' ', ' '},       /* StrucId */                   \
    MQMD_VERSION_1,             /* Version */                   \
    MQRO_NONE,                  /* Report */                    \
    MQMT_DATAGRAM,              /* MsgType */                   \
    MQEI_UNLIMITED,             /* Expiry */                    \
    MQFB_NONE,                  /* Feedback */                  \
    MQENC_NATIVE,               /* Encoding */                  \
    MQCCSI_Q_MGR,               /* CodedCharSetId */            \
    {MQ_BLANK8},                /* Format: MQFMT_NONE */        \
    MQPRI_PRIORITY_AS_Q_DEF,    /* Priority */                  \
    MQPER_PERSISTENCE_AS_Q_DEF, /* Persistence */               \
    {0},                        /* MsgId: none */               \
    {0},                        /* CorrelId: none */            \
    0,                          /* BackoutCount */              \
    {MQ_BLANK48},               /* ReplyToQ */                  \
    {MQ_BLANK48},               /* ReplyToQMgr */               \
    {MQ_BLANK12},               /* UserIdentifier */            \
    {0},                        /* AccountingToken */           \
    {MQ_BLANK32},               /* ApplIdentityData */          \
    MQAT_NO_CONTEXT,            /* PutApplType */               \
    {MQ_BLANK28},               /* PutApplName */               \
    {MQ_BLANK8},                /* PutDate */                   \
    {MQ_BLANK8},                /* PutTime */                   \
    {MQ_BLANK4},                /* ApplOriginData */            \
    {0},                        /* GroupId */                   \
    1,                          /* MsgSeqNumber */              \
    0,                          /* Offset */                    \
    MQMF_NONE,                  /* MsgFlags */                  \
    MQOL_UNDEFINED              /* OriginalLength */
/* clang-format on */

/* ---- Put-message options ---------------------------------------------------------- */

#define MQPMO_STRUC_ID "PMO "
#define MQPMO_VERSION_1 1

#define MQPMO_NONE 0x00000000
#define MQPMO_SYNCPOINT 0x00000002
#define MQPMO_NO_SYNCPOINT 0x00000004
#define MQPMO_DEFAULT_CONTEXT 0x00000020
#define MQPMO_NEW_MSG_ID 0x00000040
#define MQPMO_NEW_CORREL_ID 0x00000080
#define MQPMO_PASS_IDENTITY_CONTEXT 0x00000100
#define MQPMO_PASS_ALL_CONTEXT 0x00000200
#define MQPMO_SET_IDENTITY_CONTEXT 0x00000400
#define MQPMO_SET_ALL_CONTEXT 0x00000800
#define MQPMO_ALTERNATE_USER_AUTHORITY 0x00001000
#define MQPMO_FAIL_IF_QUIESCING 0x00002000
#define MQPMO_NO_CONTEXT 0x00004000

typedef struct tagMQPMO {
    MQCHAR4 StrucId;           /* "PMO " */
    MQLONG Version;            /* MQPMO_VERSION_1 */
    MQLONG Options;            /* MQPMO_* */
    MQLONG Timeout;            /* reserved */
    MQHOBJ Context;            /* not used */
    MQLONG KnownDestCount;     /* output: 1 after a put */
    MQLONG UnknownDestCount;   /* output: 0 */
    MQLONG InvalidDestCount;   /* output: 0 */
    MQCHAR48 ResolvedQName;    /* output: the queue put to */
    MQCHAR48 ResolvedQMgrName; /* output: this queue manager */
} MQPMO, *PMQPMO;

/* clang-format off */
#define MQPMO_DEFAULT                                           \
    {'P', 'M', 'O', ' '},   /* StrucId */                       \
    MQPMO_VERSION_1,        /* Version */                       \
    MQPMO_NONE,             /* Options */                       \
    (-1),                   /* Timeout */                       \
    0,                      /* Context */                       \
    0,                      /* KnownDestCount */                \
    0,                      /* UnknownDestCount */              \
    0,                      /* InvalidDestCount */              \
    {MQ_BLANK48},           /* ResolvedQName */                 \
    {MQ_BLANK48}            /* ResolvedQMgrName */
/* clang-format on */

/* ---- Get-message options ------------------------------------------------------------ */

#define MQGMO_STRUC_ID "GMO "
#define MQGMO_VERSION_1 1
#define MQGMO_VERSION_2 2

#define MQGMO_NO_WAIT 0x00000000
#define MQGMO_WAIT 0x00000001
#define MQGMO_SYNCPOINT 0x00000002
#define MQGMO_NO_SYNCPOINT 0x00000004
#define MQGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define MQGMO_SYNCPOINT_IF_PERSISTENT 0x00001000
#define MQGMO_FAIL_IF_QUIESCING 0x00002000
#define MQGMO_CONVERT 0x00004000

/* Wait interval in milliseconds. */
#define MQWI_UNLIMITED (-1)

/* Match options (version 2); a version-1 record matches on both identifiers. */
#define MQMO_NONE 0x00000000
#define MQMO_MATCH_MSG_ID 0x00000001
#define MQMO_MATCH_CORREL_ID 0x00000002

typedef struct tagMQGMO {
    MQCHAR4 StrucId;        /* "GMO " */
    MQLONG Version;         /* MQGMO_VERSION_1 or MQGMO_VERSION_2 */
    MQLONG Options;         /* MQGMO_* */
    MQLONG WaitInterval;    /* milliseconds, or MQWI_UNLIMITED; used with MQGMO_WAIT */
    MQLONG Signal1;         /* not used */
    MQLONG Signal2;         /* not used */
    MQCHAR48 ResolvedQName; /* output: the queue got from */
    /* Version 2 */
    MQLONG MatchOptions; /* MQMO_* */
    MQCHAR GroupStatus;
    MQCHAR SegmentStatus;
    MQCHAR Segmentation;
    MQCHAR Reserved1;
} MQGMO, *PMQGMO;

/* clang-format off */
#define MQGMO_DEFAULT                                           \
    {'G', 'M', 'O', ' '},   /* StrucId */                       \
    MQGMO_VERSION_1,        /* Version */                       \
    MQGMO_NO_WAIT,          /* Options */                       \
    0,                      /* WaitInterval */                  \
    0,                      /* Signal1 */                       \
    0,                      /* Signal2 */                       \
    {MQ_BLANK48},           /* ResolvedQName */                 \
    MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID, /* MatchOptions */\
    ' ',                    /* GroupStatus */                   \
    ' ',                    /* SegmentStatus */                 \
    ' ',                    /* Segmentation */                  \
    ' '                     /* Reserved1 */
/* clang-format on */

/* ---- Calls --------------------------------------------------------------------------- */

/*
 * MQCONN: connects to the queue manager named in the 48-character field
 * QMgrName (blank padded or zero terminated). *Hconn receives the handle.
 * Reasons: MQRC_Q_MGR_NAME_ERROR (bad or unknown name), MQRC_Q_MGR_NOT_AVAILABLE
 * (files missing, damaged or unreadable), MQRC_NOT_AUTHORIZED (files not
 * writable), MQRC_Q_MGR_QUIESCING, MQRC_HCONN_ERROR (Hconn null). On failure
 * *Hconn is MQHC_UNUSABLE_HCONN. Each call makes a new connection.
 */
MQ_API void MQCONN(PMQCHAR QMgrName, PMQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason);

/*
 * MQDISC: commits the connection's unit of work, closes its objects and ends
 * it; *Hconn becomes MQHC_UNUSABLE_HCONN. A failed commit reports
 * MQRC_BACKED_OUT with MQCC_WARNING; the connection ends all the same.
 */
MQ_API void MQDISC(PMQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason);

/*
 * MQOPEN: opens the queue named in ObjDesc with Options (MQOO_*): at least one
 * of the input options, MQOO_BROWSE or MQOO_OUTPUT, at most one input option.
 * Reasons: MQRC_UNKNOWN_OBJECT_NAME, MQRC_OBJECT_NAME_ERROR, MQRC_OPTIONS_ERROR,
 * MQRC_OD_ERROR, MQRC_OBJECT_TYPE_ERROR, MQRC_UNKNOWN_REMOTE_Q_MGR.
 */
MQ_API void MQOPEN(MQHCONN Hconn, PMQOD ObjDesc, MQLONG Options, PMQHOBJ Hobj, PMQLONG CompCode,
                   PMQLONG Reason);

/* MQCLOSE: closes the object; *Hobj becomes MQHO_UNUSABLE_HOBJ. */
MQ_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ Hobj, MQLONG Options, PMQLONG CompCode, PMQLONG Reason);

/*
 * MQPUT: puts BufferLength bytes from Buffer on the queue opened for output.
 * MsgDesc is input and output: a new MsgId is assigned when it is all zeros
 * or MQPMO_NEW_MSG_ID is given (MQPMO_NEW_CORREL_ID likewise), and the
 * context fields are filled unless MQPMO_SET_*_CONTEXT keeps the caller's.
 * Under MQPMO_SYNCPOINT the message becomes visible at commit.
 */
MQ_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD MsgDesc, PMQPMO PutMsgOpts, MQLONG BufferLength,
                  PMQVOID Buffer, PMQLONG CompCode, PMQLONG Reason);

/* MQPUT1: opens the queue for output, puts one message and closes it again. */
MQ_API void MQPUT1(MQHCONN Hconn, PMQOD ObjDesc, PMQMD MsgDesc, PMQPMO PutMsgOpts,
                   MQLONG BufferLength, PMQVOID Buffer, PMQLONG CompCode, PMQLONG Reason);

/*
 * MQGET: removes the first message in arrival order whose MsgId and CorrelId
 * match those in MsgDesc (an all-zero identifier matches any), waiting up to
 * WaitInterval milliseconds with MQGMO_WAIT (MQWI_UNLIMITED: until a message
 * arrives). *DataLength receives the message's length. A message longer than
 * BufferLength fails with MQRC_TRUNCATED_MSG_FAILED (MQCC_WARNING), stays on
 * the queue and still fills Buffer, MsgDesc and *DataLength; with
 * MQGMO_ACCEPT_TRUNCATED_MSG it is removed and the reason is
 * MQRC_TRUNCATED_MSG_ACCEPTED. Under MQGMO_SYNCPOINT the removal becomes final
 * at commit. A wait also ends with MQRC_Q_DELETED, MQRC_CONNECTION_BROKEN, or
 * MQRC_Q_MGR_QUIESCING when MQGMO_FAIL_IF_QUIESCING is given. Browsing is not
 * offered (MQRC_OPTIONS_ERROR).
 */
MQ_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD MsgDesc, PMQGMO GetMsgOpts, MQLONG BufferLength,
                  PMQVOID Buffer, PMQLONG DataLength, PMQLONG CompCode, PMQLONG Reason);

/* MQCMIT: makes the connection's syncpoint puts and gets final. When that
 * fails the work is backed out and the reason is MQRC_BACKED_OUT. */
MQ_API void MQCMIT(MQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason);

/* MQBACK: undoes the connection's syncpoint puts and gets. */
MQ_API void MQBACK(MQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason);

#ifdef __cplusplus
}
#endif

#endif /* DOCKEL_MESSAGING_MQI_H */
