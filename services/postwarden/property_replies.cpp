// The replies that mailboxes and mail lists give alike: the property table,
// the value of one property or of several, and passwords hidden from who may
// not read them.
#include "services/postwarden/session.h"

#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

// Builds the property replies that mailboxes and mail lists share, driven by the rule table the
// caller passes in. ReplyPropertyRules lists the table, ReplyPropertyValue answers for one value
// already read, and ReplyPropertyValues reads several through the caller's callback. Both value
// replies pass through HidePropertySecret before anything is added to the reply. A reply is built
// completely before it is sent, so an error halfway sends only the error status.
void HidePropertySecret(ManagementSession* session, const std::string& name, DWORD* type,
                        std::string* data) {
    if (MayReadProperty(session, name))
        return;
    // A hidden value is shown as an empty string of type REG_SZ, so the request still succeeds and
    // the reply keeps its shape.
    data->clear();
    *type = REG_SZ;
}

// Every shape except TooLong gets "Bad syntax", BadType included; a caller wanting another text
// must handle it first.
void RefusePropertyValue(ManagementSession* session, ValueShape shape) {
    ReplyStatus(session,
                "531 " + Quote(shape == ValueShape::TooLong ? "Value too long" : "Bad syntax"));
}

void ReplyPropertyRules(ManagementSession* session, const PropertyRule* rules) {
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    // Yields one list holding a name and type pair per rule. A null table gives an empty list, not
    // an error.
    for (const PropertyRule* rule = rules; rule != nullptr && rule->Name != nullptr; ++rule) {
        ReplyToken& element = AddListToken(all.Items);
        AddQuotedToken(element.Items, rule->Name);
        AddNumberToken(element.Items, rule->Type, false);
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

void ReplyPropertyValue(ManagementSession* session, const PropertyRule* rules,
                        const std::string& name, DWORD type, std::string value, NumberStyle style) {
    if (rules != nullptr) {
        // The read gave no type, so the declared one is used. This must come before the hiding
        // step, which sets the type itself.
        if (type == REG_NONE) {
            const PropertyRule* rule = FindPropertyRule(rules, name);
            type = rule != nullptr ? rule->Type : REG_NONE;
        }
        HidePropertySecret(session, name, &type, &value);
    }
    ReplyList data;
    ReplyToken& element = AddListToken(data);
    element.Items.reserve(3); // name, type, value: one allocation
    AddQuotedToken(element.Items, name);
    AddNumberToken(element.Items, type, false);
    if (!AddValueToken(element.Items, type, value, style)) {
        ReplyStatus(session, "530 " + Quote("Unknown data type"));
        return;
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

// No arguments means every property in the table; a single list argument means just those names,
// in the order given, duplicates included. Anything else is a syntax error.
void ReplyPropertyValues(ManagementSession* session, const PropertyRule* rules,
                         const char* callName, const PropertyRead& read) {
    std::vector<std::string> names;
    if (session->Args.empty()) {
        for (const PropertyRule* rule = rules; rule != nullptr && rule->Name != nullptr; ++rule)
            names.emplace_back(rule->Name);
    } else if (session->Args.size() == 1 && session->Args[0].Type == TokenType::List) {
        for (const Token& item : session->Args[0].Items) {
            // The first item that is not text ends the collection; the names before it are still
            // answered.
            if (!item.isText())
                break;
            names.push_back(item.text());
        }
    } else {
        ReplyStatus(session, "531 " + Quote("Bad syntax"));
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    for (const std::string& name : names) {
        const PropertyRule* rule = FindPropertyRule(rules, name);
        // One unknown name refuses the whole request, including names already read.
        if (rule == nullptr) {
            ReplyStatus(session, "534 " + Quote("No such property"));
            return;
        }
        std::string value;
        DWORD type = 0;
        if (!read(name, &value, &type)) {
            ReplyCallError(session, 530, callName);
            return;
        }
        // The declared type is shown and used to format the value; the type returned by the read
        // is not used. ReplyPropertyValue differs, preferring the type it is given.
        DWORD shownType = rule->Type;
        HidePropertySecret(session, name, &shownType, &value);
        ReplyToken& element = AddListToken(all.Items);
        element.Items.reserve(3);
        // Names go out as atoms here, but quoted in the single-value reply.
        AddAtomToken(element.Items, name);
        AddNumberToken(element.Items, shownType, false);
        if (!AddValueToken(element.Items, shownType, value, NumberStyle::Decimal)) {
            ReplyStatus(session, "530 " + Quote("Unknown data type"));
            return;
        }
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

} // namespace postwarden
