#pragma once
// Where an IP address is, from the IP geolocation service, and the Chinese label shown in the proxy lists.
#include <string>
#include <string_view>

namespace qv {

class HttpClient;

struct IpLocation {
    std::string country;
    std::string region;
    std::string city;
};

// Throws ProxyInputError for a text that is not an IP address (before any network call); every service problem
// gives three empty fields.
IpLocation lookup_ip_location(std::string_view ip);
IpLocation lookup_ip_location(std::string_view ip, const HttpClient& client);

// "重庆 · 渝中": translated parts, the country only when it is not China, repeats dropped.
std::string format_ip_location(const IpLocation& location);

}  // namespace qv
