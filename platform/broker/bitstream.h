// The broker's bit stream of a message: a message descriptor record followed
// by the body bytes.
//
// The descriptor record has the messaging system's layout (version 1: 324
// bytes, version 2: 364 bytes): integers are 32-bit in host byte order,
// character fields are fixed width, UTF-8, padded with blanks (a zero byte also
// ends a text), identifiers are byte arrays. Parsing turns it into the folder
// "MQMD" of the message tree, one named value per field (INTEGER, CHAR or
// BYTEARRAY); writing turns the folder back into the record, fields missing
// from the folder taking their defaults and unknown children being ignored.
// A character field is read without its trailing blanks and written padded
// with blanks, so a blank-padded record comes back byte for byte.
//
// The body follows the descriptor: an XML document (parser "XML") or any bytes
// (parser "none", the folder "BLOB" with one child "BLOB" holding them).
#ifndef DOCKEL_BROKER_BITSTREAM_H
#define DOCKEL_BROKER_BITSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/cni.h"

namespace cni {

constexpr std::size_t kDescriptorSizeV1 = 324;
constexpr std::size_t kDescriptorSizeV2 = 364;

// Kind of a descriptor field and its place in the record.
enum class FieldKind { Integer, Char, Bytes };
struct DescriptorField {
    const char* name;  // the element name in the "MQMD" folder, e.g. "ReplyToQ"
    FieldKind kind;
    std::size_t offset;
    std::size_t width;  // bytes
    int version;        // first descriptor version that has the field
};

// Every field in record order (the "StrucId" eye-catcher "MD  " is not a field
// of the folder).
CNI_API const std::vector<DescriptorField>& descriptorFields();
// The field of that name, or null.
CNI_API const DescriptorField* findDescriptorField(std::string_view name);

// A descriptor as plain values, for building test messages and for the
// runtime's queue nodes. Defaults are the messaging system's: a datagram,
// no expiry, priority and persistence as the queue defines them.
struct CNI_API Descriptor {
    int32_t version = 2;
    int32_t report = 0;
    int32_t msgType = 8;  // datagram (1 request, 2 reply)
    int32_t expiry = -1;
    int32_t feedback = 0;
    int32_t encoding = 546;
    int32_t codedCharSetId = 1208;
    std::string format;  // at most 8 bytes
    int32_t priority = -1;
    int32_t persistence = 2;
    std::vector<uint8_t> msgId;     // at most 24 bytes, zero padded
    std::vector<uint8_t> correlId;  // at most 24 bytes, zero padded
    int32_t backoutCount = 0;
    std::string replyToQ;     // at most 48 bytes
    std::string replyToQMgr;  // at most 48 bytes
    std::string userIdentifier;
    std::vector<uint8_t> accountingToken;
    std::string applIdentityData;
    int32_t putApplType = 0;
    std::string putApplName;  // at most 28 bytes
    std::string putDate;      // YYYYMMDD
    std::string putTime;      // HHMMSSTH
    std::string applOriginData;
    std::vector<uint8_t> groupId;
    int32_t msgSeqNumber = 1;
    int32_t offset = 0;
    int32_t msgFlags = 0;
    int32_t originalLength = -1;

    // The record (324 or 364 bytes by version). Throws std::invalid_argument
    // when a field is longer than its width or the version is not 1 or 2.
    std::vector<uint8_t> encode() const;
    // Reads a record; throws std::invalid_argument when it is too short or
    // not a descriptor.
    static Descriptor decode(const uint8_t* data, std::size_t length);
};

// Text of `text` as bytes, for identifiers: the bytes of the text.
inline std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace cni

#endif  // DOCKEL_BROKER_BITSTREAM_H
