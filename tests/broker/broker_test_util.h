// Helpers shared by the broker interface tests.
#ifndef DOCKEL_TESTS_BROKER_TEST_UTIL_H
#define DOCKEL_TESTS_BROKER_TEST_UTIL_H

#include <string>
#include <string_view>
#include <vector>

#include "broker/cni.h"

namespace brokertest {

// A terminated CciChar copy of ASCII or UTF-8-free text.
inline std::vector<CciChar> W(std::string_view s) {
    std::vector<CciChar> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

inline std::string narrow(const CciChar* s) {
    std::string out;
    while (s && *s) out.push_back(static_cast<char>(*s++));
    return out;
}

// Creates a named element of a type as the last child of parent.
inline CciElement* add(CciElement* parent, std::string_view name,
                       int type = CCI_ELEMENT_TYPE_NAME) {
    int rc = 0;
    CciElement* e = cniCreateElementAsLastChild(&rc, parent);
    cniSetElementName(&rc, e, W(name).data());
    cniSetElementType(&rc, e, type);
    return e;
}

inline std::string nameOf(CciElement* e) {
    int rc = 0;
    CciChar buffer[256];
    cniElementName(&rc, e, buffer, 256);
    return rc == CCI_SUCCESS ? narrow(buffer) : "<rc " + std::to_string(rc) + ">";
}

// The names of e's children, in order.
inline std::vector<std::string> childNames(CciElement* e) {
    std::vector<std::string> names;
    int rc = 0;
    for (CciElement* c = cniFirstChild(&rc, e); c; c = cniNextSibling(&rc, c))
        names.push_back(nameOf(c));
    return names;
}

}  // namespace brokertest

#endif  // DOCKEL_TESTS_BROKER_TEST_UTIL_H
