// Test fixture of the utilities module: a small node class of our own, run in
// the flow engine, so that the functions under test see real broker messages
// inside a real evaluation, and helpers to build element trees.
#ifndef DOCKEL_TESTS_UTILITIES_FIXTURE_H
#define DOCKEL_TESTS_UTILITIES_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "broker/cni.h"
#include "broker/engine.h"

struct nodeContext_t;

namespace utiltest {

// A zero-terminated CciChar copy of UTF-8 text.
class Wide {
  public:
    Wide(const char* text);  // NOLINT: converting on purpose
    Wide(const std::string& text) : Wide(text.c_str()) {}
    operator const CciChar*() const { return units_.data(); }
    const CciChar* c_str() const { return units_.data(); }
    int length() const { return static_cast<int>(units_.size()) - 1; }

  private:
    std::vector<CciChar> units_;
};

// UTF-8 of a CciChar text.
std::string narrow(const CciChar* text);

// What evaluate hands the test body.
struct Evaluation {
    nodeContext_t* context;
    CciMessage* destinationList;
    CciMessage* exceptionList;
    CciMessage* message;
};
using Body = std::function<void(const Evaluation&)>;

// One engine with one node of the class "UtilitiesTestNode" (input "in";
// outputs "out", "failure", "noMatch"), whose evaluate runs the current body,
// and a node of the class "UtilitiesThrowNode" that raises a broker exception
// for every message it gets.
class TestFlow {
  public:
    TestFlow();
    // Runs body on a message that holds only its root.
    void runOnEmpty(const Body& body);
    // Runs body on a message parsed from input (MQMD and body).
    void run(const cni::InputMessage& input, const Body& body);

    cni::FlowEngine engine;
    cni::Node node;
    cni::Node thrower;
};

// Tree building, each failing the current test on a broker error.
CciElement* root(CciMessage* message);
CciElement* addChild(CciElement* parent, const char* name, int elementType);
CciElement* addChar(CciElement* parent, const char* name, const char* value,
                    int elementType = CCI_ELEMENT_TYPE_NAME_VALUE);
CciElement* addParserChild(CciElement* parent, const char* parser);
std::string nameOf(CciElement* element);
int typeOf(CciElement* element);
std::string charValueOf(CciElement* element);
CciElement* firstChild(CciElement* element);
CciElement* nextSibling(CciElement* element);
// Names of the children of element, in order.
std::vector<std::string> childNames(CciElement* element);

}  // namespace utiltest

#endif  // DOCKEL_TESTS_UTILITIES_FIXTURE_H
