// libFuzzer target: the serialised element-tree format (how notes are stored).
//
// The first input byte chooses the case: odd -- the rest is a serialised
// buffer, read into a fresh folder (a damaged one must be refused, never read
// beyond its end); even -- the rest is an XML body, parsed into a tree. Either
// tree is then written (native mode) and read back into another folder, which
// must give the same tree (names of text-content elements aside), and written in text mode and
// rendered as XML.
//
// Built with the project's fuzz build and run by scripts/fuzz; seeds in
// corpus/serialise_fuzz.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/bitstream.h"
#include "broker/engine.h"
#include "utilities/utilities.h"

namespace {

const CciChar kXml[] = {'X', 'M', 'L', 0};
const CciChar kFolder[] = {'T', 0};

// Reads every record of data into target as a note is read back; false when a record is refused.
bool inflateAll(CciElement* target, const unsigned char* data, unsigned int size) {
    CciElement* anchor = target;
    int level = 0;
    const unsigned char* pos = data;
    bool first = true;
    while (pos < data + size) {
        const unsigned char* before = pos;
        if (inflateSyntaxElement(&anchor, data, size, &pos, &level, first ? TRUE : FALSE, FALSE) !=
            TT_SUCCESS) {
            if (pos != before)
                std::abort();  // a refused record leaves the position on it
            return false;
        }
        if (pos <= before)
            std::abort();
        first = false;
    }
    return true;
}

CciElement* newFolder(cni::MessageScope& scope) {
    int rc = 0;
    CciElement* root = cniRootElement(&rc, scope.newMessage());
    CciElement* folder = cniCreateElementAsLastChild(&rc, root);
    cniSetElementName(&rc, folder, kFolder);
    return folder;
}

// A text-content (CCI_ELEMENT_TYPE_VALUE) element keeps a name only when it is
// rebuilt as a sibling; as a first child it comes back unnamed. Such names are
// not part of what a round trip must keep, so they are left out here.
void forgetValueElementNames(cni::Element& element) {
    if (element.elementType == CCI_ELEMENT_TYPE_VALUE)
        element.name.clear();
    for (cni::Element& c : element.children) forgetValueElementNames(c);
}

std::string dumpChildren(CciElement* element) {
    cni::Element tree = cni::snapshot(element);
    forgetValueElementNames(tree);
    std::string out;
    for (const cni::Element& c : tree.children) out += c.dump();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    cni::MessageScope scope;
    int rc = 0;
    CciElement* source = nullptr;
    if (data[0] & 1) {
        // An exact copy, so that AddressSanitizer sees a read past the end.
        std::vector<unsigned char> bytes(data + 1, data + size);
        source = newFolder(scope);
        if (!inflateAll(source, bytes.data(), static_cast<unsigned int>(bytes.size())))
            return 0;
    } else {
        std::vector<uint8_t> bits = cni::Descriptor{}.encode();
        bits.insert(bits.end(), data + 1, data + size);
        CciMessage* m = cniCreateMessageFromBitstream(&rc, scope.context(), bits.data(),
                                                      static_cast<int>(bits.size()), kXml);
        if (!m)
            return 0;
        source = cniRootElement(&rc, m);
    }

    unsigned char* buffer = nullptr;
    unsigned int length = 0;
    if (serialiseSyntaxElements(source, FALSE, FALSE, &buffer, &length) != TT_SUCCESS)
        return 0;  // e.g. an element type the format does not carry
    std::vector<unsigned char> written(buffer, buffer + length);
    std::free(buffer);
    CciElement* copy = newFolder(scope);
    if (!inflateAll(copy, written.data(), static_cast<unsigned int>(written.size())))
        std::abort();  // what the writer wrote, the reader must read
    if (dumpChildren(copy) != dumpChildren(source))
        std::abort();

    if (serialiseSyntaxElements(source, TRUE, TRUE, &buffer, &length) == TT_SUCCESS) {
        char* xml = nullptr;
        unsigned int xmlLength = 0;
        buildXMLFromSerialisedTree(buffer, length, &xml, &xmlLength);
        std::free(xml);
        std::free(buffer);
    }
    return 0;
}
