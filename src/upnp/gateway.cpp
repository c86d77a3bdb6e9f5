/*
 * Wraps the UPnP client for one gateway: it reads the device description to pick a WANIPConnection
 * service and find its control endpoint, then sends GetExternalIPAddress and AddPortMapping to
 * that service. The Gateway built by read_gateway_description carries the control URL and service
 * type that both requests need, and its endpoint comes from the control URL's authority. Buffers
 * the client returns are owned by unique_ptr with FreeDeleter, so they are freed on every return
 * path. Client error codes become one-line texts, and text supplied by the router passes through
 * peer_text.
 */
#include "upnp/gateway.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include "peer_text.h"

namespace vt::upnp {
namespace {

constexpr const char* kMappingDescription = "Veltrasol";
// A lease duration of zero asks for a mapping with no expiry.
constexpr const char* kPermanentLease = "0";

// The client's reply and description buffers are released with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Host and port of an "http://host[:port]/path" URL; port 80 when none is given.
struct UrlAuthority {
  std::string host;
  std::uint16_t port = 80;
};
std::optional<UrlAuthority> url_authority(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  // With no '/', find returns npos, and substr keeps the whole authority.
  url = url.substr(0, url.find('/'));
  UrlAuthority result;
  std::string_view port_text;
  // A bracketed IPv6 literal contains colons, so the port can only be read after the closing ']'.
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(url.substr(1, close - 1));
    if (close + 1 < url.size() && url[close + 1] == ':') port_text = url.substr(close + 2);
  } else {
    auto colon = url.find(':');
    result.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port_text = url.substr(colon + 1);
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      // The value is checked after each digit, so it never exceeds 65535 before the next multiply.
      // "65536" fails at its last digit, and a non-digit such as in "80a" fails at once.
      if (c < '0' || c > '9' || (port = port * 10 + unsigned(c - '0')) > 65535) return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(port);
  }
  return result;
}

// The description's WANIPConnection service: version 1 if either of the two connection services the
// client keeps is one, else version 2; nothing when neither is.
const IGDdatas_service* wan_ip_connection(const IGDdatas& data) {
  // Because the outer loop runs over the wanted types, version 1 wins over version 2 whichever of
  // the two slots holds it.
  for (const char* wanted : {kWanIpConnectionService, kWanIpConnectionServiceV2}) {
    for (const IGDdatas_service* service : {&data.first, &data.second}) {
      if (std::strcmp(service->servicetype, wanted) == 0) return service;
    }
  }
  return nullptr;
}

std::string upnp_error_text(int code) {
  // strupnperror gives null for codes it does not know, which then get the bare numeric text.
  const char* text = strupnperror(code);
  return text ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

}  // namespace

Result<Gateway> read_gateway_description(const std::string& location,
                                         const boost::asio::ip::address& responder) {
  int size = 0;
  int status = 0;
  std::unique_ptr<char, FreeDeleter> description(
      static_cast<char*>(miniwget(location.c_str(), &size, 0, &status)));
  if (!description) return fail(fmt::format("could not read the description at {}", peer_text(location)));

  IGDdatas data{};
  parserootdesc(description.get(), size, &data);
  const IGDdatas_service* service = wan_ip_connection(data);
  if (!service)
    return fail(fmt::format("{} offers no {} or {}", peer_text(location), kWanIpConnectionService,
                            kWanIpConnectionServiceV2));
  Gateway gateway;
  gateway.service_type = service->servicetype;
  data.first = *service;  // the client builds the control URL from the first service

  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, location.c_str(), 0);
  // A missing control URL becomes an empty string, which url_authority rejects for lacking the
  // scheme, so it surfaces as "unusable control URL".
  gateway.control_url = urls.controlURL ? urls.controlURL : "";
  // The control URL has been copied into the Gateway, so the client's URL strings can be freed
  // here.
  FreeUPNPUrls(&urls);

  auto authority = url_authority(gateway.control_url);
  if (!authority) return fail(fmt::format("unusable control URL \"{}\"", peer_text(gateway.control_url)));
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(authority->host, ec);
  gateway.address = boost::asio::ip::udp::endpoint(ec ? responder : host, authority->port);
  return gateway;
}

Result<boost::asio::ip::address> request_external_ip(const Gateway& gateway) {
  // The SOAP exchange is made here rather than through the client's helper, whose answer buffer
  // only holds an IPv4 text; an IPv6 external address must come through whole.
  int size = 0;
  std::unique_ptr<char, FreeDeleter> reply(simpleUPnPcommand(
      -1, gateway.control_url.c_str(), gateway.service_type.c_str(), "GetExternalIPAddress",
      nullptr, &size));
  if (!reply) return fail("Request error. no answer to GetExternalIPAddress");

  NameValueParserData values{};
  ParseNameValue(reply.get(), size, &values);
  std::string address_text;
  std::optional<int> error_code;
  // A fault reply carries errorCode. It is read together with the address, and both are copied
  // before ClearNameValueList frees the parsed values.
  if (const char* code = GetValueFromNameValueList(&values, "errorCode")) error_code = std::atoi(code);
  if (const char* text = GetValueFromNameValueList(&values, "NewExternalIPAddress"))
    address_text = text;
  ClearNameValueList(&values);

  // Code 606 gets its own message; any other code gets the generic text from upnp_error_text.
  if (error_code == 606) return fail("The client is not authorized to perform the operation.");
  if (error_code) return fail(fmt::format("Request error. {}", upnp_error_text(*error_code)));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(address_text, ec);
  // An answer with no NewExternalIPAddress leaves the text empty, which also lands here.
  if (ec) return fail(fmt::format("Request error. invalid external address \"{}\"", peer_text(address_text)));
  return address;
}

Status request_udp_port_mapping(const Gateway& gateway, std::uint16_t port,
                                const boost::asio::ip::address_v4& internal_client) {
  const std::string port_text = std::to_string(port);
  const std::string client_text = internal_client.to_string();
  // The port text serves as both external and internal port, and no remote host is given.
  int code = UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                 port_text.c_str(), port_text.c_str(), client_text.c_str(),
                                 kMappingDescription, "UDP", nullptr, kPermanentLease);
  switch (code) {
    case UPNPCOMMAND_SUCCESS:
      return {};
    case 606:
      return fail("The client is not authorized to map this port.");
    case 718:
      return fail("The requested mapping conflicts with a mapping assigned to another client.");
    default:
      return fail(fmt::format("Request error. {}", upnp_error_text(code)));
  }
}

}  // namespace vt::upnp
