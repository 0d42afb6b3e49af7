/*
 * Private helpers of the serialised element-tree format: checked reading of
 * one record header, shared by the reader and the XML rendering. Private to
 * the module.
 */
#ifndef DOCKEL_UTILITIES_RECORDS_H
#define DOCKEL_UTILITIES_RECORDS_H

#include <cstddef>
#include <cstring>

#include "utilities/utilities.h"

namespace utilities_internal {

/* Copies a 32-bit field out of the buffer at any byte offset. */
inline unsigned int loadWord(const unsigned char* p) {
    unsigned int v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void storeWord(unsigned char* p, unsigned int v) {
    memcpy(p, &v, sizeof v);
}

/* A record header as read, with its place in the data. */
struct recordView_t {
    serialisedElementHeader_t header;
    const unsigned char* nameP;  /* first byte of the name (may be odd), or null */
    std::size_t nameUnits;       /* CciChars of the name, terminator excluded */
    const unsigned char* valueP; /* first byte after the header */
};

/*
 * readRecordHeader: reads the header of the record at pos, which lies within
 * [pos, end). Fails (false) when the fixed header or the header length runs
 * past end, the header length is below the fixed header, or a flagged name
 * has no terminating zero CciChar inside the header.
 */
inline bool readRecordHeader(const unsigned char* pos, const unsigned char* end,
                             recordView_t* viewP) {
    if (pos == nullptr || end < pos ||
        static_cast<std::size_t>(end - pos) < SERIALISED_HEADER_LENGTH) {
        return false;
    }
    memcpy(&viewP->header, pos, SERIALISED_HEADER_LENGTH);
    const serialisedElementHeader_t& h = viewP->header;
    std::size_t available = static_cast<std::size_t>(end - pos);
    if (h.headerLength < SERIALISED_HEADER_LENGTH || h.headerLength > available)
        return false;
    viewP->nameP = nullptr;
    viewP->nameUnits = 0;
    std::size_t nameBytes = h.headerLength - SERIALISED_HEADER_LENGTH;
    if (h.flags & SERIALISED_FLAG_HAS_NAME) {
        /* The name is read up to its terminator, which must lie inside the header;
         * the header length alone says where the value data starts. */
        const unsigned char* nameP = pos + SERIALISED_HEADER_LENGTH;
        std::size_t units = nameBytes / sizeof(CciChar);
        std::size_t i = 0;
        CciChar unit = 1;
        for (; i < units; ++i) {
            memcpy(&unit, nameP + i * sizeof(CciChar), sizeof unit);
            if (unit == 0)
                break;
        }
        if (i == units)
            return false; /* no terminator inside the header */
        viewP->nameP = nameP;
        viewP->nameUnits = i;
    }
    viewP->valueP = pos + h.headerLength;
    return true;
}

/* Copies the name of a record into dst (nameUnits + 1 CciChars). */
inline void copyRecordName(const recordView_t& view, CciChar* dst) {
    if (view.nameP == nullptr) {
        dst[0] = 0;
        return;
    }
    memcpy(dst, view.nameP, (view.nameUnits + 1) * sizeof(CciChar));
}

}  // namespace utilities_internal

#endif /* DOCKEL_UTILITIES_RECORDS_H */
