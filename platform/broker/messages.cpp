// Messages and message contexts, and the bit stream: the descriptor record,
// the BLOB body, and the dispatch to the XML body parser and writer.

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "broker/bitstream.h"
#include "broker/internal.h"

using namespace cni::detail;

// ------------------------------------------------------ descriptor record

namespace cni {

// Converts messages between a flat byte stream and an element tree, and offers C entry points that
// create, read, write and delete them. One field table drives both the Descriptor struct's encode
// and decode and the tree conversion, so byte layout lives in a single place. A stream is parsed
// as a descriptor record followed by one body, and writing walks the root's children to rebuild
// those bytes. Messages belong to their context's list, and each caches its last stream together
// with a changed flag. Callers run cniWriteBuffer first, because the size and pointer functions
// only report that cache.
const std::vector<DescriptorField>& descriptorFields() {
    using K = FieldKind;
    // Each row gives name, kind, byte offset, width and the first record version that has the
    // field. The rows run without gaps after the four-byte tag: ApplOriginData at 320 with width 4
    // ends at 324, where GroupId begins. A version 1 record therefore stops at 324 and version 2
    // adds five fields up to 364. Changing a width means moving every later offset too.
    static const std::vector<DescriptorField> fields = {
        {"Version", K::Integer, 4, 4, 1},
        {"Report", K::Integer, 8, 4, 1},
        {"MsgType", K::Integer, 12, 4, 1},
        {"Expiry", K::Integer, 16, 4, 1},
        {"Feedback", K::Integer, 20, 4, 1},
        {"Encoding", K::Integer, 24, 4, 1},
        {"CodedCharSetId", K::Integer, 28, 4, 1},
        {"Format", K::Char, 32, 8, 1},
        {"Priority", K::Integer, 40, 4, 1},
        {"Persistence", K::Integer, 44, 4, 1},
        {"MsgId", K::Bytes, 48, 24, 1},
        {"CorrelId", K::Bytes, 72, 24, 1},
        {"BackoutCount", K::Integer, 96, 4, 1},
        {"ReplyToQ", K::Char, 100, 48, 1},
        {"ReplyToQMgr", K::Char, 148, 48, 1},
        {"UserIdentifier", K::Char, 196, 12, 1},
        {"AccountingToken", K::Bytes, 208, 32, 1},
        {"ApplIdentityData", K::Char, 240, 32, 1},
        {"PutApplType", K::Integer, 272, 4, 1},
        {"PutApplName", K::Char, 276, 28, 1},
        {"PutDate", K::Char, 304, 8, 1},
        {"PutTime", K::Char, 312, 8, 1},
        {"ApplOriginData", K::Char, 320, 4, 1},
        {"GroupId", K::Bytes, 324, 24, 2},
        {"MsgSeqNumber", K::Integer, 348, 4, 2},
        {"Offset", K::Integer, 352, 4, 2},
        {"MsgFlags", K::Integer, 356, 4, 2},
        {"OriginalLength", K::Integer, 360, 4, 2},
    };
    return fields;
}

// Matches the name exactly, case included, by a linear search. Descriptor::decode dereferences the
// result without a test, so the names used there must be spelled as in the table.
const DescriptorField* findDescriptorField(std::string_view name) {
    for (const auto& f : descriptorFields())
        if (name == f.name)
            return &f;
    return nullptr;
}

namespace {

// Four bytes with blank padding and no terminator, which is why it is compared and copied by
// length.
constexpr char kStrucId[4] = {'M', 'D', ' ', ' '};

// Any version but 1 gets the larger size, so callers check for 1 or 2 beforehand.
std::size_t recordSize(int version) {
    return version == 1 ? kDescriptorSizeV1 : kDescriptorSizeV2;
}

// Writes one field of the record; throws std::invalid_argument when too long.
class RecordWriter {
  public:
    // The buffer has its final size from the start and begins as zeros, so integers and byte
    // fields that are not written read as zero.
    explicit RecordWriter(int version) : version_(version), rec_(recordSize(version), 0) {
        std::memcpy(rec_.data(), kStrucId, 4);
        // Character fields are blank padded; identifiers stay zero.
        for (const auto& f : descriptorFields())
            if (f.kind == FieldKind::Char && f.version <= version_)
                std::memset(rec_.data() + f.offset, ' ', f.width);
    }
    // Copies the value in the machine's own byte order, as readInt expects. A name that field()
    // rejects is skipped quietly.
    void integer(const char* name, int32_t v) {
        const DescriptorField* f = field(name);
        if (f)
            std::memcpy(rec_.data() + f->offset, &v, 4);
    }
    void text(const char* name, std::string_view v) {
        const DescriptorField* f = field(name);
        if (!f)
            return;
        // The limit is in bytes and a value that fills the field exactly is accepted, since the
        // record stores no terminator.
        if (v.size() > f->width)
            throw std::invalid_argument(std::string(name) + " is too long");
        // Only the value's own bytes are overwritten, so the blanks set by the constructor remain
        // as padding: a three-byte Format keeps five blanks behind it.
        std::memcpy(rec_.data() + f->offset, v.data(), v.size());
    }
    void bytes(const char* name, const std::vector<uint8_t>& v) {
        const DescriptorField* f = field(name);
        if (!f)
            return;
        if (v.size() > f->width)
            throw std::invalid_argument(std::string(name) + " is too long");
        // An empty vector may have a null data pointer, which must not reach memcpy.
        if (!v.empty())
            std::memcpy(rec_.data() + f->offset, v.data(), v.size());
    }
    // Moves the buffer out, so the writer must not be used afterwards.
    std::vector<uint8_t> take() { return std::move(rec_); }

  private:
    // Filters by version as well as name. This lets encode() write every field unconditionally: in
    // a version 1 record GroupId yields null here and is dropped, where writing it would run past
    // the end of the buffer.
    const DescriptorField* field(const char* name) const {
        const DescriptorField* f = findDescriptorField(name);
        return (f && f->version <= version_) ? f : nullptr;
    }
    int version_;
    std::vector<uint8_t> rec_;
};

// Reads a character field: up to the first zero byte, without trailing blanks.
std::string readText(const uint8_t* p, std::size_t width) {
    // Two passes: the first stops at a zero byte or the full width, the second backs up over
    // blanks. For "AB  " followed by a zero, n reaches 4 and then falls to 2, giving "AB". Leading
    // and inner blanks are kept, and a field of blanks becomes an empty string.
    std::size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    while (n > 0 && p[n - 1] == ' ') --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Goes through memcpy because a field's address inside a byte stream need not be aligned for an
// int32_t.
int32_t readInt(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Version of the record at data, or 0 when it is not a complete descriptor.
int recordVersion(const uint8_t* data, std::size_t length) {
    // Eight bytes cover the tag and the version number, so both can be read before the full size
    // is known.
    if (!data || length < 8 || std::memcmp(data, kStrucId, 4) != 0)
        return 0;
    int32_t version = readInt(data + 4);
    if (version != 1 && version != 2)
        return 0;
    // Extra bytes are fine, as a body may follow. Too few bytes for the stated version count as no
    // descriptor at all.
    return length >= recordSize(version) ? version : 0;
}

}  // namespace

// Builds the record by field name, leaving offsets and padding to RecordWriter. Throws
// std::invalid_argument for a version other than 1 or 2, or for a text or byte value wider than
// its field.
std::vector<uint8_t> Descriptor::encode() const {
    if (version != 1 && version != 2)
        throw std::invalid_argument("descriptor version must be 1 or 2");
    // The version fixes the buffer size and decides which of the writes below take effect.
    RecordWriter w(version);
    w.integer("Version", version);
    w.integer("Report", report);
    w.integer("MsgType", msgType);
    w.integer("Expiry", expiry);
    w.integer("Feedback", feedback);
    w.integer("Encoding", encoding);
    w.integer("CodedCharSetId", codedCharSetId);
    w.text("Format", format);
    w.integer("Priority", priority);
    w.integer("Persistence", persistence);
    w.bytes("MsgId", msgId);
    w.bytes("CorrelId", correlId);
    w.integer("BackoutCount", backoutCount);
    w.text("ReplyToQ", replyToQ);
    w.text("ReplyToQMgr", replyToQMgr);
    w.text("UserIdentifier", userIdentifier);
    w.bytes("AccountingToken", accountingToken);
    w.text("ApplIdentityData", applIdentityData);
    w.integer("PutApplType", putApplType);
    w.text("PutApplName", putApplName);
    w.text("PutDate", putDate);
    w.text("PutTime", putTime);
    w.text("ApplOriginData", applOriginData);
    w.bytes("GroupId", groupId);
    w.integer("MsgSeqNumber", msgSeqNumber);
    w.integer("Offset", offset);
    w.integer("MsgFlags", msgFlags);
    w.integer("OriginalLength", originalLength);
    return w.take();
}

// Reads the record into a Descriptor and ignores bytes beyond it. Text loses its padding, while
// byte fields keep their full width, so a short identifier that was encoded comes back with
// trailing zeros.
Descriptor Descriptor::decode(const uint8_t* data, std::size_t length) {
    int version = recordVersion(data, length);
    if (version == 0)
        throw std::invalid_argument("not a complete message descriptor");
    Descriptor d;
    // The three lambdas return pointers into or copies of the caller's data. The length test in
    // recordVersion is what makes these offsets valid.
    auto f = [&](const char* name) { return data + findDescriptorField(name)->offset; };
    auto bytes = [&](const char* name) {
        const DescriptorField* fd = findDescriptorField(name);
        return std::vector<uint8_t>(data + fd->offset, data + fd->offset + fd->width);
    };
    auto text = [&](const char* name) {
        return readText(f(name), findDescriptorField(name)->width);
    };
    d.version = version;
    d.report = readInt(f("Report"));
    d.msgType = readInt(f("MsgType"));
    d.expiry = readInt(f("Expiry"));
    d.feedback = readInt(f("Feedback"));
    d.encoding = readInt(f("Encoding"));
    d.codedCharSetId = readInt(f("CodedCharSetId"));
    d.format = text("Format");
    d.priority = readInt(f("Priority"));
    d.persistence = readInt(f("Persistence"));
    d.msgId = bytes("MsgId");
    d.correlId = bytes("CorrelId");
    d.backoutCount = readInt(f("BackoutCount"));
    d.replyToQ = text("ReplyToQ");
    d.replyToQMgr = text("ReplyToQMgr");
    d.userIdentifier = text("UserIdentifier");
    d.accountingToken = bytes("AccountingToken");
    d.applIdentityData = text("ApplIdentityData");
    d.putApplType = readInt(f("PutApplType"));
    d.putApplName = text("PutApplName");
    d.putDate = text("PutDate");
    d.putTime = text("PutTime");
    d.applOriginData = text("ApplOriginData");
    // A version 1 record ends before these fields, so reading them could run past the data. They
    // keep the defaults of a new Descriptor.
    if (version >= 2) {
        d.groupId = bytes("GroupId");
        d.msgSeqNumber = readInt(f("MsgSeqNumber"));
        d.offset = readInt(f("Offset"));
        d.msgFlags = readInt(f("MsgFlags"));
        d.originalLength = readInt(f("OriginalLength"));
    }
    return d;
}

}  // namespace cni

// ------------------------------------------------------ tree <-> bit stream

namespace cni::detail {

namespace {

// Builds the descriptor folder's fields from a complete record.
void descriptorToTree(CciElement* folder, const uint8_t* rec, int version) {
    std::size_t count = 0;
    // Counts the fields this version has, 23 for version 1 and 28 for version 2, so the batch is
    // sized to match the make() calls below.
    for (const auto& f : descriptorFields()) count += f.version <= version;
    ElementBatch batch(count);
    for (const auto& f : descriptorFields()) {
        if (f.version > version)
            continue;
        CciElement* e = batch.make(folder->owner, Parser::Mqmd);
        e->name = toUtf16(f.name);
        e->type = CCI_ELEMENT_TYPE_NAME_VALUE;
        // The element joins the tree before its value is filled in. If the text check below
        // raises, it is already part of the message and is freed with it.
        linkLastChild(folder, e);
        const uint8_t* p = rec + f.offset;
        switch (f.kind) {
            case FieldKind::Integer:
                e->value.type = CCI_VALUE_TYPE_INTEGER;
                e->value.integer = readInt(p);
                break;
            case FieldKind::Char: {
                std::string t = readText(p, f.width);
                // Checked before toUtf16 so that bad bytes are reported with the field's name
                // instead of being converted.
                if (!validUtf8(t))
                    raise(CCI_PARSER_EXCEPTION, kMsgBitstreamError,
                          std::string("Message descriptor field ") + f.name +
                              " is not valid UTF-8 text",
                          {f.name}, "parseBitstream");
                e->value.type = CCI_VALUE_TYPE_CHAR;
                e->value.text = toUtf16(t);
                break;
            }
            case FieldKind::Bytes:
                e->value.type = CCI_VALUE_TYPE_BYTEARRAY;
                // Takes the full width, including trailing zeros, since an identifier has no end
                // marker.
                e->value.bytes.assign(p, p + f.width);
                break;
        }
    }
}

// Creates an element owned by the parent's message and links it as the last child, so call order
// decides sibling order.
CciElement* newFolder(CciElement* parent, Parser parser, std::u16string name, int type) {
    CciElement* e = newElement(parent->owner, parser);
    e->name = std::move(name);
    e->type = type;
    linkLastChild(parent, e);
    return e;
}

// Writes the descriptor folder into a record; returns a CCI_ code.
int treeToDescriptor(const CciElement* folder, std::vector<CciByte>* out) {
    int version = 2;
    if (folder) {
        // The version is settled before the field loop because it decides the record size and
        // which fields apply. Without a Version child it stays 2.
        if (const CciElement* v = firstChildNamed(const_cast<CciElement*>(folder), u"Version")) {
            if (v->value.type != CCI_VALUE_TYPE_INTEGER)
                return CCI_INV_VALUE_TYPE;
            if (v->value.integer != 1 && v->value.integer != 2)
                return CCI_INV_VALUE;
            version = static_cast<int>(v->value.integer);
        }
    }
    Descriptor defaults;
    defaults.version = version;
    std::vector<uint8_t> rec = defaults.encode();
    if (!folder) {
        out->insert(out->end(), rec.begin(), rec.end());
        return CCI_SUCCESS;
    }
    for (const auto& f : descriptorFields()) {
        // Version 2 children under a version 1 folder are left out without an error, as the record
        // has no room for them.
        if (f.version > version)
            continue;
        // The cast only serves the lookup's parameter type, as the folder is just read here. The
        // lookup takes the first child of that name, so a later duplicate has no effect.
        const CciElement* e = firstChildNamed(const_cast<CciElement*>(folder), toUtf16(f.name));
        if (!e)
            continue;  // the default stays
        uint8_t* p = rec.data() + f.offset;
        switch (f.kind) {
            case FieldKind::Integer: {
                if (e->value.type != CCI_VALUE_TYPE_INTEGER)
                    return CCI_INV_VALUE_TYPE;
                CciInt v = e->value.integer;
                // Tree integers can be wider than the record's four bytes. A value such as
                // 2147483648 is refused here, where the cast alone would change it.
                if (v < std::numeric_limits<int32_t>::min() ||
                    v > std::numeric_limits<int32_t>::max())
                    return CCI_INV_VALUE;
                int32_t v32 = static_cast<int32_t>(v);
                std::memcpy(p, &v32, 4);
                break;
            }
            case FieldKind::Char: {
                if (e->value.type != CCI_VALUE_TYPE_CHAR)
                    return CCI_INV_VALUE_TYPE;
                std::string t = toUtf8(e->value.text);
                // The width counts UTF-8 bytes, not characters. Five letters that take two bytes
                // each need 10 bytes and do not fit the 8-byte Format field.
                if (t.size() > f.width)
                    return CCI_INV_VALUE;
                // Blanks go in first so that no part of a longer default survives behind a shorter
                // value.
                std::memset(p, ' ', f.width);
                std::memcpy(p, t.data(), t.size());
                break;
            }
            case FieldKind::Bytes: {
                if (e->value.type != CCI_VALUE_TYPE_BYTEARRAY)
                    return CCI_INV_VALUE_TYPE;
                if (e->value.bytes.size() > f.width)
                    return CCI_INV_VALUE;
                // Short byte values are padded with zeros on the right, which also clears the
                // default.
                std::memset(p, 0, f.width);
                if (!e->value.bytes.empty())
                    std::memcpy(p, e->value.bytes.data(), e->value.bytes.size());
                break;
            }
        }
    }
    out->insert(out->end(), rec.begin(), rec.end());
    return CCI_SUCCESS;
}

}  // namespace

// Encodes a default Descriptor and parses it back, so a new folder has the same fields and value
// types as a parsed one. The literal 2 must agree with the version a default Descriptor encodes,
// because the walk reads up to byte 364.
CciElement* createDescriptorFolder(CciElement* parent) {
    std::vector<uint8_t> rec = Descriptor{}.encode();
    CciElement* folder = newFolder(parent, Parser::Mqmd, u"MQMD", CCI_ELEMENT_TYPE_NAME);
    descriptorToTree(folder, rec.data(), 2);
    return folder;
}

// Adds the descriptor folder and then one body folder under the message's root. It may raise when
// the tree is half built and does not undo that; cniCreateMessageFromBitstream discards the
// message in that case.
void parseBitstream(CciMessage* message, const CciByte* data, std::size_t length, Parser body) {
    int version = recordVersion(data, length);
    if (version == 0)
        raise(CCI_PARSER_EXCEPTION, kMsgBitstreamError,
              "The bit stream does not begin with a complete message descriptor", {},
              "parseBitstream");
    CciElement* root = message->root;
    CciElement* md = newFolder(root, Parser::Mqmd, u"MQMD", CCI_ELEMENT_TYPE_NAME);
    descriptorToTree(md, data, version);
    std::size_t offset = recordSize(version);
    const CciByte* rest = data + offset;
    // Cannot wrap below zero, because recordVersion accepted the data only if length covers the
    // record.
    std::size_t restLength = length - offset;
    if (body == Parser::Xml) {
        // An empty body still gets its XML folder, but the parser is not called on zero bytes.
        CciElement* xml = newFolder(root, Parser::Xml, u"XML", CCI_ELEMENT_TYPE_XML_BODY);
        if (restLength > 0)
            parseXmlBody(xml, reinterpret_cast<const char*>(rest), restLength);
    } else {
        CciElement* blob = newFolder(root, Parser::Blob, u"BLOB", CCI_ELEMENT_TYPE_NAME);
        // The bytes sit in a child of the BLOB folder, not on the folder itself, because
        // writeBitstream collects a BLOB body from its children. An empty body gives a child with
        // an empty byte array.
        CciElement* bytes = newFolder(blob, Parser::Blob, u"BLOB", CCI_ELEMENT_TYPE_NAME_VALUE);
        bytes->value.type = CCI_VALUE_TYPE_BYTEARRAY;
        bytes->value.bytes.assign(rest, rest + restLength);
    }
}

// Replaces the contents of out with the descriptor followed by the bodies in sibling order, and
// returns a CCI_ code. On an error out may hold a partial stream, so it should be used only after
// success.
int writeBitstream(const CciMessage* message, std::vector<CciByte>* out) {
    out->clear();
    const CciElement* md = nullptr;
    std::vector<const CciElement*> bodies;
    for (const CciElement* c = message->root->firstChild; c; c = c->next) {
        bool isMd =
            c->parser == Parser::Mqmd || (c->parser == Parser::Generic && c->name == u"MQMD");
        // Only the first descriptor folder is used, wherever it stands among its siblings, so its
        // bytes still come first. A second one is treated as a body and fails below with
        // CCI_INV_PARSER.
        if (isMd && !md) {
            md = c;
            continue;
        }
        bodies.push_back(c);
    }
    int rc = treeToDescriptor(md, out);
    if (rc != CCI_SUCCESS)
        return rc;
    std::string xml;
    for (const CciElement* b : bodies) {
        Parser p = b->parser;
        // A generic element has no parser of its own, so its name picks one. Any other name leaves
        // it generic and ends in the error branch.
        if (p == Parser::Generic)
            p = b->name == u"XML" ? Parser::Xml : b->name == u"BLOB" ? Parser::Blob : p;
        if (p == Parser::Xml) {
            // The buffer is shared by all XML bodies, so it is emptied to keep an earlier body
            // from being written twice.
            xml.clear();
            rc = writeXmlBody(b, &xml);
            if (rc != CCI_SUCCESS)
                return rc;
            out->insert(out->end(), xml.begin(), xml.end());
        } else if (p == Parser::Blob) {
            // The body is the bytes of its children in order; a child holding
            // anything but bytes cannot be written without losing it.
            for (const CciElement* c = b->firstChild; c; c = c->next) {
                // Children of unknown type carry no value and add nothing. Any other type is an
                // error.
                if (c->value.type == CCI_VALUE_TYPE_BYTEARRAY ||
                    c->value.type == CCI_VALUE_TYPE_BITARRAY)
                    out->insert(out->end(), c->value.bytes.begin(), c->value.bytes.end());
                else if (c->value.type != CCI_VALUE_TYPE_UNKNOWN)
                    return CCI_INV_VALUE_TYPE;
            }
        } else {
            return CCI_INV_PARSER;  // a folder no parser can write
        }
    }
    return CCI_SUCCESS;
}

// The context's list owns the new message and the caller gets a plain pointer, valid until the
// message is erased or the context is deleted. brokerOwned marks messages that cniDeleteMessage
// must refuse.
CciMessage* newMessage(CciMessageContext* context, bool brokerOwned) {
    auto m = std::make_unique<CciMessage>();
    m->context = context;
    m->brokerOwned = brokerOwned;
    m->root = newElement(m.get(), Parser::Generic);
    m->root->name = u"Root";
    m->root->type = CCI_ELEMENT_TYPE_NAME;
    context->messages.push_back(std::move(m));
    return context->messages.back().get();
}

CciMessageContext* newMessageContext() {
    return new CciMessageContext;
}

// Accepts null. Deleting the context also destroys the messages in its list, the environment
// message included, so pointers to them end here.
void deleteMessageContext(CciMessageContext* context) {
    if (!context)
        return;
    context->magic = kDeadMagic;
    delete context;
}

}  // namespace cni::detail

CciMessage::~CciMessage() {
    magic = cni::detail::kDeadMagic;
    cni::detail::freeTree(root);
    // Detached elements are not reachable from the root, so freeing the root's tree would leave
    // them behind.
    for (CciElement* e : detached) cni::detail::freeTree(e);
}

// ------------------------------------------------------------- C entry points

namespace {

// Lets callers pass a null rc when they do not want the code.
inline void setRc(int* rc, int code) {
    if (rc)
        *rc = code;
}
inline bool ok(const CciMessage* m) {
    return m && m->magic == kMessageMagic;
}
inline bool ok(const CciMessageContext* c) {
    return c && c->magic == kContextMagic;
}

}  // namespace

extern "C" {

CciMessageContext* cniGetMessageContext(int* rc, CciMessage* m) {
    setRc(rc, ok(m) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(m) ? m->context : nullptr;
}

CciMessage* cniCreateMessage(int* rc, CciMessageContext* context) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(context)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    try {
        return newMessage(context, false);
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
        return nullptr;
    }
}

// Checks its arguments, builds a message and fills it from the stream. A parse failure is stored
// with setPending and reported as CCI_EXCEPTION; in every failure the result is null and no
// message stays in the context.
CciMessage* cniCreateMessageFromBitstream(int* rc, CciMessageContext* context, const CciByte* data,
                                          int length, const CciChar* bodyParser) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(context)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    // Null data with length 0 passes this test and then fails in parseBitstream as a missing
    // descriptor, so it ends as CCI_EXCEPTION and not as a pointer error.
    if ((!data && length > 0) || !bodyParser) {
        setRc(rc, CCI_INV_DATA_POINTER);
        return nullptr;
    }
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (length < 0) {
        setRc(rc, CCI_INV_VALUE);
        return nullptr;
    }
    std::u16string p = wide(bodyParser);
    Parser parser;
    if (p == u"XML")
        parser = Parser::Xml;
    else if (p == u"none" || p == u"BLOB")
        parser = Parser::Blob;
    else {
        setRc(rc, CCI_INV_PARSER);
        return nullptr;
    }
    CciMessage* m = nullptr;
    // Erasing the list entry destroys the message and its partial tree. m is still null when
    // newMessage itself threw, and then there is nothing to remove.
    auto discard = [&] {
        if (!m)
            return;
        auto& list = context->messages;
        list.erase(std::remove_if(list.begin(), list.end(), [&](auto& x) { return x.get() == m; }),
                   list.end());
    };
    try {
        m = newMessage(context, false);
        parseBitstream(m, data, static_cast<std::size_t>(length), parser);
        // Keeps the input bytes so that cniWriteBuffer can return them unchanged without
        // rebuilding. The flag is cleared last, after parsing has finished building the tree.
        m->bitstream.assign(data, data + length);
        m->changed = false;
        return m;
    } catch (const BrokerException& e) {
        discard();
        setPending(e.data());
        setRc(rc, CCI_EXCEPTION);
    } catch (const std::bad_alloc&) {
        discard();
        setRc(rc, CCI_FAILURE);
    }
    return nullptr;
}

void cniDeleteMessage(int* rc, CciMessage* m) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(m))
        return setRc(rc, CCI_INV_HANDLE);
    // The environment message is created as broker owned. Deleting it here would leave the
    // context's environment pointer dangling.
    if (m->brokerOwned)
        return setRc(rc, CCI_INV_OPERATION);
    auto& list = m->context->messages;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == m) {
            // Destroys the message with its tree and cached stream, so m and its elements are
            // invalid from here. Returning at once also avoids using the erased iterator.
            list.erase(it);
            return;
        }
    setRc(rc, CCI_INV_HANDLE);
}

CciElement* cniRootElement(int* rc, CciMessage* m) {
    setRc(rc, ok(m) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(m) ? m->root : nullptr;
}

// Creates the context's environment message on first use and returns the same one afterwards, so
// messages in one context share it. If creation fails the pointer stays null and a later call
// tries again.
CciMessage* cniGetEnvironmentMessage(int* rc, CciMessage* m) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(m)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    CciMessageContext* c = m->context;
    if (!c->environment) {
        try {
            c->environment = newMessage(c, true);
        } catch (const std::bad_alloc&) {
            setRc(rc, CCI_FAILURE);
            return nullptr;
        }
    }
    return c->environment;
}

// Brings the cached stream up to date and returns its size. On failure it returns 0 and leaves the
// previous stream and the changed flag as they were.
int cniWriteBuffer(int* rc, CciMessage* m) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(m)) {
        setRc(rc, CCI_INV_HANDLE);
        return 0;
    }
    // An unchanged message reuses its cached bytes. The empty test covers a message that has not
    // been written yet, which has to be built whatever the flag says.
    if (!m->changed && !m->bitstream.empty())
        return static_cast<int>(m->bitstream.size());
    try {
        // Written to a local vector because writeBitstream can stop halfway; the cache is replaced
        // only on success. That replacement invalidates pointers obtained earlier from
        // cniBufferPointer.
        std::vector<CciByte> out;
        int code = writeBitstream(m, &out);
        if (code != CCI_SUCCESS) {
            setRc(rc, code);
            return 0;
        }
        m->bitstream = std::move(out);
        m->changed = false;
        return static_cast<int>(m->bitstream.size());
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
        return 0;
    }
}

// Reports the cached stream only, so edits made since the last cniWriteBuffer are not counted. It
// is 0 when nothing has been cached.
int cniBufferSize(int* rc, CciMessage* m) {
    setRc(rc, ok(m) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return ok(m) ? static_cast<int>(m->bitstream.size()) : 0;
}

// The pointer refers to the message's own cache and is good until that is rebuilt or the message
// is deleted. A valid message with no stream gives null with CCI_SUCCESS.
const CciByte* cniBufferPointer(int* rc, CciMessage* m) {
    setRc(rc, ok(m) ? CCI_SUCCESS : CCI_INV_HANDLE);
    return (ok(m) && !m->bitstream.empty()) ? m->bitstream.data() : nullptr;
}

}  // extern "C"
