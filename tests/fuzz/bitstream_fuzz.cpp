// libFuzzer target: bit stream to tree, tree to bit stream, and back.
//
// The first input byte chooses the case: even -- the rest is an XML body
// behind a valid descriptor; odd -- the rest is the whole bit stream, parsed
// with the XML parser (bit 1 clear) or the BLOB parser (bit 1 set). Whatever
// parses must be written again from its tree and parse back to the same tree.
//
// Built with the project's fuzz build and run by scripts/fuzz; seeds in
// corpus/bitstream_fuzz.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "broker/bitstream.h"
#include "broker/engine.h"

namespace {

const CciChar kXml[] = {'X', 'M', 'L', 0};
const CciChar kNone[] = {'n', 'o', 'n', 'e', 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<uint8_t> bits;
    const CciChar* parser = kXml;
    if ((data[0] & 1) == 0) {
        bits = cni::Descriptor{}.encode();
        bits.insert(bits.end(), data + 1, data + size);
    } else {
        bits.assign(data + 1, data + size);
        if (data[0] & 2)
            parser = kNone;
    }
    cni::MessageScope scope;
    int rc = 0;
    CciMessage* m = cniCreateMessageFromBitstream(&rc, scope.context(), bits.data(),
                                                  static_cast<int>(bits.size()), parser);
    if (!m) {
        if (rc != CCI_EXCEPTION)
            std::abort();
        return 0;
    }
    if (cniWriteBuffer(&rc, m) != static_cast<int>(bits.size()))
        std::abort();
    CciMessage* copy = scope.newMessage();
    cniCopyElementTree(&rc, cniRootElement(&rc, m), cniRootElement(&rc, copy));
    int written = cniWriteBuffer(&rc, copy);
    if (rc != CCI_SUCCESS)
        return 0;  // e.g. a descriptor text that is not UTF-8 once cut
    const CciByte* p = cniBufferPointer(&rc, copy);
    CciMessage* again = cniCreateMessageFromBitstream(&rc, scope.context(), p, written, parser);
    if (!again)
        std::abort();
    if (cni::snapshot(cniRootElement(&rc, again)).dump() !=
        cni::snapshot(cniRootElement(&rc, m)).dump())
        std::abort();
    return 0;
}
