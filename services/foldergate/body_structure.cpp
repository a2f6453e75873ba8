// BODY and BODYSTRUCTURE: the parenthesised structure of a message from its part records.
#include <cstring>
#include <strings.h>
#include <vector>

#include "services/foldergate/fetch.h"

namespace foldergate {

namespace {

// Matched without regard to case and written in this spelling, so a stored "Image" leaves as
// "IMAGE". TEXT is absent because writeLeafStart tests for it before it looks here.
const char* const kMediaTypes[] = {"APPLICATION", "AUDIO", "IMAGE", "MESSAGE", "VIDEO"};
const char* const kEncodings[] = {"7BIT", "8BIT", "BINARY", "BASE64", "QUOTED-PRINTABLE"};

// Returns the table's own pointer, or null when nothing matches; the caller then writes the stored
// spelling instead. The value must not be null, since strcasecmp reads it, so callers put "" or
// "7BIT" in place of a missing text first.
template <size_t N> const char* canonical(const char* const (&table)[N], const char* value) {
    for (const char* name : table)
        if (strcasecmp(name, value) == 0)
            return name;
    return nullptr;
}

// Turns the stored header value into a type and a parameter list: attachment; filename=a.txt comes
// out as ("attachment" ("filename" "a.txt")), and a plain inline as ("inline" NIL).
void writeDisposition(ResponseBuffer& response, const char* stored) {
    if (stored == nullptr) {
        AppendResponseText(response, "NIL");
        return;
    }
    std::string text = stored;
    size_t at = SkipFieldWhite(text, 0);
    std::string type = FieldRunUpTo(text, at, "=;", 255);
    AppendResponseText(response, "(");
    AppendImapString(response, type, ' ');
    bool white = false;
    if (at < text.size() && text[at] == '=') {
        ++at;
        ReadFieldValue(text, at, ";", 255, &white); // read and dropped
    }
    // If reading the dropped value set the white flag, the position jumps to the end, so whatever
    // follows is ignored and the parameters become NIL.
    at = white ? text.size() : SkipFieldWhite(text, at);
    if (at < text.size() && text[at] == ';') {
        AppendResponseText(response, "(");
        bool first = true;
        // The test above has already seen a ';', so at least one pair is written and the
        // parentheses are never empty. A name without '=' gets an empty value, and anything but
        // another ';' after a pair ends the list.
        while (at < text.size() && text[at] == ';') {
            at = SkipFieldWhite(text, at + 1);
            std::string name = FieldRunUpTo(text, at, "=;", 255);
            std::string value;
            white = false;
            if (at < text.size() && text[at] == '=') {
                ++at;
                value = ReadFieldValue(text, at, ";", 255, &white);
            }
            if (!first)
                AppendResponseText(response, " ");
            first = false;
            AppendImapString(response, name, ' ');
            AppendImapString(response, value, '\0');
            if (white)
                break;
            at = SkipFieldWhite(text, at);
        }
        AppendResponseText(response, ")");
    } else {
        AppendResponseText(response, "NIL");
    }
    AppendResponseText(response, ")");
}

// A single language is written as a bare string and several as a list: en gives "en", while en,fr
// gives ("en" "fr").
void writeLanguage(ResponseBuffer& response, const char* stored) {
    if (stored == nullptr) {
        AppendResponseText(response, "NIL");
        return;
    }
    std::string text = stored;
    std::vector<std::string> items;
    size_t at = 0;
    // The bound is inclusive so that an empty text still yields one item; items is therefore never
    // empty below. Each value stops at ';' or ',', and the search for the next comma steps over
    // anything left between them.
    while (at <= text.size()) {
        bool white = false;
        items.push_back(ReadFieldValue(text, at, ";,", 255, &white));
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (items.size() == 1) {
        AppendImapString(response, items[0], '\0');
        return;
    }
    AppendResponseText(response, "(");
    for (size_t i = 0; i < items.size(); ++i)
        AppendImapString(response, items[i], i + 1 < items.size() ? ' ' : '\0');
    AppendResponseText(response, ")");
}

bool isEmbedded(const MessageStructure& s, const PartRecord& r) {
    // An embedded message past the nesting bound is written as a leaf.
    return s.IsMessageRfc822(r) && r.FirstChild != 0;
}

// Decided by the children, not by the type text. Zero can stand for "no child" because record 0 is
// the root, where the walk starts, and so is nobody's child.
bool isMultipart(const MessageStructure& s, const PartRecord& r) {
    return r.FirstChild != 0 && !isEmbedded(s, r);
}

// A multipart's text after its children.
void writeMultipartEnd(ResponseBuffer& response, const MessageStructure& s, const PartRecord& r,
                       bool extensible) {
    AppendResponseText(response, " ");
    AppendImapString(response, s.Text(r.Subtype) ? s.Text(r.Subtype) : "", '\0');
    if (extensible) {
        AppendResponseText(response, " ");
        if (r.Boundary != 0) {
            AppendResponseText(response, "(");
            AppendImapString(response, "BOUNDARY", ' ');
            AppendImapString(response, s.Text(r.Boundary), '\0');
            AppendResponseText(response, ")");
        } else {
            AppendResponseText(response, "NIL");
        }
        // These fields are positional: a language can only be written after a disposition, so
        // either one brings out both, with NIL for the one whose text is null. With neither, the
        // optional tail is left off.
        if (r.Disposition != 0 || r.Language != 0) {
            AppendResponseText(response, " ");
            writeDisposition(response, s.Text(r.Disposition));
            AppendResponseText(response, " ");
            writeLanguage(response, s.Text(r.Language));
        }
    }
    AppendResponseText(response, ")");
}

// A leaf's text up to its size; for an embedded message, its envelope too
// (its structure follows).
void writeLeafStart(ResponseBuffer& response, int fd, const MessageStructure& s,
                    const PartRecord& r) {
    // Computed with the same test as the walk uses, so an envelope is written here exactly when
    // the walk then descends into the inner message.
    bool rfc822 = isEmbedded(s, r);
    // An embedded message past the nesting bound has no parsed body: the
    // grammar's message form needs one, so it is written as an opaque leaf.
    bool opaque = s.IsMessageRfc822(r) && r.FirstChild == 0;
    AppendResponseText(response, "(");
    const char* type = s.Text(r.Type) ? s.Text(r.Type) : "";
    const char* subtype = s.Text(r.Subtype) ? s.Text(r.Subtype) : "";
    // The branches below run from special to general, and each must end without a trailing space,
    // because the separator before the parameters is written once after them.
    bool text = strcasecmp(type, "text") == 0;
    if (text) {
        AppendResponseText(response, "\"TEXT\" ");
        AppendImapString(response, subtype, '\0');
    } else if (rfc822) {
        AppendResponseText(response, "\"MESSAGE\" \"RFC822\"");
    } else if (opaque) {
        AppendResponseText(response, "\"APPLICATION\" \"OCTET-STREAM\"");
    } else if (const char* known = canonical(kMediaTypes, type)) {
        AppendResponseFormat(response, "\"%s\" ", known);
        AppendImapString(response, subtype, '\0');
    } else {
        AppendImapString(response, type, ' ');
        AppendImapString(response, subtype, '\0');
    }
    AppendResponseText(response, " ");
    // With both fields set this gives ("CHARSET" "utf-8" "NAME" "a.txt"). The US-ASCII default
    // applies only to a text part that has neither; a text part with just a name gets no CHARSET
    // pair.
    if (r.Charset != 0 || r.Name != 0) {
        AppendResponseText(response, "(");
        if (r.Charset != 0) {
            AppendImapString(response, "CHARSET", ' ');
            AppendImapString(response, s.Text(r.Charset), '\0');
        }
        if (r.Name != 0) {
            if (r.Charset != 0)
                AppendResponseText(response, " ");
            AppendImapString(response, "NAME", ' ');
            AppendImapString(response, s.Text(r.Name), '\0');
        }
        AppendResponseText(response, ") ");
    } else {
        AppendResponseText(response, text ? "(\"CHARSET\" \"US-ASCII\") " : "NIL ");
    }
    AppendImapString(response, s.Text(r.ContentId), ' ');
    AppendImapString(response, s.Text(r.Description), ' ');
    const char* encoding = s.Text(r.Encoding) ? s.Text(r.Encoding) : "7BIT";
    if (const char* known = canonical(kEncodings, encoding))
        AppendResponseFormat(response, "\"%s\" ", known);
    else
        AppendImapString(response, encoding, ' ');
    // No space follows the size: what comes next, be it the envelope, the line count or the
    // extension fields, brings its own, and a closing parenthesis needs none.
    AppendResponseFormat(response, "%u", r.BodySize);
    if (rfc822) {
        const PartRecord& inner = s.Records[r.FirstChild];
        AppendResponseText(response, " ");
        // The start is widened before the addition so that the end offset cannot wrap at 32 bits.
        WriteEnvelope(response, fd, inner.Start, uint64_t{inner.Start} + inner.Length);
    }
}

// A leaf's text after its size (and an embedded message's structure).
void writeLeafEnd(ResponseBuffer& response, const MessageStructure& s, const PartRecord& r,
                  bool extensible) {
    const char* type = s.Text(r.Type) ? s.Text(r.Type) : "";
    // The line count belongs to the text and message forms only. A message written as an opaque
    // leaf gets none, in keeping with the APPLICATION type that writeLeafStart gave it.
    if (strcasecmp(type, "text") == 0 || isEmbedded(s, r))
        AppendResponseFormat(response, " %u", r.Lines);
    if (extensible) {
        AppendResponseText(response, " ");
        AppendImapString(response, s.Text(r.Md5), ' ');
        writeDisposition(response, s.Text(r.Disposition));
        AppendResponseText(response, " ");
        writeLanguage(response, s.Text(r.Language));
    }
    AppendResponseText(response, ")");
}

} // namespace

// Writes the structure in resumable steps, with an explicit stack in place of recursion. False
// means the budget was reached: call again with the same walk, structure and extensible flag to
// continue. The budget is compared with the whole response text, including what stood there
// before, and only between steps, so one step may overshoot it.
bool WriteBodyStructureSteps(ResponseBuffer& response, int fd, const MessageStructure& structure,
                             bool extensible, StructureWalk& walk, size_t budget) {
    if (!walk.Started) {
        walk.Started = true;
        walk.Stack.clear();
        AppendResponseText(response, extensible ? "BODYSTRUCTURE " : "BODY ");
        walk.Stack.push_back(StructureWalk::Frame{0, 0, false});
    }
    // Depth first, as the text nests: a part's start on the way down, its end
    // once its children are written.
    while (!walk.Stack.empty() && response.Text.size() < budget && !response.Lost) {
        // This reference points into the stack's storage, which push_back may move. That is why
        // the frame is updated before each push and the loop continues straight after it.
        StructureWalk::Frame& frame = walk.Stack.back();
        const PartRecord& r = structure.Records[frame.Index];
        if (isMultipart(structure, r)) {
            if (!frame.Opened) {
                AppendResponseText(response, "(");
                frame.Opened = true;
                frame.NextChild = r.FirstChild;
            }
            if (frame.NextChild != 0) {
                uint32_t child = frame.NextChild;
                // The parent moves on to the next sibling before the child is pushed, so when the
                // child is popped the parent resumes at the right place; zero means the children
                // are done.
                frame.NextChild = structure.Records[child].NextSibling;
                walk.Stack.push_back(StructureWalk::Frame{child, 0, false});
                continue;
            }
            writeMultipartEnd(response, structure, r, extensible);
            walk.Stack.pop_back();
            continue;
        }
        if (!frame.Opened) {
            writeLeafStart(response, fd, structure, r);
            frame.Opened = true;
            // An embedded message takes two visits: the first writes its start and pushes the
            // inner message, the second finds Opened set and writes the end. A plain leaf does
            // both in one visit.
            if (isEmbedded(structure, r)) {
                walk.Stack.push_back(StructureWalk::Frame{r.FirstChild, 0, false});
                continue;
            }
        }
        writeLeafEnd(response, structure, r, extensible);
        walk.Stack.pop_back();
    }
    // A lost response also leaves the loop with frames on the stack, but it counts as finished, so
    // a caller that repeats until true does not spin.
    if (!walk.Stack.empty() && !response.Lost)
        return false;
    AppendResponseText(response, " ");
    // Clears Started as well, so the same walk can serve another item.
    walk = StructureWalk();
    return true;
}

void WriteBodyStructureItem(ResponseBuffer& response, int fd, const MessageStructure& structure,
                            bool extensible) {
    StructureWalk walk;
    // With this budget the walk is not cut short by size, so one call finishes it and the result
    // needs no check.
    WriteBodyStructureSteps(response, fd, structure, extensible, walk, SIZE_MAX);
}

} // namespace foldergate
