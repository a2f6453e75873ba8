// Binding a request to its command, and the frame's own refusals.
#include "web/frame/command_table.h"

#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"

namespace webframe {

// Turns a request into one call of a command's handler. DispatchRequest checks the cookie size,
// decodes, picks the command and has BindArguments fill a WebArgs; a failure at any of these steps
// ends in the 400 page and no handler runs. BindArguments makes three passes, named items, bare
// values, then defaults, and the later two touch only parameters still unbound. Named items that
// match no parameter become the extras, which Extra and PostedExtra search from the front.
std::string WebArgs::Extra(std::string_view name) const {
    for (const RequestItem& item : extras_)
        if (NamesEqual(item.name, name))
            return item.value;
    return "";
}

// The fromBody test passes over a query item of the same name, so such an item can neither hide
// nor replace the posted one.
std::string WebArgs::PostedExtra(std::string_view name) const {
    for (const RequestItem& item : extras_)
        if (item.fromBody && NamesEqual(item.name, name))
            return item.value;
    return "";
}

bool BindArguments(const WebCommand& command, const DecodedRequest& decoded, WebArgs& args,
                   std::string& missing) {
    size_t count = command.params.size();
    args.values_.assign(count, "");
    args.fromQuery_.assign(count, false);
    std::vector<bool> bound(count, false);
    std::vector<const RequestItem*> bare;
    for (const RequestItem& item : decoded.items) {
        if (!item.named) {
            bare.push_back(&item);
            continue;
        }
        size_t i = 0;
        while (i < count && !NamesEqual(command.params[i].name, item.name))
            ++i;
        // A repeated parameter keeps its first value and later ones are dropped. Query items come
        // before body items, so the query's value wins.
        if (i == count) {
            args.extras_.push_back(item);
        } else if (!bound[i]) {
            bound[i] = true;
            args.values_[i] = item.value;
            args.fromQuery_[i] = !item.fromBody;
        }
    }
    size_t next = 0;
    // With parameters a, b, c and the items b=2, 7, 8, the bare 7 goes to a and 8 to c. Bare
    // values left over are ignored.
    for (size_t i = 0; i < count && next < bare.size(); ++i) {
        if (bound[i])
            continue;
        bound[i] = true;
        args.values_[i] = bare[next]->value;
        args.fromQuery_[i] = !bare[next]->fromBody;
        ++next;
    }
    for (size_t i = 0; i < count; ++i) {
        if (bound[i])
            continue;
        // An empty value that was sent counts as bound, so a default or a refusal applies only to
        // a parameter that was not sent.
        if (command.params[i].defaultValue == nullptr) {
            missing = command.params[i].name;
            return false;
        }
        args.values_[i] = command.params[i].defaultValue;
    }
    return true;
}

DWORD DispatchRequest(std::span<const WebCommand> table, WebRequest& request) {
    if (request.variable("HTTP_COOKIE").size() > kMaxCookieHeader)
        return SendBadRequest(request, "The request's cookies are too large.");
    DecodedRequest decoded;
    switch (DecodeRequest(request.query(), request.body(), request.contentType(), decoded)) {
    case DecodeStatus::Ok:
        break;
    case DecodeStatus::BadEscape:
        return SendBadRequest(request, "The request could not be decoded.");
    case DecodeStatus::TooManyItems:
        return SendBadRequest(request, "The request has too many parameters.");
    }
    const WebCommand* command = nullptr;
    // The query "&id=5" has an empty command and so runs the first entry with id bound; an empty
    // table falls through to the refusal.
    if (decoded.command.empty() && !table.empty()) {
        command = &table[0];
    } else {
        for (const WebCommand& c : table)
            if (NamesEqual(c.name, decoded.command))
                command = &c;
    }
    if (command == nullptr)
        return SendBadRequest(request, "The command '" + decoded.command + "' is not known.");
    WebArgs args;
    std::string missing;
    if (!BindArguments(*command, decoded, args, missing))
        return SendBadRequest(request, "The command '" + std::string(command->name) +
                                           "' needs the parameter '" + missing + "'.");
    return command->handler(request, args);
}

} // namespace webframe
