/*
 * command_table.h - an extension's commands and the one dispatch that binds a
 * request to them.
 *
 * A command has a name (matched without regard to case) and parameters in
 * order, each required or with a default. Named items bind by name (without
 * regard to case); bare values fill the parameters not yet bound, in order.
 * A request without a command runs the table's first command. The frame
 * answers itself, with its 400 page: a request it cannot decode (decode.h), a
 * Cookie header over 8 KiB, an unknown command and a missing parameter.
 *
 * Handlers get the request and the bound values; named items that are no
 * parameter of the command (such as "CsrfToken") stay available by name,
 * and whether each came from the query or from the body.
 */
#ifndef MERVANE_WEB_FRAME_COMMAND_TABLE_H
#define MERVANE_WEB_FRAME_COMMAND_TABLE_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/frame/decode.h"
#include "web/frame/web_request.h"

namespace webframe {

constexpr size_t kMaxCookieHeader = 8192;

struct WebCommand;
class WebArgs;

// Binds a decoded request's items to a command; false with the name of the
// missing parameter.
bool BindArguments(const WebCommand& command, const DecodedRequest& decoded, WebArgs& args,
                   std::string& missing);

struct WebParam {
    const char* name;
    const char* defaultValue; // nullptr: required
};

class WebArgs {
  public:
    const std::string& operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    // True when the parameter's value came from the query string.
    bool FromQuery(size_t i) const { return fromQuery_[i]; }
    // A named item that is no parameter of the command ("" when absent).
    std::string Extra(std::string_view name) const;
    // The same, taken only from a form's body ("" when absent there): what
    // must never travel in a URL, such as the CsrfToken.
    std::string PostedExtra(std::string_view name) const;

  private:
    friend bool BindArguments(const WebCommand&, const DecodedRequest&, WebArgs&, std::string&);
    std::vector<std::string> values_;
    std::vector<bool> fromQuery_;
    std::vector<RequestItem> extras_;
};

using WebHandler = DWORD (*)(WebRequest& request, const WebArgs& args);

struct WebCommand {
    const char* name;
    WebHandler handler;
    std::vector<WebParam> params;
};

// Runs the request's command; answers what HttpExtensionProc returns.
DWORD DispatchRequest(std::span<const WebCommand> table, WebRequest& request);

} // namespace webframe

#endif
