/*
 * retcodes: the plug-in's internal result codes and their names.
 *
 * Internal functions report their outcome as a small integer: 0 (TT_SUCCESS)
 * or one of the TT_ codes below. The trace names every integer result it
 * writes by this table, so a trace reads "(18 TT_INVALID_ATTRIBUTE_...)"
 * instead of a bare number. The codes the broker sees through its interface
 * (0, 22, 65, 68 of broker/cni.h) are that interface's own and are not these.
 *
 * The table is constant data; every function here may be called from any
 * thread at any time, also before tracing is set up.
 */
#ifndef DOCKEL_RETCODES_RETCODES_H
#define DOCKEL_RETCODES_RETCODES_H

typedef int bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Scopes of a note: one execution group, one broker, the whole machine, every host that reaches
 * the note store (cluster/cluster.h). */
#define SCOPE_EXECUTION_GROUP 1
#define SCOPE_BROKER 2
#define SCOPE_PLATFORM 3
#define SCOPE_CLUSTER 4

enum : int {
    TT_SUCCESS = 0,
    TT_FAILED = 1,
    TT_UNKNOWN_ELEMENT_TYPE = 2,
    TT_INSUFFICIENT_GLOBAL_STORAGE = 3,
    TT_ERROR_FREEING_GLOBAL_STORAGE = 4,
    TT_FAILED_TO_LOCK_GLOBAL_STORAGE = 5,
    TT_FAILED_TO_ATTACH_GLOBAL_STORAGE = 6,
    TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR = 7,
    TT_FAILED_TO_CREATE_GLOBAL_STORAGE_LOCK = 8,
    TT_FAILED_TO_UNLOCK_GLOBAL_STORAGE = 9,
    TT_FAILED_TO_CREATE_CHILD_ELEMENT = 10,
    TT_FAILED_TO_CREATE_NEW_ELEMENT = 11,
    TT_FAILED_TO_GET_PARENT_ELEMENT = 12,
    TT_FAILED_TO_NAME_CHILD_ELEMENT = 13,
    TT_FAILED_TO_SET_CHILD_ELEMENT_TYPE = 14,
    TT_INVALID_SYNTAX_ELEMENT_NAME_SPECIFIED = 15,
    TT_ELEMENT_HAS_NO_VALUE = 16,
    TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER = 17,
    TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED = 18,
    TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE = 19,
    TT_TERMINAL_DOES_NOT_EXIST = 20,
    TT_TERMINAL_NOT_ATTACHED = 21,
    TT_PROPAGATION_EXCEPTION = 22,
    TT_CORRELID_NOT_FOUND = 23,
    TT_MESSAGE_ID_NOT_FOUND = 24,
    TT_FAILED_TO_SWAP_MESSAGE_REPLY_DETAILS = 25,
    TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS = 26,
    TT_ELEMENT_NOT_FOUND = 27,
    TT_ELEMENT_VALUE_NOT_RETRIEVED = 28,
    TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE = 29,
    TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE = 30,
    TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE = 31,
    TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE = 32,
    TT_FAILED_TO_SET_ID_IN_MESSAGE = 33,
    TT_PROPAGATION_ERROR = 34,
    TT_FAILED_TO_CREATE_NEW_MESSAGE = 35,
    TT_FAILED_TO_CREATE_NEW_MESSAGE_ID = 36,
    TT_FAILED_TO_SERIALIZE_MESSAGE = 37,
    TT_FAILED_TO_GET_MESSAGE_LENGTH = 38,
    TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS = 39,
    TT_INVALID_ELEMENT_TYPE_SPECIFIED = 40,
    TT_BUFFER_TOO_SMALL = 41,
    TT_FAILED_TO_GET_MESSAGE_ROOT = 42,
    TT_FAILED_TO_COPY_MESSAGE = 43,
    TT_FAILED_TO_GET_MESSAGE_BODY = 44,
    TT_FAILED_TO_GET_MESSAGE_MQMD = 45,
    TT_FAILED_TO_DELETE_MESSAGE_BODY = 46,
    TT_FAILED_TO_CREATE_MESSAGE_BODY = 47,
    TT_INVALID_OUTPUT_BUFFER_LENGTH = 48,
    TT_FAILED_TO_CREATE_DESTINATION_LIST = 49,
    TT_FAILED_TO_SET_DESTINATION_LIST = 50,
    TT_PUT_APPL_NAME_NOT_FOUND = 51,
    TT_LOG_ERROR = 52,
    TT_FAILED_TO_CONNECT_TO_QUEUE_MANAGER = 53,
    TT_FAILED_TO_OPEN_RECOVERY_QUEUE = 54,
    TT_FAILED_TO_WRITE_LOG_RECORD = 55,
    TT_FAILED_TO_READ_LOG_RECORD = 56,
    TT_FAILED_TO_ACCESS_RECOVERY_MEDIA = 57,
    TT_RECOVERED_REPLY_MESSAGE_MISSING_REQUEST = 58,
    TT_UNEXPECTED_REPLY_MESSAGE_FOUND_IN_LOG = 59,
    TT_UNEXPECTED_FINISH_MESSAGE_FOUND_IN_LOG = 60,
    TT_FAILED_TO_SET_FORMAT_IN_MESSAGE = 61,
    TT_FAILED_TO_GET_MESSAGE_FORMAT = 62,
    TT_INVALID_EYECATCHER_ON_START = 63,
    TT_INVALID_EYECATCHER_ON_END = 64,
    TT_MUST_COMPLETE_STILL_SET = 65,
    TT_EYECATCHER_MISMATCH_ON_HEAP_1 = 66,
    TT_EYECATCHER_MISMATCH_ON_HEAP_2 = 67,
    /* End of the table; no function returns it. */
    TT_TRACE_MAX_RETURN_CODE_VALUE = 68
};

/* traceRetcodeStrings[code] is the name of code, for 0..traceMaxRetcodeValue. */
extern const char* const traceRetcodeStrings[TT_TRACE_MAX_RETURN_CODE_VALUE + 1];
extern const int traceMaxRetcodeValue;

/* The text returned for a code outside 0..67. */
#define TRACE_INVALID_RETURN_CODE_TEXT "TRACE_INVALID_RETURN_CODE"

/*
 * RetCodeToString: the name of code ("TT_SUCCESS" for 0, ...) for 0..67;
 * "TRACE_INVALID_RETURN_CODE" for a negative code or one of 68 and above.
 * Never null; the text is constant.
 */
const char* RetCodeToString(int code);

/* TraceTranslateRetcode: the same look-up, for callers outside the trace facility. */
const char* TraceTranslateRetcode(int code);

#endif /* DOCKEL_RETCODES_RETCODES_H */
