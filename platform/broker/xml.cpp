// The XML body: parsed with expat into elements, written back with escaping.
//
// Tree shape below the "XML" folder (CCI_ELEMENT_TYPE_XML_BODY):
//   <?xml ...?>        XML_DECLARATION "XmlDeclaration" with XML_ATTRIBUTE
//                      children "Version", "Encoding", "StandAlone"
//   <!DOCTYPE ...>     XML_DTD named after the root element, the declaration's
//                      raw text as CHAR value (written back as it is)
//   <name a="v">       NAME folder "name"; each attribute an XML_ATTRIBUTE child
//   text               VALUE element without a name, CHAR value
//   <![CDATA[text]]>   XML_CDATA element, CHAR value
//   <!--text-->        XML_COMMENT element, CHAR value
//   <?target data?>    XML_PI element named target, CHAR value data
// Names and texts are UTF-8 in the document and UTF-16 in the tree. Entities
// are expanded; external entities are never loaded. Elements built by nodes
// with other types are written by their type's class: an unnamed element or
// one of the VALUE class is text; any other named element is a tag whose
// value, if it has one, is its first text.

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "broker/internal.h"

namespace cni::detail {

namespace {

constexpr int kMaxDepth = 2000;  // deeper documents are refused

struct Builder {
    XML_Parser parser = nullptr;
    const char* data = nullptr;
    std::size_t length = 0;
    CciElement* current = nullptr;
    std::string text;
    bool inCdata = false;
    int depth = 0;
    long doctypeStart = -1;
    std::u16string doctypeName;
    std::string failure;  // set to stop the parse with this reason
};

CciElement* add(Builder* b, int type, std::u16string name) {
    CciElement* e = newElement(b->current->owner, Parser::Xml);
    e->type = type;
    e->name = std::move(name);
    linkLastChild(b->current, e);
    return e;
}

void setText(CciElement* e, std::string_view utf8) {
    e->value.type = CCI_VALUE_TYPE_CHAR;
    e->value.text = toUtf16(utf8);
}

// Ends a run of character data (CDATA sections end in onCdataEnd).
void flushText(Builder* b) {
    if (b->inCdata || b->text.empty())
        return;
    setText(add(b, CCI_ELEMENT_TYPE_VALUE, u""), b->text);
    b->text.clear();
}

void stop(Builder* b, std::string reason) {
    if (b->failure.empty())
        b->failure = std::move(reason);
    XML_StopParser(b->parser, XML_FALSE);
}

// Expat calls back through C; no exception may cross it, so every handler
// catches and stops the parser instead.
template <class F>
void guard(void* userData, F body) {
    auto* b = static_cast<Builder*>(userData);
    try {
        body(b);
    } catch (const std::exception& e) {
        stop(b, e.what());
    }
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    guard(ud, [&](Builder* b) {
        flushText(b);
        if (++b->depth > kMaxDepth)
            return stop(b, "elements are nested too deeply");
        CciElement* e = add(b, CCI_ELEMENT_TYPE_NAME, toUtf16(name));
        b->current = e;
        for (int i = 0; atts[i]; i += 2)
            setText(add(b, CCI_ELEMENT_TYPE_XML_ATTRIBUTE, toUtf16(atts[i])), atts[i + 1]);
    });
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
    guard(ud, [&](Builder* b) {
        flushText(b);
        --b->depth;
        b->current = b->current->parent;
    });
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    guard(ud, [&](Builder* b) { b->text.append(s, static_cast<std::size_t>(len)); });
}

void XMLCALL onCdataStart(void* ud) {
    guard(ud, [&](Builder* b) {
        flushText(b);
        b->inCdata = true;
    });
}

void XMLCALL onCdataEnd(void* ud) {
    guard(ud, [&](Builder* b) {
        setText(add(b, CCI_ELEMENT_TYPE_XML_CDATA, u""), b->text);
        b->text.clear();
        b->inCdata = false;
    });
}

void XMLCALL onComment(void* ud, const XML_Char* s) {
    guard(ud, [&](Builder* b) {
        flushText(b);
        setText(add(b, CCI_ELEMENT_TYPE_XML_COMMENT, u""), s);
    });
}

void XMLCALL onPi(void* ud, const XML_Char* target, const XML_Char* data) {
    guard(ud, [&](Builder* b) {
        flushText(b);
        setText(add(b, CCI_ELEMENT_TYPE_XML_PI, toUtf16(target)), data ? data : "");
    });
}

void XMLCALL onDecl(void* ud, const XML_Char* version, const XML_Char* encoding, int standalone) {
    guard(ud, [&](Builder* b) {
        CciElement* decl = add(b, CCI_ELEMENT_TYPE_XML_DECLARATION, u"XmlDeclaration");
        CciElement* saved = b->current;
        b->current = decl;
        if (version)
            setText(add(b, CCI_ELEMENT_TYPE_XML_ATTRIBUTE, u"Version"), version);
        if (encoding)
            setText(add(b, CCI_ELEMENT_TYPE_XML_ATTRIBUTE, u"Encoding"), encoding);
        if (standalone >= 0)
            setText(add(b, CCI_ELEMENT_TYPE_XML_ATTRIBUTE, u"StandAlone"),
                    standalone ? "yes" : "no");
        b->current = saved;
    });
}

void XMLCALL onDoctypeStart(void* ud, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
    guard(ud, [&](Builder* b) {
        // Expat reports the declaration when it reaches its subset or its end;
        // the declaration itself starts at the nearest "<!DOCTYPE" before that.
        long at = static_cast<long>(XML_GetCurrentByteIndex(b->parser));
        std::string_view seen(b->data,
                              at > 0 ? std::min(static_cast<std::size_t>(at) + 1, b->length) : 0);
        std::size_t start = seen.rfind("<!DOCTYPE");
        b->doctypeStart = start == std::string_view::npos ? -1 : static_cast<long>(start);
        b->doctypeName = toUtf16(name);
    });
}

void XMLCALL onDoctypeEnd(void* ud) {
    guard(ud, [&](Builder* b) {
        long end = static_cast<long>(XML_GetCurrentByteIndex(b->parser)) +
                   XML_GetCurrentByteCount(b->parser);
        if (b->doctypeStart < 0 || end < b->doctypeStart ||
            static_cast<std::size_t>(end) > b->length)
            return stop(b, "document type declaration could not be located");
        CciElement* dtd = add(b, CCI_ELEMENT_TYPE_XML_DTD, b->doctypeName);
        setText(dtd, std::string_view(b->data + b->doctypeStart,
                                      static_cast<std::size_t>(end - b->doctypeStart)));
    });
}

// ------------------------------------------------------------------ writer

bool nameStart(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':' ||
           c >= 0x80;
}

bool validName(std::u16string_view n) {
    if (n.empty() || !nameStart(n[0]))
        return false;
    for (char16_t c : n)
        if (!nameStart(c) && !(c >= u'0' && c <= u'9') && c != u'-' && c != u'.')
            return false;
    return true;
}

bool validChars(std::u16string_view t) {
    for (char16_t c : t)
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
    return true;
}

// Escapes text for content (attribute false) or an attribute value in double quotes.
void escape(std::string* out, const std::string& text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '\r':
                *out += "&#13;";
                break;
            case '"':
                if (attribute)
                    *out += "&quot;";
                else
                    *out += c;
                break;
            case '\t':
                if (attribute)
                    *out += "&#9;";
                else
                    *out += c;
                break;
            case '\n':
                if (attribute)
                    *out += "&#10;";
                else
                    *out += c;
                break;
            default:
                *out += c;
        }
    }
}

int textOf(const CciElement* e, std::string* out) {
    if (e->value.type == CCI_VALUE_TYPE_CHAR || e->value.type == CCI_VALUE_TYPE_DECIMAL) {
        if (!validChars(e->value.text))
            return CCI_INV_VALUE;
    }
    *out = valueText(e->value, "false", "true");
    return CCI_SUCCESS;
}

bool isUtf8Name(const std::string& enc) {
    std::string lower;
    for (char c : enc) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower == "utf-8" || lower == "utf8";
}

class Writer {
  public:
    explicit Writer(std::string* out) : out_(out) {}

    int children(const CciElement* parent) {
        for (const CciElement* c = parent->firstChild; c; c = c->next) {
            if (c->type == CCI_ELEMENT_TYPE_XML_ATTRIBUTE)
                continue;  // written in the start tag
            int rc = element(c);
            if (rc != CCI_SUCCESS)
                return rc;
        }
        return CCI_SUCCESS;
    }

  private:
    int element(const CciElement* e) {
        // A tree deeper than the parser accepts is not written: it could not be read back.
        struct Level {
            int& depth;
            explicit Level(int& d) : depth(++d) {}
            ~Level() { --depth; }
        } level(depth_);
        if (depth_ > kMaxDepth)
            return CCI_INV_VALUE;
        std::string text;
        switch (e->type) {
            case CCI_ELEMENT_TYPE_XML_DECLARATION:
                return declaration(e);
            case CCI_ELEMENT_TYPE_XML_DTD:
                if (int rc = textOf(e, &text))
                    return rc;
                *out_ += text;
                return CCI_SUCCESS;
            case CCI_ELEMENT_TYPE_XML_CDATA:
                return cdata(e);
            case CCI_ELEMENT_TYPE_XML_COMMENT:
                if (int rc = textOf(e, &text))
                    return rc;
                if (text.find("--") != std::string::npos || (!text.empty() && text.back() == '-'))
                    return CCI_INV_VALUE;
                *out_ += "<!--" + text + "-->";
                return CCI_SUCCESS;
            case CCI_ELEMENT_TYPE_XML_PI: {
                if (!validName(e->name))
                    return CCI_INV_NAME;
                std::string target = toUtf8(e->name);
                if (target.size() == 3 && (target[0] | 32) == 'x' && (target[1] | 32) == 'm' &&
                    (target[2] | 32) == 'l')
                    return CCI_INV_NAME;
                if (int rc = textOf(e, &text))
                    return rc;
                if (text.find("?>") != std::string::npos)
                    return CCI_INV_VALUE;
                *out_ += "<?" + target + (text.empty() ? "" : " " + text) + "?>";
                return CCI_SUCCESS;
            }
            default:
                break;
        }
        int cls = static_cast<int>(static_cast<uint32_t>(e->type) >> 24);
        bool named = !e->name.empty();
        if (cls == 2 || (cls != 1 && cls != 3 && !named)) {
            if (int rc = textOf(e, &text))
                return rc;
            escape(out_, text, false);
            return CCI_SUCCESS;
        }
        // Any named element is a tag; a value it holds (a folder given one by a
        // node, too) is its first text.
        return tag(e);
    }

    int tag(const CciElement* e) {
        const bool withValue = e->value.type != CCI_VALUE_TYPE_UNKNOWN;
        if (!validName(e->name))
            return CCI_INV_NAME;
        std::string name = toUtf8(e->name);
        *out_ += "<" + name;
        bool hasContent = withValue && e->value.type != CCI_VALUE_TYPE_UNKNOWN;
        for (const CciElement* c = e->firstChild; c; c = c->next) {
            if (c->type != CCI_ELEMENT_TYPE_XML_ATTRIBUTE) {
                hasContent = true;
                continue;
            }
            if (int rc = attribute(c))
                return rc;
        }
        if (!hasContent) {
            *out_ += "/>";
            return CCI_SUCCESS;
        }
        *out_ += ">";
        if (withValue && e->value.type != CCI_VALUE_TYPE_UNKNOWN) {
            std::string text;
            if (int rc = textOf(e, &text))
                return rc;
            escape(out_, text, false);
        }
        if (int rc = children(e))
            return rc;
        *out_ += "</" + name + ">";
        return CCI_SUCCESS;
    }

    int attribute(const CciElement* a) {
        if (!validName(a->name))
            return CCI_INV_NAME;
        std::string text;
        if (int rc = textOf(a, &text))
            return rc;
        *out_ += " " + toUtf8(a->name) + "=\"";
        escape(out_, text, true);
        *out_ += "\"";
        return CCI_SUCCESS;
    }

    int cdata(const CciElement* e) {
        std::string text;
        if (int rc = textOf(e, &text))
            return rc;
        // "]]>" cannot stand inside a section: split it across two; a carriage
        // return goes between two sections as a character reference.
        std::string body;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 3, "]]>") == 0) {
                body += "]]]]><![CDATA[>";
                i += 2;
            } else if (text[i] == '\r') {  // a parser would read it as a line end
                body += "]]>&#13;<![CDATA[";
            } else {
                body += text[i];
            }
        }
        *out_ += "<![CDATA[" + body + "]]>";
        return CCI_SUCCESS;
    }

    // The document is always written as UTF-8, so a declaration that names
    // another encoding is written naming UTF-8.
    int declaration(const CciElement* d) {
        *out_ += "<?xml";
        static const char16_t* const order[] = {u"Version", u"Encoding", u"StandAlone"};
        static const char* const names[] = {"version", "encoding", "standalone"};
        for (int i = 0; i < 3; ++i) {
            const CciElement* a = firstChildNamed(const_cast<CciElement*>(d), order[i]);
            if (!a)
                continue;
            std::string text;
            if (int rc = textOf(a, &text))
                return rc;
            if (i == 1 && !isUtf8Name(text))
                text = "UTF-8";
            *out_ += std::string(" ") + names[i] + "=\"";
            escape(out_, text, true);
            *out_ += "\"";
        }
        *out_ += "?>";
        return CCI_SUCCESS;
    }

    std::string* out_;
    int depth_ = 0;
};

}  // namespace

void parseXmlBody(CciElement* body, const char* data, std::size_t length) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p)
        throw std::bad_alloc();
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } freeParser{p};
    Builder b;
    b.parser = p;
    b.data = data;
    b.length = length;
    b.current = body;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetCdataSectionHandler(p, onCdataStart, onCdataEnd);
    XML_SetCommentHandler(p, onComment);
    XML_SetProcessingInstructionHandler(p, onPi);
    XML_SetXmlDeclHandler(p, onDecl);
    XML_SetDoctypeDeclHandler(p, onDoctypeStart, onDoctypeEnd);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        raise(CCI_PARSER_EXCEPTION, kMsgXmlParseError, "XML body too large", {}, "parseXmlBody");
    XML_Status status = XML_Parse(p, data, static_cast<int>(length), XML_TRUE);
    if (status != XML_STATUS_OK || !b.failure.empty()) {
        std::string reason = !b.failure.empty() ? b.failure : XML_ErrorString(XML_GetErrorCode(p));
        std::string where = "line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                            std::to_string(XML_GetCurrentColumnNumber(p));
        // Drop what was built, so that no half document remains.
        while (body->firstChild) freeTree(body->firstChild);
        raise(CCI_PARSER_EXCEPTION, kMsgXmlParseError,
              "XML body could not be parsed: " + reason + " at " + where, {reason, where},
              "parseXmlBody");
    }
}

int writeXmlBody(const CciElement* body, std::string* out) {
    Writer w(out);
    return w.children(body);
}

}  // namespace cni::detail
