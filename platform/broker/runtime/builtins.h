// The broker's own node classes, defined in the factory "DockelBrokerNodes"
// through the same node interface as any plug-in:
//
//  QueueInputNode   the start of a flow. Its threads (started by the execution
//                   group, see group.h) get messages from queueName under
//                   syncpoint and hand them to the node, which passes them to
//                   "out". Attributes: queueName, backoutQueue (both required),
//                   messageDomain "XML" (default) or "BLOB", backoutThreshold
//                   (default "3": a message backed out that many times goes to
//                   the backout queue instead of the flow).
//  QueueOutputNode  puts the message to queueName, or, when that is empty, to
//                   the message's reply-to queue, in the unit of work of the
//                   input thread; then passes it to "out". messageId "new"
//                   (default: the queue manager assigns one) or "keep".
//  SetFieldsNode    passes on a copy of the message with fields assigned. Each
//                   attribute whose name is a path ("Root.MQMD.CorrelId") is an
//                   assignment; its value is another path ("Root.MQMD.MsgId")
//                   or a literal in single quotes ("'BACKEND.REPLY.Q'").
//  TraceNode        writes the message tree to the broker log, passes it on.
//  ThrowNode        raises a user exception (messageNumber, text); for tests.
//
// Exceptions raised here use the message source "DockelBroker", numbers
// 2001-2010 (see kMsg*).
#ifndef DOCKEL_BROKER_RUNTIME_BUILTINS_H
#define DOCKEL_BROKER_RUNTIME_BUILTINS_H

#include <map>
#include <string>
#include <vector>

#include "broker/bitstream.h"
#include "broker/cni.h"
#include "messaging/mqi.h"

namespace broker {

enum RuntimeMessage : int {
    kMsgThrowNode = 2001,
    kMsgPutFailed = 2002,
    kMsgNoReplyToQueue = 2003,
    kMsgSetFieldFailed = 2004,
    kMsgNoUnitOfWork = 2005,
    kMsgBadAttribute = 2006,
    kMsgWriteFailed = 2007,
};

// The unit of work of one input thread: its connection and the queues it has
// opened for output. Output nodes find it through currentUnitOfWork().
// Belongs to its thread.
class UnitOfWork {
  public:
    explicit UnitOfWork(MQHCONN connection) : connection_(connection) {}
    ~UnitOfWork();
    UnitOfWork(const UnitOfWork&) = delete;
    UnitOfWork& operator=(const UnitOfWork&) = delete;

    MQHCONN connection() const { return connection_; }
    // Puts under syncpoint; returns the reason code (MQRC_NONE on success).
    MQLONG put(const std::string& queue, MQMD* md, MQLONG putOptions, const void* data,
               std::size_t length);

  private:
    MQHCONN connection_;
    std::map<std::string, MQHOBJ> outputs_;
};

UnitOfWork* currentUnitOfWork();
void setCurrentUnitOfWork(UnitOfWork* unit);

// Settings of a QueueInputNode, read by the input threads.
struct InputSettings {
    std::string queueName;
    std::string backoutQueue;
    std::string bodyParser = "XML";  // "XML" or "none"
    int backoutThreshold = 3;
};

// Defines the broker's node classes (once per process). Returns an error text,
// empty on success.
std::string registerBuiltinClasses();

// For a context of one of the classes above: the node's name for messages,
// set after creation.
void setBuiltinNodeName(CciContext* context, const std::string& name);
// Checks a built-in node after its attributes are set: required attributes
// present, queues openable on connection. Returns an error text, or empty.
// Contexts of other classes: empty.
std::string checkBuiltinNode(CciContext* context, const std::string& className, MQHCONN connection);
// The settings of a QueueInputNode's context.
InputSettings inputSettings(CciContext* context);

// Conversions between the messaging descriptor and the broker's descriptor.
cni::Descriptor descriptorFromMq(const MQMD& md);
MQMD mqFromDescriptor(const cni::Descriptor& d);
// A blank- or zero-padded fixed field as text without the padding.
std::string fieldText(const char* field, std::size_t width);
// Writes a name into a fixed field, blank padded; false (field untouched)
// when it is longer than the field.
bool setField(char* field, std::size_t width, const std::string& text);
// Bytes in hexadecimal (for log lines).
std::string hex(const unsigned char* bytes, std::size_t length);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_BUILTINS_H
