/*
 * Element paths: dotted paths resolved to elements, with creation of what is
 * missing; the fixed look-ups of the descriptor fields; the two element
 * factories; removal of the message body. No state, no locks.
 */
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/constants.h"
#include "utilities/utilities.h"

using utilities_internal::U;

namespace {

// Turns dotted paths and field codes into elements of a broker message tree.
// locateElementInMessage picks the tree from the first word and hands the rest to
// locateElementInTree, which resolves one component per call and calls itself for the remainder;
// missing elements go through createPathElement when the caller asks for creation.
// getMessageElement serves the fixed look-ups, and deleteMessageBody uses it to find the MQMD.
// Creating XML or BLOB directly under the top first removes the message body, so creation by path
// can discard content. Null stands for both not found and failed.
constexpr int kSearchByNameAndType = CCI_COMPARE_MODE_NAME_AND_TYPE; /* compare mode 4 */
// Must equal the length of U_ROOT_VAL without its terminator: it bounds the prefix comparison and
// also tells the bare word from a longer path.
constexpr int kRootWordLength = 4;                                   /* "Root" */
constexpr int kEnvironmentWordLength = 11;                           /* "Environment" */
// 512 bytes are 256 units of two bytes, terminator included.
constexpr int kNameBufferBytes = 512;

/* The broker element type of a program element type; 0 for any other value. */
int brokerElementType(int programElementType) {
    switch (programElementType) {
        case ELEMENT_TYPE_NAME:
            return CCI_ELEMENT_TYPE_NAME;
        case ELEMENT_TYPE_VALUE:
            return CCI_ELEMENT_TYPE_VALUE;
        case ELEMENT_TYPE_NAME_VALUE:
            return CCI_ELEMENT_TYPE_NAME_VALUE;
        default:
            return CCI_ELEMENT_TYPE_UNKNOWN;
    }
}

// Looks at direct children only and drops the return code, so a failed search looks to the caller
// like a missing child.
CciElement* searchChild(CciElement* parentP, int elementType, const CciChar* name) {
    int rc = CCI_SUCCESS;
    return cniSearchFirstChild(&rc, parentP, kSearchByNameAndType, elementType, name);
}

// The old body must go before the new one is created: the new element becomes the last child, and
// deleteMessageBody detaches everything behind the MQMD, so in the other order it would remove the
// new body too. isXML only selects the trace text.
CciElement* createParserOwnedBody(CciMessage* message, CciElement* parentP,
                                  const CciChar* parserName, bool isXML) {
    deleteMessageBody(message); /* a missing MQMD leaves the old body where it is */
    int rc = CCI_SUCCESS;
    CciElement* bodyP = cniCreateElementAsLastChildUsingParser(&rc, parentP, parserName);
    if (rc != CCI_SUCCESS || bodyP == nullptr) {
        if (isXML) {
            TRACE_ERR(
                "Failed to create new message XML body "
                "(cniCreateElementAsLastChildUsingParser rc=%d)",
                rc);
        } else {
            TRACE_ERR(
                "Failed to create new message BLOB body "
                "(cniCreateElementAsLastChildUsingParser rc=%d)",
                rc);
        }
        return nullptr;
    }
    return bodyP;
}

/* Creates the missing element of one path level. */
CciElement* createPathElement(CciMessage* message, CciElement* currentElement,
                              const CciChar* component, bool lastComponent, const int* elementTypeP,
                              bool_t firstElementUnderRoot) {
    // An explicit type applies to each level that has to be created. Without one, only the last
    // component gets a type with a value: for a missing A.B, A becomes a name element and B a
    // name-value element.
    int elementType = elementTypeP != nullptr ? brokerElementType(*elementTypeP)
                      : lastComponent         ? CCI_ELEMENT_TYPE_NAME_VALUE
                                              : CCI_ELEMENT_TYPE_NAME;
    // XML and BLOB are special only as the first component below the top; deeper down they are
    // ordinary names. The parser makes the element, so elementType is not used in these two cases.
    if (firstElementUnderRoot && UCcmp(component, U.U_XML_VAL) == 0) {
        return createParserOwnedBody(message, currentElement, U.U_XML_VAL, true);
    }
    if (firstElementUnderRoot && UCcmp(component, U.U_BLOB_VAL) == 0) {
        // The BLOB body is requested under the parser name "none", not under the component's own
        // name.
        return createParserOwnedBody(message, currentElement, U.U_NONE_VAL, false);
    }
    return createChildElement(currentElement, component, elementType);
}

}  // namespace

// For "Root.MQMD.MsgId" the first four units match, the length 15 exceeds 4, and the text after
// the separator at index 4, "MQMD.MsgId", goes to locateElementInTree with the message root as its
// start.
CciElement* locateElementInMessage(CciMessage* message, const CciChar* elementName,
                                   bool_t createElement, const int* elementTypeP,
                                   bool_t* elementCreatedP) {
    TRACE_ENTRY("elementName='%S' createElement=%d", elementName, createElement);
    // Cleared first so that the early returns report that nothing was created.
    if (elementCreatedP != nullptr)
        *elementCreatedP = FALSE;
    int rc = CCI_SUCCESS;
    CciElement* topP = nullptr;
    int wordLength = 0;
    // UCncmp returns -1 for a null elementName, so a null path fails both tests and ends in the
    // last branch.
    if (UCncmp(elementName, U.U_ROOT_VAL, kRootWordLength) == 0) {
        topP = cniRootElement(&rc, message);
        if (rc != CCI_SUCCESS || topP == nullptr) {
            TRACE_ERR("cniRootElement for message FAILED");
            return TRACE_RETURN_TYPE(1, "CciElement *", static_cast<CciElement*>(nullptr));
        }
        wordLength = kRootWordLength;
    } else if (UCncmp(elementName, U.U_ENVIRONMENT_VAL, kEnvironmentWordLength) == 0) {
        // The environment is a message of its own with its own root, so its tree is reached in two
        // steps.
        CciMessage* environmentP = cniGetEnvironmentMessage(&rc, message);
        if (rc != CCI_SUCCESS || environmentP == nullptr) {
            TRACE_ERR("cniGetEnvironmentMessage for message FAILED");
            return TRACE_RETURN_TYPE(2, "CciElement *", static_cast<CciElement*>(nullptr));
        }
        topP = cniRootElement(&rc, environmentP);
        if (rc != CCI_SUCCESS || topP == nullptr) {
            TRACE_ERR("cniRootElement for message FAILED");
            return TRACE_RETURN_TYPE(3, "CciElement *", static_cast<CciElement*>(nullptr));
        }
        wordLength = kEnvironmentWordLength;
    } else {
        TRACE_MID("Path names neither the message nor the environment tree");
        return TRACE_RETURN_TYPE(4, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    // The bare word addresses the top element itself; nothing is searched or created.
    if (UClen(elementName) <= wordLength) {
        return TRACE_RETURN_TYPE(5, "CciElement *", topP);
    }
    /* Everything after the first separator is the path below the top element;
     * a first component such as "RootX" without a separator addresses nothing. */
    const CciChar* separatorP = UCchr(elementName, U.separator);
    if (separatorP == nullptr) {
        TRACE_MID("Path has no element below the tree");
        return TRACE_RETURN_TYPE(6, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    // TRUE marks the next component as the first below the top, which lets createPathElement treat
    // XML and BLOB as bodies.
    CciElement* elementP = locateElementInTree(message, topP, separatorP + 1, createElement,
                                               elementTypeP, TRUE, elementCreatedP);
    return TRACE_RETURN_TYPE(7, "CciElement *", elementP);
}

// Each call resolves the first component and recurses with the element found or created as the new
// parent. Every level has its own component buffer on the stack, so stack use grows with the depth
// of the path.
CciElement* locateElementInTree(CciMessage* message, CciElement* currentElement,
                                const CciChar* elementNameAndPath, bool_t createElement,
                                const int* elementTypeP, bool_t firstElementUnderRoot,
                                bool_t* elementCreatedP) {
    TRACE_ENTRY("elementNameAndPath='%S' createElement=%d firstElementUnderRoot=%d",
                elementNameAndPath, createElement, firstElementUnderRoot);
    if (elementCreatedP != nullptr)
        *elementCreatedP = FALSE;
    // UClen gives 0 for null, so it may run before the null test. The upper limit keeps UCcpy
    // inside component: a path of exactly MAX_ELEMENT_PATH_LENGTH units fills it, with the
    // terminator in the last place.
    int pathLength = UClen(elementNameAndPath);
    if (elementNameAndPath == nullptr || pathLength > MAX_ELEMENT_PATH_LENGTH) {
        TRACE_ERR("Element path missing or longer than %d characters", MAX_ELEMENT_PATH_LENGTH);
        return TRACE_RETURN_TYPE(8, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    CciChar component[MAX_ELEMENT_PATH_LENGTH + 1];
    UCcpy(component, elementNameAndPath);
    const CciChar* restP = nullptr;
    // The cut is made in the copy, while restP points into the caller's path: for "MQMD.MsgId" the
    // separator is at index 4, component becomes "MQMD" and restP is the path plus 5, "MsgId".
    if (CciChar* separatorP = UCchr(component, U.separator)) {
        *separatorP = 0;
        restP = elementNameAndPath + (separatorP - component) + 1;
    }
    // Covers an empty path and doubled separators: "A..B" fails at the second level, where the
    // remaining text is ".B".
    if (component[0] == 0) {
        TRACE_ERR("Element path has an empty component");
        return TRACE_RETURN_TYPE(9, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    CciElement* elementP = searchChild(currentElement, CCI_ELEMENT_TYPE_NAME, component);
    if (elementP == nullptr) {
        if (!createElement) {
            TRACE_MID("Requested element not found in message, returning NULL");
            return TRACE_RETURN_TYPE(10, "CciElement *", static_cast<CciElement*>(nullptr));
        }
        TRACE_MID("Requested element not found in message, creating element");
        if (elementCreatedP != nullptr)
            *elementCreatedP = TRUE;
        // A null restP means that this is the last component, which decides the default type.
        elementP = createPathElement(message, currentElement, component, restP == nullptr,
                                     elementTypeP, firstElementUnderRoot);
        if (elementP == nullptr) {
            return TRACE_RETURN_TYPE(11, "CciElement *", static_cast<CciElement*>(nullptr));
        }
    }
    if (restP == nullptr)
        return TRACE_RETURN_TYPE(12, "CciElement *", elementP);
    // The call clears *elementCreatedP again, so the flag ends up describing the deepest level
    // reached. An ordinary element created here has no children yet, so the next component is
    // missing too and sets the flag anew.
    elementP = locateElementInTree(message, elementP, restP, createElement, elementTypeP, FALSE,
                                   elementCreatedP);
    return TRACE_RETURN_TYPE(13, "CciElement *", elementP);
}

namespace {

/* The "Destination", "MQDestinationList", "DestinationData" look-ups. */
CciElement* getDestinationElement(CciElement* rootP, int matchType) {
    CciElement* destinationP = searchChild(rootP, CCI_ELEMENT_TYPE_NAME, U.U_DESTINATION_VAL);
    if (destinationP == nullptr) {
        TRACE_MID("Destination not found in message");
        return nullptr;
    }
    // matchType only decides how far the descent goes; each level is searched inside the one found
    // before it.
    if (matchType == DESTINATION)
        return destinationP;
    CciElement* listP =
        searchChild(destinationP, CCI_ELEMENT_TYPE_NAME, U.U_MQ_DESTINATION_LIST_VAL);
    if (listP == nullptr) {
        TRACE_MID("MQDestinationList not found in message");
        return nullptr;
    }
    if (matchType == MQ_DESTINATION_LIST)
        return listP;
    CciElement* dataP = searchChild(listP, CCI_ELEMENT_TYPE_NAME, U.U_DESTINATION_DATA_VAL);
    if (dataP == nullptr) {
        TRACE_MID("DestinationData not found in message");
        return nullptr;
    }
    int rc = CCI_SUCCESS;
    int count = 1;
    // This loop only feeds the trace and does not run when trace is off. With three
    // DestinationData elements it reports 2 and 3; the result stays the first one.
    for (CciElement* nextP = dataP; TRACE_IS_NOT_OFF() && nextP != nullptr; ++count) {
        nextP = cniSearchNextSibling(&rc, nextP, kSearchByNameAndType, CCI_ELEMENT_TYPE_NAME,
                                     U.U_DESTINATION_DATA_VAL);
        if (nextP != nullptr)
            TRACE_MID("Further DestinationData element %d found", count + 1);
    }
    return dataP;
}

// Takes the root's last child as the body and rejects it only when it has no name.
CciElement* getBodyElement(CciElement* rootP) {
    int rc = CCI_SUCCESS;
    CciElement* lastP = cniLastChild(&rc, rootP);
    if (lastP == nullptr) {
        TRACE_ERR("Failed to address last child (cniLastChild rc=%d)", rc);
        return nullptr;
    }
    CciChar name[kNameBufferBytes / sizeof(CciChar)];
    // The size returned counts the terminator, so 1 means an empty name.
    int nameSize = cniElementName(&rc, lastP, name, static_cast<int>(sizeof name / sizeof name[0]));
    /* A name too long for the buffer still is a name. */
    if (nameSize <= 1) {
        TRACE_MID("Element has no name");
        return nullptr;
    }
    return lastP;
}

// The MQMD is searched as a name element and its fields as name-value elements, since searchChild
// matches name and type together. fieldText serves the trace alone.
CciElement* getDescriptorField(CciElement* rootP, int matchType) {
    CciElement* mqmdP = searchChild(rootP, CCI_ELEMENT_TYPE_NAME, U.U_MQMD_VAL);
    if (mqmdP == nullptr) {
        TRACE_MID("MQMD not found in message");
        return nullptr;
    }
    if (matchType == MQMD)
        return mqmdP;
    const CciChar* fieldName = U.U_NULL_STRING_VAL;
    const char* fieldText = "";
    switch (matchType) {
        case MESSAGE_ID:
            fieldName = U.U_MSG_ID_VAL;
            fieldText = "Message Id";
            break;
        case CORREL_ID:
            fieldName = U.U_CORREL_ID_VAL;
            fieldText = "Correl Id";
            break;
        case PUT_APPL_NAME:
            fieldName = U.U_PUT_APPL_NAME_VAL;
            fieldText = "PutApplName";
            break;
        case REPLY_TO_QUEUE:
            fieldName = U.U_REPLY_TO_Q_VAL;
            fieldText = "ReplyToQ";
            break;
        case REPLY_TO_QUEUE_MANAGER:
            fieldName = U.U_REPLY_TO_Q_MGR_VAL;
            fieldText = "ReplyToQMgr";
            break;
        default:
            break;
    }
    CciElement* fieldP = searchChild(mqmdP, CCI_ELEMENT_TYPE_NAME_VALUE, fieldName);
    if (fieldP == nullptr)
        TRACE_MID("%s not found in MQMD", fieldText);
    return fieldP;
}

}  // namespace

// A code that is neither a destination code nor BODY goes to getDescriptorField, MQMD itself
// included. A missing root gives null without a search.
CciElement* getMessageElement(CciMessage* message, int matchType) {
    TRACE_ENTRY("matchType=%d", matchType);
    int rc = CCI_SUCCESS;
    CciElement* rootP = cniRootElement(&rc, message);
    CciElement* elementP = nullptr;
    if (rootP != nullptr) {
        switch (matchType) {
            case DESTINATION:
            case MQ_DESTINATION_LIST:
            case DESTINATION_DATA:
                elementP = getDestinationElement(rootP, matchType);
                break;
            case BODY:
                elementP = getBodyElement(rootP);
                break;
            default:
                elementP = getDescriptorField(rootP, matchType);
                break;
        }
    }
    return TRACE_RETURN_TYPE(14, "CciElement *", elementP);
}

// Appends an element, then names and types it. elementType is a broker type already;
// createPathElement maps the program's own types with brokerElementType before it calls this.
CciElement* createChildElement(CciElement* parentElementP, const CciChar* elementName,
                               int elementType) {
    TRACE_ENTRY("elementName='%S' elementType=%x", elementName, elementType);
    int rc = CCI_SUCCESS;
    CciElement* elementP = cniCreateElementAsLastChild(&rc, parentElementP);
    if (rc != CCI_SUCCESS || elementP == nullptr) {
        TRACE_ERR("Failed to create child element (cniCreateElementAsLastChild rc=%d)", rc);
        return TRACE_RETURN_TYPE(15, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    // A pure value element carries no name, so one passed for it is not set.
    if (elementType != CCI_ELEMENT_TYPE_VALUE && elementName != nullptr) {
        cniSetElementName(&rc, elementP, elementName);
        if (rc != CCI_SUCCESS) {
            TRACE_ERR("Failed to set child element name (cniSetElementName rc=%d)", rc);
            return TRACE_RETURN_TYPE(16, "CciElement *", static_cast<CciElement*>(nullptr));
        }
    }
    cniSetElementType(&rc, elementP, elementType);
    if (rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to set child element type (cniSetElementType rc=%d)", rc);
        return TRACE_RETURN_TYPE(17, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    return TRACE_RETURN_TYPE(18, "CciElement *", elementP);
}

// Inserts the new element directly after parentElementP, at the same level. Unlike
// createChildElement, it sets a given name whatever the type is.
CciElement* createSiblingElement(CciElement* parentElementP, const CciChar* elementName,
                                 int elementType) {
    TRACE_ENTRY("elementName='%S' elementType=%x", elementName, elementType);
    int rc = CCI_SUCCESS;
    CciElement* elementP = cniCreateElementAfter(&rc, parentElementP);
    if (rc != CCI_SUCCESS || elementP == nullptr) {
        TRACE_ERR("Failed to create sibling element (cniCreateElementAfter rc=%d)", rc);
        return TRACE_RETURN_TYPE(19, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    if (elementName != nullptr) {
        cniSetElementName(&rc, elementP, elementName);
        if (rc != CCI_SUCCESS) {
            TRACE_ERR("Failed to set child element name (cniSetElementName rc=%d)", rc);
            return TRACE_RETURN_TYPE(20, "CciElement *", static_cast<CciElement*>(nullptr));
        }
    }
    cniSetElementType(&rc, elementP, elementType);
    if (rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to set child element type (cniSetElementType rc=%d)", rc);
        return TRACE_RETURN_TYPE(21, "CciElement *", static_cast<CciElement*>(nullptr));
    }
    return TRACE_RETURN_TYPE(22, "CciElement *", elementP);
}

// Treats everything behind the MQMD as the body, so further headers that follow it go too. With
// nothing behind it the loop does not run and the result is TT_SUCCESS.
int deleteMessageBody(CciMessage* message) {
    TRACE_ENTRY_VOID();
    CciElement* mqmdP = getMessageElement(message, MQMD);
    if (mqmdP == nullptr) {
        TRACE_ERR("Failed to address MQMD element");
        return TRACE_RETURN_INT(23, TT_FAILED_TO_GET_MESSAGE_MQMD);
    }
    int rc = CCI_SUCCESS;
    // The MQMD's next sibling is asked for again each time: once one is detached, the one after it
    // moves into its place. Stepping on from a detached element would lose the rest of the chain.
    while (CciElement* siblingP = cniNextSibling(&rc, mqmdP)) {
        cniDetach(&rc, siblingP);
        if (rc != CCI_SUCCESS) {
            TRACE_ERR("Failed to detach sibling element (cniDetach rc=%d)", rc);
            return TRACE_RETURN_INT(24, TT_FAILED_TO_DELETE_MESSAGE_BODY);
        }
    }
    return TRACE_RETURN_INT(25, TT_SUCCESS);
}

namespace {

// Starts with currentElementP itself and follows its later siblings; children are not visited. A
// null start or a null name gives null.
CciElement* findSiblingNamed(CciElement* currentElementP, const CciChar* elementName) {
    if (elementName == nullptr)
        return nullptr;
    int rc = CCI_SUCCESS;
    CciChar name[kNameBufferBytes / sizeof(CciChar)];
    const int capacity = static_cast<int>(sizeof name / sizeof name[0]);
    for (CciElement* elementP = currentElementP; elementP != nullptr;
         elementP = cniNextSibling(&rc, elementP)) {
        /* A name that does not fit the buffer is longer than any name that does,
         * so it can only equal an equally long elementName: compare it in full. */
        int size = cniElementName(&rc, elementP, name, capacity);
        // For an elementName of 300 units, an equally long name reports size 301 against a
        // capacity of 256, and only then is memory taken. Longer names of another size cannot
        // match and skip the allocation.
        if (rc == CCI_BUFFER_TOO_SMALL && size == UClen(elementName) + 1) {
            CciChar* longName = static_cast<CciChar*>(malloc(size * sizeof(CciChar)));
            // Without memory this element counts as no match, and the walk goes on to the next
            // sibling.
            if (longName == nullptr)
                continue;
            cniElementName(&rc, elementP, longName, size);
            // The result is stored because longName has to be freed before the function can
            // return.
            bool equal = rc == CCI_SUCCESS && UCcmp(longName, elementName) == 0;
            free(longName);
            if (equal)
                return elementP;
        } else if (rc == CCI_SUCCESS && UCcmp(name, elementName) == 0) {
            return elementP;
        }
    }
    return nullptr;
}

}  // namespace

// To search the children of an element, pass its first child: the search begins at currentElementP
// and compares that element too.
CciElement* findChild(CciElement* currentElementP, const CciChar* elementName) {
    TRACE_ENTRY("elementName='%S'", elementName);
    return TRACE_RETURN_TYPE(26, "CciElement *", findSiblingNamed(currentElementP, elementName));
}

// Makes the same walk as findChild: one level of siblings, without descending into the elements
// below them.
CciElement* findElementInTree(CciElement* currentElementP, const CciChar* elementName) {
    TRACE_ENTRY("elementName='%S'", elementName);
    return TRACE_RETURN_TYPE(27, "CciElement *", findSiblingNamed(currentElementP, elementName));
}
