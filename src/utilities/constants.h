/*
 * The utilities module's wide-string constants, held together with the path
 * separator in one constant record U. Private to the module.
 */
#ifndef DOCKEL_UTILITIES_CONSTANTS_H
#define DOCKEL_UTILITIES_CONSTANTS_H

#include <cstddef>

#include "broker/cni.h"

namespace utilities_internal {

// Builds the broker's 16-bit element and parser names at compile time, so that code can pass them
// to broker calls without converting text at run time. copyWide widens a literal unit by unit,
// makeConstants fills one record with it, and U is the finished read-only result. Array sizes and
// literals must agree: copyWide deduces one N from both, so changing a name to one of another
// length in the struct but not in makeConstants fails to compile.
template <std::size_t N>
constexpr void copyWide(CciChar (&dst)[N], const char (&src)[N]) {
    // N counts the literal's terminating zero, which therefore ends the wide string as well:
    // "MQMD" gives five units.
    for (std::size_t i = 0; i < N; ++i) dst[i] = static_cast<CciChar>(src[i]);
}

struct utilitiesConstants_t {
    CciChar U_DESTINATION_VAL[sizeof "Destination"];
    CciChar U_MQ_DESTINATION_LIST_VAL[sizeof "MQDestinationList"];
    CciChar U_DESTINATION_DATA_VAL[sizeof "DestinationData"];
    CciChar U_MQMD_VAL[sizeof "MQMD"];
    CciChar U_MSG_ID_VAL[sizeof "MsgId"];
    CciChar U_CORREL_ID_VAL[sizeof "CorrelId"];
    CciChar U_PUT_APPL_NAME_VAL[sizeof "PutApplName"];
    CciChar U_REPLY_TO_Q_VAL[sizeof "ReplyToQ"];
    CciChar U_REPLY_TO_Q_MGR_VAL[sizeof "ReplyToQMgr"];
    CciChar U_NULL_STRING_VAL[sizeof ""];
    CciChar U_ROOT_VAL[sizeof "Root"];
    CciChar U_ENVIRONMENT_VAL[sizeof "Environment"];
    CciChar U_XML_VAL[sizeof "XML"];
    CciChar U_BLOB_VAL[sizeof "BLOB"];
    CciChar U_NONE_VAL[sizeof "none"];
    CciChar U_NULL_LITERAL_VAL[sizeof "null"];
    CciChar U_FORMAT_VAL[sizeof "Format"];
    CciChar U_PLUGIN_MESSAGE_CATALOGUE_VAL[sizeof "FLOWV2_dockel"];
    CciChar separator;
};

constexpr utilitiesConstants_t makeConstants() {
    // The braces zero every member first, because C++17 allows no uninitialised variable in a
    // constexpr function.
    utilitiesConstants_t u{};
    copyWide(u.U_DESTINATION_VAL, "Destination");
    copyWide(u.U_MQ_DESTINATION_LIST_VAL, "MQDestinationList");
    copyWide(u.U_DESTINATION_DATA_VAL, "DestinationData");
    copyWide(u.U_MQMD_VAL, "MQMD");
    copyWide(u.U_MSG_ID_VAL, "MsgId");
    copyWide(u.U_CORREL_ID_VAL, "CorrelId");
    copyWide(u.U_PUT_APPL_NAME_VAL, "PutApplName");
    copyWide(u.U_REPLY_TO_Q_VAL, "ReplyToQ");
    copyWide(u.U_REPLY_TO_Q_MGR_VAL, "ReplyToQMgr");
    copyWide(u.U_NULL_STRING_VAL, "");
    copyWide(u.U_ROOT_VAL, "Root");
    copyWide(u.U_ENVIRONMENT_VAL, "Environment");
    copyWide(u.U_XML_VAL, "XML");
    copyWide(u.U_BLOB_VAL, "BLOB");
    copyWide(u.U_NONE_VAL, "none");
    copyWide(u.U_NULL_LITERAL_VAL, "null");
    copyWide(u.U_FORMAT_VAL, "Format");
    copyWide(u.U_PLUGIN_MESSAGE_CATALOGUE_VAL, "FLOWV2_dockel");
    u.separator = static_cast<CciChar>('.');
    return u;
}

inline constexpr utilitiesConstants_t U = makeConstants();

}  // namespace utilities_internal

#endif /* DOCKEL_UTILITIES_CONSTANTS_H */
